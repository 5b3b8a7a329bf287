// The emulated driver object: the driver's properties live here, and every method
// is one JSON-lines exchange with an emulated device (emulator/) over loopback TCP.
// Only loopback addresses are ever dialled; anything else is "no connection" (-1).
// Each request line is numbered and its answer repeats the number, so an answer the
// device sends twice, or late, is never taken for the answer to a later request; and
// only a line that arrives after its request was written can answer it, so a line
// sent ahead, numbered as the next request will be, is never taken either.
// Boost 1.74 Asio uses std::exchange without including <utility>.
#include <utility>

#include <algorithm>
#include <bit>
#include <bitset>
#include <boost/asio.hpp>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "server/platform/ascii.h"
#include "server/platform/ip_literal.h"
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

struct TMemberEntry {
  std::string Name;
  TMember Member;
};

// Every member the driver offers, numbered in name order; an unknown name fails as a
// late-bound call would. An object keeps its values by number, so a call looks a
// name up once.
class TMemberTable {
 public:
  TMemberTable() {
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
    Entries.reserve(m.size());
    for (auto& [name, member] : m) Entries.push_back({name, member});
    for (std::size_t i = 0; i < Entries.size(); ++i) {
      std::size_t at = Hash(Entries[i].Name);
      while (Index[at] != 0) at = (at + 1) % kIndexSize;
      Index[at] = static_cast<std::uint16_t>(i + 1);
    }
  }

  std::size_t Size() const { return Entries.size(); }
  const TMemberEntry& operator[](std::size_t Id) const { return Entries[Id]; }
  // The member's number, or Size() for an unknown name.
  std::size_t Find(std::string_view Name) const {
    for (std::size_t at = Hash(Name); Index[at] != 0; at = (at + 1) % kIndexSize) {
      const std::size_t id = Index[at] - 1u;
      if (Entries[id].Name == Name) return id;
    }
    return Entries.size();
  }

 private:
  // Open addressing, a quarter full: a look-up is one hash and, mostly, one compare.
  static constexpr std::size_t kIndexSize = 256;
  static std::size_t Hash(std::string_view Name) {
    std::uint32_t h = 2166136261u;
    for (char c : Name) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    return h % kIndexSize;
  }

  std::vector<TMemberEntry> Entries;
  std::uint16_t Index[kIndexSize] = {};
};

const TMemberTable& Members() {
  static const TMemberTable table;
  return table;
}

std::size_t FindMember(const std::string& Name) {
  const std::size_t id = Members().Find(Name);
  if (id == Members().Size()) throw EKktDriverCallError("Unknown name: " + Name);
  return id;
}

// The numbers of the members the object itself reads or writes.
struct TKnownMembers {
  std::size_t Id(std::string_view Name) const { return Members().Find(Name); }
  std::size_t ResultCode = Id("ResultCode");
  std::size_t ResultDescription = Id("ResultDescription");
  std::size_t FirmwareUpdateStatus = Id("FirmwareUpdateStatus");
  std::size_t FirmwareUpdateStatusText = Id("FirmwareUpdateStatusText");
  std::size_t JsonOutput = Id("JsonOutput");
  std::size_t TimeoutMs = Id("TimeoutMs");
  std::size_t UsePelliton = Id("UsePelliton");
  std::size_t PellitonUrl = Id("PellitonUrl");
  std::size_t ConnectionType = Id("ConnectionType");
  std::size_t ComNumber = Id("ComNumber");
  std::size_t IpAddress = Id("IpAddress");
  std::size_t TcpPort = Id("TcpPort");
  std::size_t ConnectTimeoutMs = Id("ConnectTimeoutMs");
  std::size_t SearchTimeout = Id("SearchTimeout");
  std::size_t Connect = Id("Connect");
  std::size_t Disconnect = Id("Disconnect");
  std::size_t DiscoverDevices = Id("DiscoverDevices");
};

const TKnownMembers& Known() {
  static const TKnownMembers known;
  return known;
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

// ---- the wire lines ----
//
// Requests are written, and the usual answers read, by hand: building and parsing
// the JSON library's document cost more than the rest of the driver's side of an
// exchange. The bytes are those of its compact dump with replacement; whatever the
// hand-written reader does not know goes through the library, so every answer is
// taken, or refused, as before.

// Printable ASCII without a quote or a backslash: the text a dump writes as it is.
bool IsPlainText(std::string_view S) {
  for (char c : S) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x80 || c == '"' || c == '\\') return false;
  }
  return true;
}

