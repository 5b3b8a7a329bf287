// The emulated driver object: the driver's properties live here, and every method
// is one JSON-lines exchange with an emulated device (emulator/) over loopback TCP.
// Only loopback addresses are ever dialled; anything else is "no connection" (-1).
// Boost 1.74 Asio uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio.hpp>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "server/platform/kkt_driver_object.h"

namespace vessor::platform {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using TJsonLine = nlohmann::ordered_json;

enum class TMemberType { Bool, Int, Text, Date, Method };

struct TMember {
  TMemberType Type;
  bool ReadOnly;
};

// Every member the driver offers; an unknown name fails as a late-bound call would.
const std::map<std::string, TMember>& Members() {
  static const std::map<std::string, TMember> table = [] {
    std::map<std::string, TMember> m;
    auto rw = [&m](TMemberType t, std::initializer_list<const char*> names) {
      for (const char* n : names) m[n] = TMember{t, false};
    };
    auto ro = [&m](TMemberType t, std::initializer_list<const char*> names) {
      for (const char* n : names) m[n] = TMember{t, true};
    };
    rw(TMemberType::Text,
       {"DriverLogFileName", "PellitonUrl", "IpAddress", "TransferHex", "FirmwareFileName"});
    ro(TMemberType::Text,
       {"ResultDescription", "FirmwareVersion", "DeviceName", "SerialNumber", "License",
        "LicenseSignature", "DriverText", "FirmwareUpdateStatusText", "JsonOutput"});
    rw(TMemberType::Bool,
       {"DriverLogEnabled", "UsePelliton", "PiotEnabled", "PiotDisabled", "ConnectOption",
        "DriverFlag", "BooleanOption", "UseVessor", "PiotSuspended", "OFDExchangeSuspended"});
    rw(TMemberType::Int,
       {"ConnectionType", "ProtocolType", "TimeoutMs", "ConnectTimeoutMs", "PlainTransfer",
        "ComNumber", "ComPortOption", "TcpPort", "ExchangeMode", "AccessCode", "IntegerOptionA",
        "IntegerOptionB", "FirmwareUpdateType", "Timeout", "ConnectionTimeout", "SearchTimeout"});
    ro(TMemberType::Int, {"ResultCode", "FirmwareBuild", "EcrMode", "EcrAdvancedMode",
                          "DeviceConnectionType", "FirmwareUpdateStatus"});
    ro(TMemberType::Date, {"FirmwareDate"});
    ro(TMemberType::Method,
       {"Connect", "Disconnect", "Exchange", "RequestStatus", "RequestDeviceInfo",
        "ReadSerialNumber", "ReadFnSerialNumber", "ReadLicense", "MethodA", "MethodB", "MethodC",
        "MethodD", "RequestEcrStatus", "StartFirmwareUpdate", "CancelFirmwareUpdate",
        "DiscoverDevices"});
    return m;
  }();
  return table;
}

const TMember& FindMember(const std::string& Name) {
  auto it = Members().find(Name);
  if (it == Members().end()) throw EKktDriverCallError("Unknown name: " + Name);
  return it->second;
}

TKktDriverValue DefaultValue(TMemberType Type) {
  switch (Type) {
    case TMemberType::Bool:
      return false;
    case TMemberType::Int:
      return std::int32_t{0};
    case TMemberType::Date:
      return TKktDriverDate{};
    default:
      return std::string();
  }
}

TKktDriverValue Coerce(TMemberType Type, const TKktDriverValue& V) {
  switch (Type) {
    case TMemberType::Bool:
      return DriverValueToBool(V);
    case TMemberType::Int:
      return DriverValueToInt32(V);
    case TMemberType::Date:
      return DriverValueToDate(V);
    default:
      return DriverValueToText(V);
  }
}

TJsonLine ValueToJson(const TKktDriverValue& V) {
  if (auto* b = std::get_if<bool>(&V)) return *b;
  if (auto* i = std::get_if<std::int32_t>(&V)) return *i;
  if (auto* d = std::get_if<TKktDriverDate>(&V)) return d->Value;
  return std::get<std::string>(V);
}

// A device value as the member's type holds it; none for a value of the wrong type
// or out of range for the field (a malformed answer, never a silent wrap).
std::optional<TKktDriverValue> JsonToValue(TMemberType Type, const TJsonLine& J) {
  switch (Type) {
    case TMemberType::Bool:
      if (J.is_boolean()) return J.get<bool>();
      if (J.is_number_integer())
        return J.is_number_unsigned() ? J.get<std::uint64_t>() != 0 : J.get<std::int64_t>() != 0;
      break;
    case TMemberType::Int:
      if (J.is_number_unsigned()) {
        const std::uint64_t v = J.get<std::uint64_t>();
        if (v <= static_cast<std::uint64_t>(INT32_MAX)) return static_cast<std::int32_t>(v);
      } else if (J.is_number_integer()) {
        const std::int64_t v = J.get<std::int64_t>();
        if (v >= INT32_MIN && v <= INT32_MAX) return static_cast<std::int32_t>(v);
      } else if (J.is_number_float()) {
        const double v = J.get<double>();
        // Whole numbers only, compared before the cast: a cast out of range is undefined.
        if (std::isfinite(v) && v == std::trunc(v) && v >= INT32_MIN && v <= INT32_MAX)
          return static_cast<std::int32_t>(v);
      } else if (J.is_boolean()) {
        return std::int32_t{J.get<bool>() ? -1 : 0};
      }
      break;
    case TMemberType::Date:
      if (J.is_number()) {
        const double v = J.get<double>();
        // Days since 1899-12-30; past year 9999 no date-time can hold it.
        if (std::isfinite(v) && v > -693594.0 && v < 2958466.0) return TKktDriverDate{v};
      }
      break;
    case TMemberType::Text:
      if (J.is_string()) return J.get<std::string>();
      break;
    case TMemberType::Method:
      break;
  }
  return std::nullopt;
}

bool IsLoopback(const asio::ip::address& A) {
  if (A.is_v4()) return (A.to_v4().to_uint() >> 24) == 127;
  if (A.is_v6()) {
    auto v6 = A.to_v6();
    if (v6.is_v4_mapped()) return (v6.to_v4().to_uint() >> 24) == 127;
    return v6.is_loopback();
  }
  return false;
}

// Literal loopback addresses only: names are never resolved, so nothing leaves
// the machine.
std::optional<asio::ip::address> LoopbackAddress(const std::string& Text) {
  std::string host = Text;
  if (host == "localhost") host = "127.0.0.1";
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  auto a = asio::ip::make_address(host, ec);
  if (ec || !IsLoopback(a)) return std::nullopt;
  return a;
}

std::optional<std::uint16_t> ParsePort(const std::string& Text) {
  if (Text.empty() || Text.size() > 5) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : Text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (v == 0 || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

std::string Upper(std::string S) {
  for (char& c : S)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return S;
}

std::string TrimText(const std::string& S) {
  std::size_t b = S.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  std::size_t e = S.find_last_not_of(" \t");
  return S.substr(b, e - b + 1);
}

// "COM3=17003,COM4=17004": which loopback port stands for which COM port.
std::optional<std::uint16_t> ComPortFromEnvironment(std::int32_t ComNumber) {
  const char* env = std::getenv("KKTEMU_COM_PORTS");
  if (env == nullptr) return std::nullopt;
  const std::string wanted = "COM" + std::to_string(ComNumber);
  std::string all = env;
  std::size_t pos = 0;
  while (pos <= all.size()) {
    std::size_t comma = all.find(',', pos);
    if (comma == std::string::npos) comma = all.size();
    std::string item = all.substr(pos, comma - pos);
    std::size_t eq = item.find('=');
    if (eq != std::string::npos && Upper(TrimText(item.substr(0, eq))) == wanted)
      return ParsePort(TrimText(item.substr(eq + 1)));
    pos = comma + 1;
  }
  return std::nullopt;
}

struct TEndpoint {
  asio::ip::address Address;
  std::uint16_t Port = 0;
};

// "host:port", "[v6]:port" or a bare port (meaning 127.0.0.1).
std::optional<TEndpoint> ParseHostPort(const std::string& Text) {
  std::string t = TrimText(Text);
  if (auto p = ParsePort(t)) return TEndpoint{asio::ip::make_address("127.0.0.1"), *p};
  std::size_t colon = t.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  auto addr = LoopbackAddress(t.substr(0, colon));
  auto port = ParsePort(t.substr(colon + 1));
  if (!addr || !port) return std::nullopt;
  return TEndpoint{*addr, *port};
}

// The remote server's URL names the emulator that stands for the device.
std::optional<TEndpoint> EndpointFromUrl(const std::string& Url) {
  std::string t = Url;
  std::size_t scheme = t.find("://");
  if (scheme != std::string::npos) t = t.substr(scheme + 3);
  std::size_t slash = t.find_first_of("/?#");
  if (slash != std::string::npos) t = t.substr(0, slash);
  std::size_t at = t.rfind('@');
  if (at != std::string::npos) t = t.substr(at + 1);
  return ParseHostPort(t);
}

// The longest answer line taken from a device; a longer one fails the exchange.
constexpr std::size_t kMaxLineBytes = 1024 * 1024;

// One TCP link to an emulated device, every wait bounded by a deadline.
class TLoopbackLink {
 public:
  bool IsOpen() const { return Socket.is_open(); }

  bool Open(const TEndpoint& To, int TimeoutMs) {
    Close();
    bool done = false;
    boost::system::error_code result;
    Socket.async_connect(tcp::endpoint(To.Address, To.Port),
                         [&](const boost::system::error_code& ec) {
                           done = true;
                           result = ec;
                         });
    if (!RunUntil(done, std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs)) ||
        result) {
      Close();
      return false;
    }
    boost::system::error_code ec;
    Socket.set_option(tcp::no_delay(true), ec);
    return true;
  }

  enum class TExchangeFailure { None, Lost, TimedOut, LineTooLong };

  // Sends one line and waits for one line back, both within TimeoutMs; false on a
  // lost link, a time-out or an answer line past kMaxLineBytes (the link is closed
  // then).
  bool Exchange(const std::string& Line, std::string& Reply, int TimeoutMs,
                TExchangeFailure& Failure) {
    Failure = TExchangeFailure::None;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    // A device that stops reading must not hold the caller past its time-out.
    bool written = false;
    boost::system::error_code writeResult;
    asio::async_write(Socket, asio::buffer(Line),
                      [&](const boost::system::error_code& e, std::size_t) {
                        written = true;
                        writeResult = e;
                      });
    if (!RunUntil(written, deadline)) {
      Failure = TExchangeFailure::TimedOut;
      Close();
      return false;
    }
    if (writeResult) {
      Failure = TExchangeFailure::Lost;
      Close();
      return false;
    }
    bool done = false;
    boost::system::error_code result;
    std::size_t length = 0;
    asio::async_read_until(Socket, Buffer, '\n',
                           [&](const boost::system::error_code& e, std::size_t n) {
                             done = true;
                             result = e;
                             length = n;
                           });
    if (!RunUntil(done, deadline)) {
      Failure = TExchangeFailure::TimedOut;
      Close();
      return false;
    }
    if (result) {
      // A full buffer without a line end: the answer is longer than any device's.
      Failure =
          result == asio::error::not_found ? TExchangeFailure::LineTooLong : TExchangeFailure::Lost;
      Close();
      return false;
    }
    auto data = Buffer.data();
    std::string all(asio::buffers_begin(data), asio::buffers_begin(data) + length);
    Buffer.consume(length);
    if (!all.empty() && all.back() == '\n') all.pop_back();
    Reply = std::move(all);
    return true;
  }

  void Close() {
    boost::system::error_code ec;
    if (Socket.is_open()) {
      Socket.shutdown(tcp::socket::shutdown_both, ec);
      Socket.close(ec);
    }
    Buffer.consume(Buffer.size());
  }

 private:
  bool RunUntil(bool& Done, std::chrono::steady_clock::time_point Deadline) {
    Io.restart();
    Io.run_until(Deadline);
    if (Done) return true;
    // Cancel the pending operation and let its handler run before returning.
    boost::system::error_code ec;
    Socket.close(ec);
    Io.restart();
    Io.run();
    return false;
  }

  asio::io_context Io{1};
  tcp::socket Socket{Io};
  asio::streambuf Buffer{kMaxLineBytes};
};

constexpr std::int32_t kNoConnection = -1;
constexpr int kDefaultTimeoutMs = 15000;

class TEmulatedKktDriverObject : public IKktDriverObject {
 public:
  TEmulatedKktDriverObject() : Owner(std::this_thread::get_id()) {}

  void Put(const std::string& Member, const TKktDriverValue& Value) override {
    CheckThread();
    const TMember& m = FindMember(Member);
    if (m.Type == TMemberType::Method || m.ReadOnly)
      throw EKktDriverCallError("Property is read-only: " + Member);
    Values[Member] = Coerce(m.Type, Value);
  }

  TKktDriverValue Get(const std::string& Member) override {
    CheckThread();
    const TMember& m = FindMember(Member);
    if (m.Type == TMemberType::Method) throw EKktDriverCallError("Member is a method: " + Member);
    // The firmware update runs in the device: its state is read from there.
    if (Member == "FirmwareUpdateStatus" || Member == "FirmwareUpdateStatusText") {
      if (!Link.IsOpen()) throw EKktDriverCallError("No connection");
      std::string error;
      if (!Fetch("FirmwareStatus", error)) throw EKktDriverCallError(error);
    }
    auto it = Values.find(Member);
    return it == Values.end() ? DefaultValue(m.Type) : it->second;
  }

  std::int32_t Call(const std::string& Method) override {
    CheckThread();
    const TMember& m = FindMember(Method);
    if (m.Type != TMemberType::Method)
      throw EKktDriverCallError("Member is not a method: " + Method);
    if (Method == "Connect") return DoConnect();
    if (Method == "Disconnect") return DoDisconnect();
    if (Method == "DiscoverDevices") return DoDiscover();
    if (!Link.IsOpen()) return Finish(kNoConnection, "No connection");
    return Roundtrip(Link, Method, DirtyProps(), OperationTimeout());
  }

 private:
  void CheckThread() const {
    if (std::this_thread::get_id() != Owner)
      throw EKktDriverCallError(
          "The driver object was called from a thread other than the one that created it");
  }

  std::int32_t IntValue(const std::string& Name) const {
    auto it = Values.find(Name);
    return it == Values.end() ? 0 : DriverValueToInt32(it->second);
  }
  std::string TextValue(const std::string& Name) const {
    auto it = Values.find(Name);
    return it == Values.end() ? std::string() : DriverValueToText(it->second);
  }
  bool BoolValue(const std::string& Name) const {
    auto it = Values.find(Name);
    return it != Values.end() && DriverValueToBool(it->second);
  }

  int OperationTimeout() const {
    int t = IntValue("TimeoutMs");
    return t > 0 ? t : kDefaultTimeoutMs;
  }

  std::int32_t Finish(std::int32_t Rc, const std::string& Description) {
    Values["ResultCode"] = Rc;
    Values["ResultDescription"] = Description;
    return Rc;
  }

  // The writable properties that the device has not seen with their current value.
  TJsonLine DirtyProps() {
    TJsonLine props = TJsonLine::object();
    for (const auto& [name, value] : Values) {
      const TMember& m = FindMember(name);
      if (m.ReadOnly) continue;
      auto sent = Sent.find(name);
      if (sent != Sent.end() && sent->second == value) continue;
      props[name] = ValueToJson(value);
      Sent[name] = value;
    }
    return props;
  }

  std::optional<TEndpoint> DeviceEndpoint() const {
    if (BoolValue("UsePelliton")) return EndpointFromUrl(TextValue("PellitonUrl"));
    if (IntValue("ConnectionType") == 0) {
      auto port = ComPortFromEnvironment(IntValue("ComNumber"));
      if (!port) return std::nullopt;
      return TEndpoint{asio::ip::make_address("127.0.0.1"), *port};
    }
    auto addr = LoopbackAddress(TrimText(TextValue("IpAddress")));
    std::int32_t port = IntValue("TcpPort");
    if (!addr || port <= 0 || port > 65535) return std::nullopt;
    return TEndpoint{*addr, static_cast<std::uint16_t>(port)};
  }

  std::int32_t DoConnect() {
    Link.Close();
    Sent.clear();
    auto endpoint = DeviceEndpoint();
    if (!endpoint) return Finish(kNoConnection, "No connection");
    int timeout = IntValue("ConnectTimeoutMs");
    if (timeout <= 0) timeout = kDefaultTimeoutMs;
    if (!Link.Open(*endpoint, timeout)) return Finish(kNoConnection, "No connection");
    std::int32_t rc = Roundtrip(Link, "Connect", DirtyProps(), timeout);
    if (rc != 0) Link.Close();
    return rc;
  }

  std::int32_t DoDisconnect() {
    if (Link.IsOpen()) {
      std::string reply;
      TLoopbackLink::TExchangeFailure failure;
      TJsonLine req = {{"op", "Disconnect"}, {"props", TJsonLine::object()}};
      Link.Exchange(req.dump() + "\n", reply, 1000, failure);
      Link.Close();
    }
    Sent.clear();
    return Finish(0, "OK");
  }

  // Discovery asks the emulator named by KKTEMU_DISCOVERY ("port" or "host:port");
  // without one nothing is found.
  std::int32_t DoDiscover() {
    Values["JsonOutput"] = std::string("{\"devices\":[]}");
    const char* env = std::getenv("KKTEMU_DISCOVERY");
    if (env == nullptr || *env == 0) return Finish(0, "No devices found");
    auto endpoint = ParseHostPort(env);
    if (!endpoint) return Finish(kNoConnection, "No connection");
    int timeout = IntValue("SearchTimeout");
    if (timeout <= 0) timeout = kDefaultTimeoutMs;
    TLoopbackLink link;
    if (!link.Open(*endpoint, timeout)) return Finish(kNoConnection, "No connection");
    TJsonLine props = TJsonLine::object();
    props["SearchTimeout"] = timeout;
    std::int32_t rc = Roundtrip(link, "DiscoverDevices", props, timeout + 1000);
    link.Close();
    return rc;
  }

  // A property read from the device: leaves ResultCode and ResultDescription alone.
  bool Fetch(const std::string& Op, std::string& Error) {
    const TKktDriverValue keptCode = Get("ResultCode");
    const TKktDriverValue keptText = Get("ResultDescription");
    std::int32_t rc = Roundtrip(Link, Op, DirtyProps(), OperationTimeout());
    if (rc != 0) Error = TextValue("ResultDescription");
    Values["ResultCode"] = keptCode;
    Values["ResultDescription"] = keptText;
    return rc == 0;
  }

  std::int32_t Roundtrip(TLoopbackLink& L, const std::string& Op, const TJsonLine& Props,
                         int TimeoutMs) {
    TJsonLine req = {{"op", Op}, {"props", Props}};
    std::string replyText;
    TLoopbackLink::TExchangeFailure failure;
    if (!L.Exchange(req.dump(-1, ' ', false, TJsonLine::error_handler_t::replace) + "\n", replyText,
                    TimeoutMs, failure)) {
      Sent.clear();
      switch (failure) {
        case TLoopbackLink::TExchangeFailure::TimedOut:
          return Finish(kNoConnection, "No answer from device");
        case TLoopbackLink::TExchangeFailure::LineTooLong:
          return Finish(kNoConnection, "Invalid answer from device: the answer line is too long");
        default:
          return Finish(kNoConnection, "Connection lost");
      }
    }
    // The whole answer is checked before any of it is taken: a malformed one
    // changes no property.
    std::string problem;
    const TJsonLine reply = TJsonLine::parse(replyText, nullptr, false);
    std::int32_t rc = 0;
    std::string desc;
    std::vector<std::pair<std::string, TKktDriverValue>> values;
    if (!reply.is_object()) {
      problem = "not a JSON object";
    } else if (auto it = reply.find("rc"); it == reply.end() || !it->is_number_integer()) {
      problem = "no result code";
    } else if (auto v = JsonToValue(TMemberType::Int, *it); !v) {
      problem = "result code out of range";
    } else {
      rc = std::get<std::int32_t>(*v);
    }
    if (problem.empty()) {
      if (auto it = reply.find("desc"); it != reply.end() && !it->is_null()) {
        if (it->is_string())
          desc = it->get<std::string>();
        else
          problem = "desc is not text";
      }
    }
    if (problem.empty()) {
      if (auto it = reply.find("props"); it != reply.end() && !it->is_null()) {
        if (!it->is_object()) problem = "props is not an object";
        for (auto p = it->begin(); problem.empty() && p != it->end(); ++p) {
          auto member = Members().find(p.key());
          if (member == Members().end() || member->second.Type == TMemberType::Method) continue;
          if (auto v = JsonToValue(member->second.Type, p.value()))
            values.emplace_back(p.key(), *v);
          else
            problem = "bad value for " + p.key();
        }
      }
    }
    if (!problem.empty()) {
      L.Close();
      Sent.clear();
      return Finish(kNoConnection, "Invalid answer from device: " + problem);
    }
    for (auto& [name, value] : values) {
      if (!Members().at(name).ReadOnly) Sent[name] = value;
      Values[name] = std::move(value);
    }
    return Finish(rc, desc);
  }

  std::thread::id Owner;
  std::map<std::string, TKktDriverValue> Values;
  std::map<std::string, TKktDriverValue> Sent;
  TLoopbackLink Link;
};

}  // namespace

std::unique_ptr<IKktDriverObject> CreateEmulatedKktDriverObject() {
  return std::make_unique<TEmulatedKktDriverObject>();
}

}  // namespace vessor::platform