// Any other text (escapes, UTF-8 to check or replace) is the library's.
void AppendJsonString(std::string& Out, std::string_view S) {
  if (!IsPlainText(S)) {
    Out += TJsonLine(std::string(S)).dump(-1, ' ', false, TJsonLine::error_handler_t::replace);
    return;
  }
  Out += '"';
  Out.append(S);
  Out += '"';
}

void AppendUnsigned(std::string& Out, std::uint64_t V) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof(buf), V);
  Out.append(buf, r.ptr);
}

void AppendJsonValue(std::string& Out, const TKktDriverValue& V) {
  if (auto* b = std::get_if<bool>(&V)) {
    Out += *b ? "true" : "false";
  } else if (auto* i = std::get_if<std::int32_t>(&V)) {
    char buf[16];
    const auto r = std::to_chars(buf, buf + sizeof(buf), *i);
    Out.append(buf, r.ptr);
  } else if (auto* t = std::get_if<std::string>(&V)) {
    AppendJsonString(Out, *t);
  } else {
    // The library's shortest round-trip form of a double.
    Out += ValueToJson(V).dump(-1, ' ', false, TJsonLine::error_handler_t::replace);
  }
}

// A request line is begun with its operation and number, given its properties one
// by one and then ended.
class TRequestWriter {
 public:
  TRequestWriter(std::string& Line, std::string_view Op, std::uint64_t Seq) : Line(Line) {
    Line.clear();
    Line += "{\"op\":";
    AppendJsonString(Line, Op);
    Line += ",\"seq\":";
    AppendUnsigned(Line, Seq);
    Line += ",\"props\":{";
  }
  void Add(std::string_view Name, const TKktDriverValue& Value) {
    if (Count++ > 0) Line += ',';
    AppendJsonString(Line, Name);
    Line += ':';
    AppendJsonValue(Line, Value);
  }
  void End() { Line += "}}\n"; }

 private:
  std::string& Line;
  std::size_t Count = 0;
};

using TTakenValues = std::vector<std::pair<std::size_t, TKktDriverValue>>;

// The answer's parts, or the reason it is refused, or (Stale) the number of the
// other request it answers.
struct TAnswer {
  std::string Problem;
  bool Stale = false;
  std::uint64_t Seq = 0;  // of a stale answer
  std::int32_t Rc = 0;
  std::string Description;
};

// An answer to another request: nothing else of it is read.
TAnswer StaleAnswer(std::uint64_t Seq, TTakenValues& Values) {
  Values.clear();
  TAnswer out;
  out.Stale = true;
  out.Seq = Seq;
  return out;
}

// The JSON library's reading of an answer to request Expected: the whole answer is
// checked before any of it is taken.
TAnswer ReadAnswerViaJsonLibrary(const std::string& Text, std::uint64_t Expected,
                                 TTakenValues& Values) {
  TAnswer out;
  Values.clear();
  std::string& problem = out.Problem;
  const TJsonLine reply = TJsonLine::parse(Text, nullptr, false);
  if (!reply.is_object()) {
    problem = "not a JSON object";
  } else if (auto seq = reply.find("seq"); seq == reply.end() || !seq->is_number_unsigned()) {
    // The emulator of the same build numbers every answer: one without a number
    // cannot be told from an answer to another request.
    problem = "no sequence number";
  } else if (seq->get<std::uint64_t>() != Expected) {
    return StaleAnswer(seq->get<std::uint64_t>(), Values);
  } else if (auto it = reply.find("rc"); it == reply.end() || !it->is_number_integer()) {
    problem = "no result code";
  } else if (auto v = JsonToValue(TMemberType::Int, *it); !v) {
    problem = "result code out of range";
  } else {
    out.Rc = std::get<std::int32_t>(*v);
  }
  if (problem.empty()) {
    if (auto it = reply.find("desc"); it != reply.end() && !it->is_null()) {
      if (it->is_string())
        out.Description = it->get<std::string>();
      else
        problem = "desc is not text";
    }
  }
  if (problem.empty()) {
    if (auto it = reply.find("props"); it != reply.end() && !it->is_null()) {
      if (!it->is_object()) problem = "props is not an object";
      for (auto p = it->begin(); problem.empty() && p != it->end(); ++p) {
        const std::size_t id = Members().Find(p.key());
        if (id == Members().Size() || Members()[id].Member.Type == TMemberType::Method) continue;
        if (auto v = JsonToValue(Members()[id].Member.Type, p.value()))
          Values.emplace_back(id, std::move(*v));
        else
          problem = "bad value for " + p.key();
      }
    }
  }
  if (!problem.empty()) Values.clear();
  return out;
}

// The answers a device writes: {"seq":N,"rc":N,"desc":"...","props":{...}} without blanks,
// with texts, whole numbers and Booleans that fit their members. False for
// anything else, which the JSON library then reads.
class TPlainAnswerReader {
 public:
  static constexpr std::size_t kMaxMembers = 256;

  explicit TPlainAnswerReader(std::string_view Text)
      : P(Text.data()), End(Text.data() + Text.size()) {}

  bool Read(TAnswer& Out, std::uint64_t& Seq, TTakenValues& Values) {
    Values.clear();
    std::int64_t seq = 0;
    // The library reads "-0" as a signed number, which is no sequence number.
    if (!Literal("{\"seq\":") || (P < End && *P == '-') || !Integer(seq)) return false;
    Seq = static_cast<std::uint64_t>(seq);
    std::int64_t rc = 0;
    if (!Literal(",\"rc\":") || !Integer(rc) || rc < INT32_MIN || rc > INT32_MAX) return false;
    Out.Rc = static_cast<std::int32_t>(rc);
    if (!Literal(",\"desc\":") || !Text(Out.Description) || !Literal(",\"props\":{")) return false;
    if (!Literal("}")) {
      std::bitset<kMaxMembers> seen;
      if (Members().Size() > seen.size()) return false;
      do {
        std::string_view key;
        if (!Key(key) || !Literal(":")) return false;
        const std::size_t id = Members().Find(key);
        if (id == Members().Size() || Members()[id].Member.Type == TMemberType::Method) {
          if (!SkipValue()) return false;
          continue;
        }
        // A repeated member: the library keeps the last value in the first place.
        if (seen[id]) return false;
        seen[id] = true;
        std::optional<TKktDriverValue> v = Value(Members()[id].Member.Type);
        if (!v) return false;
        Values.emplace_back(id, std::move(*v));
      } while (Literal(","));
      if (!Literal("}")) return false;
    }
    return Literal("}") && P == End;
  }

 private:
  bool Literal(std::string_view L) {
    if (static_cast<std::size_t>(End - P) < L.size() || std::string_view(P, L.size()) != L)
      return false;
    P += L.size();
    return true;
  }

  // At most 18 digits and no leading zero: within 64 bits, and the library reads
  // the same number.
  bool Integer(std::int64_t& V) {
    const char* p = P;
    const bool negative = p < End && *p == '-';
    if (negative) ++p;
    const char* digits = p;
    while (p < End && *p >= '0' && *p <= '9') ++p;
    const std::ptrdiff_t n = p - digits;
    if (n == 0 || n > 18 || (n > 1 && *digits == '0')) return false;
    if (p < End && (*p == '.' || *p == 'e' || *p == 'E')) return false;
    std::int64_t v = 0;
    for (const char* d = digits; d < p; ++d) v = v * 10 + (*d - '0');
    V = negative ? -v : v;
    P = p;
    return true;
  }

  // A member name: plain ASCII between quotes.
  bool Key(std::string_view& Out) {
    if (!Literal("\"")) return false;
    const char* start = P;
    while (P < End && *P != '"' && *P != '\\' && *P >= 0x20) ++P;
    if (P == End || *P != '"') return false;
    Out = std::string_view(start, static_cast<std::size_t>(P - start));
    ++P;
    return true;
  }

  // A text of ASCII with no \u escape and no control character; the library
  // checks the UTF-8 of any other.
  bool Text(std::string& Out) {
    if (!Literal("\"")) return false;
    Out.clear();
    for (;;) {
      const char* start = P;
      while (P < End && *P != '"' && *P != '\\' && static_cast<unsigned char>(*P) >= 0x20) {
        if (static_cast<unsigned char>(*P) >= 0x80) return false;
        ++P;
      }
      Out.append(start, P);
      if (P == End || static_cast<unsigned char>(*P) < 0x20) return false;
      if (*P++ == '"') break;
      if (P == End) return false;
      switch (*P++) {
        case '"':
          Out += '"';
          break;
        case '\\':
          Out += '\\';
          break;
        case '/':
          Out += '/';
          break;
        case 'b':
          Out += '\b';
          break;
        case 'f':
          Out += '\f';
          break;
        case 'n':
          Out += '\n';
          break;
        case 'r':
          Out += '\r';
          break;
        case 't':
          Out += '\t';
          break;
        default:
          return false;
      }
    }
    return true;
  }

  bool SkipValue() {
    std::int64_t i = 0;
    std::string t;
    return Literal("true") || Literal("false") || Integer(i) || Text(t);
  }

  std::optional<TKktDriverValue> Value(TMemberType Type) {
    switch (Type) {
      case TMemberType::Text: {
        std::string t;
        if (Text(t)) return TKktDriverValue(std::move(t));
        return std::nullopt;
      }
      case TMemberType::Int:
      case TMemberType::Bool: {
        const bool isInt = Type == TMemberType::Int;
        if (Literal("true"))
          return isInt ? TKktDriverValue(std::int32_t{-1}) : TKktDriverValue(true);
        if (Literal("false"))
          return isInt ? TKktDriverValue(std::int32_t{0}) : TKktDriverValue(false);
        std::int64_t v = 0;
        if (!Integer(v)) return std::nullopt;
        if (!isInt) return TKktDriverValue(v != 0);
        if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
        return TKktDriverValue(static_cast<std::int32_t>(v));
      }
      default:
        return std::nullopt;
    }
  }

  const char* P;
  const char* End;
};

TAnswer ReadAnswer(const std::string& Text, std::uint64_t Expected, TTakenValues& Values) {
  TAnswer out;
  std::uint64_t seq = 0;
  if (!TPlainAnswerReader(Text).Read(out, seq, Values))
    return ReadAnswerViaJsonLibrary(Text, Expected, Values);
  if (seq != Expected) return StaleAnswer(seq, Values);
  return out;
}

// Literal loopback addresses only: names are never resolved, so nothing leaves
// the machine. The address is read as the comparisons of targets read it
// (ReadHostAddress), so every spelling they take for one address is dialled as
// that address and nothing they tell apart is dialled as one: 127.0.0.0/8 and
// ::1, an IPv4-mapped literal as its IPv4 address, no zone.
std::optional<asio::ip::address> LoopbackAddress(const std::string& Text) {
  const auto address = ReadHostAddress(Text);
  if (!address) return std::nullopt;
  if (const auto* v4 = std::get_if<std::uint32_t>(&*address)) {
    if ((*v4 >> 24) != 127) return std::nullopt;
    return asio::ip::address_v4(*v4);
  }
  const asio::ip::address_v6 v6(std::get<TIpv6Address>(*address));
  if (!v6.is_loopback()) return std::nullopt;
  return v6;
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
  for (char& c : S) c = AsciiUpperChar(c);
  return S;
}

// Blanks and tabs only, unlike TrimText (every byte up to and including the blank).
std::string TrimSpacesAndTabs(const std::string& S) {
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
    if (eq != std::string::npos && Upper(TrimSpacesAndTabs(item.substr(0, eq))) == wanted)
      return ParsePort(TrimSpacesAndTabs(item.substr(eq + 1)));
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
  std::string t = TrimSpacesAndTabs(Text);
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

// The longest answer line taken from a device; a longer one fails the exchange. It
// bounds the input held too: lines are taken from the buffer one at a time.
constexpr std::size_t kMaxLineBytes = 1024 * 1024;

// Answers to other requests dropped while one answer is awaited; past either bound
// the link is closed (and made again, as a lost one).
constexpr std::size_t kMaxStaleLines = 16;
constexpr std::size_t kMaxStaleBytes = 64 * 1024;

// One TCP link to an emulated device, every wait bounded by a deadline.
class TLoopbackLink {
 public:
  using TDeadline = std::chrono::steady_clock::time_point;

  static TDeadline DeadlineIn(int TimeoutMs) {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
  }

  bool IsOpen() const { return Socket.is_open(); }
  // "127.0.0.1:17003": the device's end of the link last opened.
  const std::string& Peer() const { return PeerText; }

  // True for the first answer to another request since the link was opened.
  bool FirstStaleAnswer() { return !std::exchange(StaleSeen, true); }

  bool Open(const TEndpoint& To, int TimeoutMs) {
    Close();
    StaleSeen = false;
    PeerText = (To.Address.is_v6() ? "[" + To.Address.to_string() + "]" : To.Address.to_string()) +
               ":" + std::to_string(To.Port);
    bool done = false;
    boost::system::error_code result;
    Socket.async_connect(tcp::endpoint(To.Address, To.Port),
                         [&](const boost::system::error_code& ec) {
                           done = true;
                           result = ec;
                         });
    if (!RunUntil(done, DeadlineIn(TimeoutMs)) || result) {
      Close();
      return false;
    }
    boost::system::error_code ec;
    Socket.set_option(tcp::no_delay(true), ec);
    // A line is first written without waiting (see Exchange).
    Socket.non_blocking(true, ec);
    WriteAtOnce = !ec;
    return true;
  }

  enum class TExchangeFailure { None, Lost, TimedOut, LineTooLong };

  // Sends one line by Deadline; false on a lost link or a time-out (the link is
  // closed then).
  bool Send(const std::string& Line, TDeadline Deadline, TExchangeFailure& Failure) {
    Failure = TExchangeFailure::None;
    // Most lines fit the socket's buffer at once; only what is left waits, and a
    // device that stops reading must not hold the caller past its time-out.
    boost::system::error_code writeResult;
    std::size_t sent = 0;
    if (WriteAtOnce) sent = Socket.write_some(asio::buffer(Line), writeResult);
    if (writeResult == asio::error::would_block || writeResult == asio::error::try_again) {
      sent = 0;
      writeResult.clear();
    }
    bool written = writeResult || sent == Line.size();
    if (!written) {
      asio::async_write(Socket, asio::buffer(Line.data() + sent, Line.size() - sent),
                        [&](const boost::system::error_code& e, std::size_t) {
                          written = true;
                          writeResult = e;
                        });
    }
    if (!written && !RunUntil(written, Deadline)) {
      Failure = TExchangeFailure::TimedOut;
      Close();
      return false;
    }
    if (writeResult) {
      Failure = TExchangeFailure::Lost;
      Close();
      return false;
    }
    return true;
  }

  // Takes, without waiting, the next whole line that has already arrived, without
  // its line end. False when there is none, or on a lost link or a line past
  // kMaxLineBytes (Failure says; the link is closed then). What has arrived of a
  // line not yet ended is marked: ReadLine says that line began early.
  bool TakeArrivedLine(std::string& Line, TExchangeFailure& Failure) {
    Failure = TExchangeFailure::None;
    for (;;) {
      const std::string_view arrived(static_cast<const char*>(Buffer.data().data()), Buffer.size());
      if (const std::size_t length = arrived.find('\n'); length != arrived.npos) {
        Line.assign(arrived.data(), length);
        Buffer.consume(length + 1);
        return true;
      }
      const std::size_t space = Buffer.max_size() - Buffer.size();
      if (space == 0) {
        Failure = TExchangeFailure::LineTooLong;
        Close();
        return false;
      }
      // Only what is already readable: this read never waits.
      boost::system::error_code ec;
      const std::size_t ready = Socket.available(ec);
      std::size_t n = 0;
      if (!ec && ready > 0) n = Socket.read_some(Buffer.prepare(std::min(ready, space)), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) ec.clear();
      if (ec) {
        Failure = TExchangeFailure::Lost;
        Close();
        return false;
      }
      if (n == 0) {
        EarlyBytes = Buffer.size();
        return false;
      }
      Buffer.commit(n);
    }
  }

  // Waits for the next line by Deadline and takes it without its line end; false on
  // a lost link, a time-out or a line past kMaxLineBytes (the link is closed then).
  // Early: the line began before the last TakeArrivedLine that found no whole line.
  bool ReadLine(std::string& Reply, TDeadline Deadline, TExchangeFailure& Failure,
                bool* Early = nullptr) {
    Failure = TExchangeFailure::None;
    bool done = false;
    boost::system::error_code result;
    std::size_t length = 0;
    asio::async_read_until(Socket, Buffer, '\n',
                           [&](const boost::system::error_code& e, std::size_t n) {
                             done = true;
                             result = e;
                             length = n;
                           });
    if (!RunUntil(done, Deadline)) {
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
    // The stream buffer holds its bytes in one piece.
    const char* data = static_cast<const char*>(Buffer.data().data());
    std::size_t n = length;
    if (n > 0 && data[n - 1] == '\n') --n;
    Reply.assign(data, n);
    Buffer.consume(length);
    if (Early) *Early = EarlyBytes > 0;
    EarlyBytes = EarlyBytes > length ? EarlyBytes - length : 0;
    return true;
  }

  void Close() {
    boost::system::error_code ec;
    if (Socket.is_open()) {
      Socket.shutdown(tcp::socket::shutdown_both, ec);
      Socket.close(ec);
    }
    Buffer.consume(Buffer.size());
    EarlyBytes = 0;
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
  bool WriteAtOnce = false;  // the socket does not block a write
  asio::streambuf Buffer{kMaxLineBytes};
  std::size_t EarlyBytes = 0;  // the front of Buffer that arrived before the last request
  std::string PeerText;
  bool StaleSeen = false;
};

constexpr std::int32_t kNoConnection = -1;
constexpr int kDefaultTimeoutMs = 15000;

class TEmulatedKktDriverObject : public IKktDriverObject {
 public:
  explicit TEmulatedKktDriverObject(TKktDriverWarningFn Warn)
      : Warn(std::move(Warn)),
        Owner(std::this_thread::get_id()),
        Slots(Members().Size()),
        Pending((Members().Size() + 63) / 64, 0) {}

  void Put(const std::string& Member, const TKktDriverValue& Value) override {
    CheckThread();
    const std::size_t id = FindMember(Member);
    const TMember& m = Members()[id].Member;
    if (m.Type == TMemberType::Method || m.ReadOnly)
      throw EKktDriverCallError("Property is read-only: " + Member);
    Slots[id].Value = Coerce(m.Type, Value);
    MarkPending(id);
  }

  TKktDriverValue Get(const std::string& Member) override {
    CheckThread();
    const std::size_t id = FindMember(Member);
    const TMember& m = Members()[id].Member;
    if (m.Type == TMemberType::Method) throw EKktDriverCallError("Member is a method: " + Member);
    // The firmware update runs in the device: its state is read from there.
    if (id == Known().FirmwareUpdateStatus || id == Known().FirmwareUpdateStatusText) {
      if (!Link.IsOpen()) throw EKktDriverCallError("No connection");
      std::string error;
      if (!Fetch("FirmwareStatus", error)) throw EKktDriverCallError(error);
    }
    return ValueOf(id);
  }

  std::int32_t Call(const std::string& Method) override {
    CheckThread();
    const std::size_t id = FindMember(Method);
    if (Members()[id].Member.Type != TMemberType::Method)
      throw EKktDriverCallError("Member is not a method: " + Method);
    if (id == Known().Connect) return DoConnect();
    if (id == Known().Disconnect) return DoDisconnect();
    if (id == Known().DiscoverDevices) return DoDiscover();
    if (!Link.IsOpen()) return Finish(kNoConnection, "No connection");
    return Roundtrip(Link, Request(Method), OperationTimeout());
  }

 private:
  // A member's value as last written or read (none: never set), and as the device
  // last saw it (none: not since the link was made).
  struct TSlot {
    std::optional<TKktDriverValue> Value;
    std::optional<TKktDriverValue> Sent;
  };

  void CheckThread() const {
    if (std::this_thread::get_id() != Owner)
      throw EKktDriverCallError(
          "The driver object was called from a thread other than the one that created it");
  }

  TKktDriverValue ValueOf(std::size_t Id) const {
    const auto& v = Slots[Id].Value;
    return v ? *v : DefaultValue(Members()[Id].Member.Type);
  }
  std::int32_t IntValue(std::size_t Id) const {
    const auto& v = Slots[Id].Value;
    return v ? DriverValueToInt32(*v) : 0;
  }
  std::string TextValue(std::size_t Id) const {
    const auto& v = Slots[Id].Value;
    return v ? DriverValueToText(*v) : std::string();
  }
  bool BoolValue(std::size_t Id) const {
    const auto& v = Slots[Id].Value;
    return v && DriverValueToBool(*v);
  }

  void ForgetSent() {
    for (TSlot& slot : Slots) slot.Sent.reset();
    for (std::size_t id = 0; id < Slots.size(); ++id) MarkPending(id);
  }

  int OperationTimeout() const {
    int t = IntValue(Known().TimeoutMs);
    return t > 0 ? t : kDefaultTimeoutMs;
  }

  std::int32_t Finish(std::int32_t Rc, std::string Description) {
    Slots[Known().ResultCode].Value = Rc;
    Slots[Known().ResultDescription].Value = std::move(Description);
    return Rc;
  }

  // The request line of Op with the writable properties that the device has not
  // seen with their current value, in name order.
  const std::string& Request(std::string_view Op) {
    TRequestWriter writer(Line, Op, ++Seq);
    // Only members written (or forgotten by the device) since their last request can
    // differ from what the device saw.
    for (std::size_t word = 0; word < Pending.size(); ++word) {
      for (std::uint64_t bits = std::exchange(Pending[word], 0); bits != 0; bits &= bits - 1) {
        const std::size_t id = word * 64 + static_cast<std::size_t>(std::countr_zero(bits));
        TSlot& slot = Slots[id];
        if (!slot.Value || Members()[id].Member.ReadOnly) continue;
        if (slot.Sent && *slot.Sent == *slot.Value) continue;
        writer.Add(Members()[id].Name, *slot.Value);
        slot.Sent = slot.Value;
      }
    }
    writer.End();
    return Line;
  }

  void MarkPending(std::size_t Id) { Pending[Id / 64] |= std::uint64_t{1} << (Id % 64); }

  std::optional<TEndpoint> DeviceEndpoint() const {
    const TKnownMembers& k = Known();
    if (BoolValue(k.UsePelliton)) return EndpointFromUrl(TextValue(k.PellitonUrl));
    if (IntValue(k.ConnectionType) == 0) {
      auto port = ComPortFromEnvironment(IntValue(k.ComNumber));
      if (!port) return std::nullopt;
      return TEndpoint{asio::ip::make_address("127.0.0.1"), *port};
    }
    auto addr = LoopbackAddress(TextValue(k.IpAddress));
    std::int32_t port = IntValue(k.TcpPort);
    if (!addr || port <= 0 || port > 65535) return std::nullopt;
    return TEndpoint{*addr, static_cast<std::uint16_t>(port)};
  }

  std::int32_t DoConnect() {
    Link.Close();
    ForgetSent();
    auto endpoint = DeviceEndpoint();
    if (!endpoint) return Finish(kNoConnection, "No connection");
    int timeout = IntValue(Known().ConnectTimeoutMs);
    if (timeout <= 0) timeout = kDefaultTimeoutMs;
    if (!Link.Open(*endpoint, timeout)) return Finish(kNoConnection, "No connection");
    std::int32_t rc = Roundtrip(Link, Request("Connect"), timeout);
    if (rc != 0) Link.Close();
    return rc;
  }

  std::int32_t DoDisconnect() {
    if (Link.IsOpen()) {
      // The answer is awaited briefly and not read: the link closes anyway.
      TRequestWriter writer(Line, "Disconnect", ++Seq);
      writer.End();
      const auto deadline = TLoopbackLink::DeadlineIn(1000);
      TLoopbackLink::TExchangeFailure failure;
      if (Link.Send(Line, deadline, failure)) Link.ReadLine(ReplyText, deadline, failure);
      Link.Close();
    }
    ForgetSent();
    return Finish(0, "OK");
  }

  // Discovery asks the emulator named by KKTEMU_DISCOVERY ("port" or "host:port");
  // without one nothing is found.
  std::int32_t DoDiscover() {
    Slots[Known().JsonOutput].Value = std::string("{\"devices\":[]}");
    const char* env = std::getenv("KKTEMU_DISCOVERY");
    if (env == nullptr || *env == 0) return Finish(0, "No devices found");
    auto endpoint = ParseHostPort(env);
    if (!endpoint) return Finish(kNoConnection, "No connection");
    int timeout = IntValue(Known().SearchTimeout);
    if (timeout <= 0) timeout = kDefaultTimeoutMs;
    TLoopbackLink link;
    if (!link.Open(*endpoint, timeout)) return Finish(kNoConnection, "No connection");
    TRequestWriter writer(Line, "DiscoverDevices", ++Seq);
    writer.Add("SearchTimeout", timeout);
    writer.End();
    std::int32_t rc = Roundtrip(link, Line, timeout + 1000);
    link.Close();
    return rc;
  }

  // A property read from the device: leaves ResultCode and ResultDescription alone.
  bool Fetch(const std::string& Op, std::string& Error) {
    const std::size_t code = Known().ResultCode;
    const std::size_t text = Known().ResultDescription;
    TKktDriverValue keptCode = ValueOf(code);
    TKktDriverValue keptText = ValueOf(text);
    std::int32_t rc = Roundtrip(Link, Request(Op), OperationTimeout());
    if (rc != 0) Error = TextValue(text);
    Slots[code].Value = std::move(keptCode);
    Slots[text].Value = std::move(keptText);
    return rc == 0;
  }

  std::int32_t LinkFailed(TLoopbackLink::TExchangeFailure Failure) {
    ForgetSent();
    switch (Failure) {
      case TLoopbackLink::TExchangeFailure::TimedOut:
        return Finish(kNoConnection, "No answer from device");
      case TLoopbackLink::TExchangeFailure::LineTooLong:
        return Finish(kNoConnection, "Invalid answer from device: the answer line is too long");
      default:
        return Finish(kNoConnection, "Connection lost");
    }
  }

  std::int32_t TooMuchStaleInput(TLoopbackLink& L) {
    L.Close();
    ForgetSent();
    return Finish(kNoConnection, "Invalid answer from device: too many answers to other requests");
  }

  // Reported once per link: a device that repeats its answers would fill the log.
  void ReportStaleAnswer(TLoopbackLink& L, std::uint64_t AnswerSeq) {
    if (!L.FirstStaleAnswer() || !Warn) return;
    try {
      Warn("KKT device at " + L.Peer() + " sent an answer to request " + std::to_string(AnswerSeq) +
           " while awaiting the answer to request " + std::to_string(Seq) +
           "; answers to other requests are dropped on this link");
    } catch (...) {
      // A report that cannot be made does not fail the exchange.
    }
  }

  // Sends the request line (numbered Seq) and takes its answer: answers to other
  // requests, and whatever arrived before the request was written (a device cannot
  // answer what it has not been asked), are dropped, within a small bound, all
  // within TimeoutMs.
  std::int32_t Roundtrip(TLoopbackLink& L, const std::string& RequestLine, int TimeoutMs) {
    const auto deadline = TLoopbackLink::DeadlineIn(TimeoutMs);
    TLoopbackLink::TExchangeFailure failure;
    std::size_t staleLines = 0;
    std::size_t staleBytes = 0;
    // False past the bound of stale input.
    const auto dropStale = [&] {
      ++staleLines;
      staleBytes += ReplyText.size() + 1;
      return staleLines <= kMaxStaleLines && staleBytes <= kMaxStaleBytes;
    };
    TAnswer answer;
    while (L.TakeArrivedLine(ReplyText, failure)) {
      answer = ReadAnswer(ReplyText, Seq, Taken);
      if (answer.Stale) ReportStaleAnswer(L, answer.Seq);
      if (!dropStale()) return TooMuchStaleInput(L);
    }
    if (failure != TLoopbackLink::TExchangeFailure::None) return LinkFailed(failure);
    if (!L.Send(RequestLine, deadline, failure)) return LinkFailed(failure);
    for (;;) {
      bool early = false;
      if (!L.ReadLine(ReplyText, deadline, failure, &early)) return LinkFailed(failure);
      // The whole answer is checked before any of it is taken: a malformed one
      // changes no property.
      answer = ReadAnswer(ReplyText, Seq, Taken);
      if (!early && !answer.Stale) break;
      if (answer.Stale) ReportStaleAnswer(L, answer.Seq);
      if (!dropStale()) return TooMuchStaleInput(L);
    }
    if (!answer.Problem.empty()) {
      L.Close();
      ForgetSent();
      return Finish(kNoConnection, "Invalid answer from device: " + answer.Problem);
    }
    for (auto& [id, value] : Taken) {
      if (!Members()[id].Member.ReadOnly) Slots[id].Sent = value;
      Slots[id].Value = std::move(value);
    }
    Taken.clear();
    return Finish(answer.Rc, std::move(answer.Description));
  }

  TKktDriverWarningFn Warn;
  std::thread::id Owner;
  std::vector<TSlot> Slots;  // by member number
  // A bit per member that may differ from what the device last saw.
  std::vector<std::uint64_t> Pending;
  TLoopbackLink Link;
  // The number of the latest request line; its answer repeats it.
  std::uint64_t Seq = 0;
  // Kept between exchanges for their capacity.
  std::string Line;
  std::string ReplyText;
  TTakenValues Taken;
};

}  // namespace

std::string WriteEmulatedDriverRequestLine(const std::string& Op, std::uint64_t Seq,
                                           const TKktDriverWireProps& Props) {
  std::string line;
  TRequestWriter writer(line, Op, Seq);
  for (const auto& [name, value] : Props) writer.Add(name, value);
  writer.End();
  return line;
}

TKktDriverWireAnswer ReadEmulatedDriverAnswerLine(const std::string& Line,
                                                  std::uint64_t ExpectedSeq, bool ViaJsonLibrary) {
  TTakenValues values;
  TAnswer answer = ViaJsonLibrary ? ReadAnswerViaJsonLibrary(Line, ExpectedSeq, values)
                                  : ReadAnswer(Line, ExpectedSeq, values);
  TKktDriverWireAnswer out;
  out.Problem = std::move(answer.Problem);
  out.Stale = answer.Stale;
  out.Seq = answer.Seq;
  out.Rc = answer.Rc;
  out.Description = std::move(answer.Description);
  for (auto& [id, value] : values) out.Props.emplace_back(Members()[id].Name, std::move(value));
  return out;
}

std::unique_ptr<IKktDriverObject> CreateEmulatedKktDriverObject(TKktDriverWarningFn Warn) {
  return std::make_unique<TEmulatedKktDriverObject>(std::move(Warn));
}

}  // namespace vessor::platform
