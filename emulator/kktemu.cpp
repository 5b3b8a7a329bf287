// The emulated device: one Asio io_context on one thread serves the listener and
// every connection; the device state is shared under one mutex with the control
// calls of tests.
#include "emulator/kktemu.h"

// Boost 1.74 Asio uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <future>
#include <limits>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include "server/platform/mutex.h"
#include "server/text/hex.h"

namespace kktemu {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using TSteady = std::chrono::steady_clock;

namespace {

// Days since 1899-12-30 of a civil date (proleptic Gregorian).
double DaysFromCivil(int y, int m, int d) {
  // Counts the year from March, so that a leap day comes last and month lengths follow one
  // formula. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 +
  // 135080 - 719468 is 0, and the result is 25569.
  y -= m <= 2;
  // The shift by 399 makes the division round down for negative years, which keeps yoe within 0 to
  // 399.
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const long unixDays = static_cast<long>(era) * 146097 + doe - 719468;
  return static_cast<double>(unixDays + 25569);
}

// Throws on the first key outside the list, so a misspelt setting stops the load instead of
// leaving a default in force unnoticed. Obj must be an object, which callers check first.
void CheckKeys(const TJson& Obj, std::initializer_list<const char*> Known, const char* Where) {
  for (const auto& [key, value] : Obj.items()) {
    bool found = false;
    for (const char* k : Known) found = found || key == k;
    if (!found) throw std::runtime_error(std::string("Unknown key in ") + Where + ": " + key);
  }
}

// A JSON integer that fits T; none for any other value.
template <class T>
std::optional<T> IntegerOf(const TJson& J) {
  // The parser stores non-negative integers as unsigned and negative ones as signed, while values
  // built in code may be signed and positive, so both kinds are range checked. For a 32-bit T,
  // 2147483648 gives none, and so does 5.0, which is a float.
  if (J.is_number_unsigned()) {
    const std::uint64_t v = J.get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(v);
  } else if (J.is_number_integer()) {
    const std::int64_t v = J.get<std::int64_t>();
    // A negative v has to skip the upper test, since as an unsigned number it would look larger
    // than the maximum.
    if (v >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
        (v < 0 || static_cast<std::uint64_t>(v) <=
                      static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
      return static_cast<T>(v);
  }
  return std::nullopt;
}

// An absent key leaves Out alone, so the default already in the field stands. A present key of the
// wrong type throws with the key's name.
template <class T>
void Take(const TJson& Obj, const char* Key, T& Out) {
  auto it = Obj.find(Key);
  if (it == Obj.end()) return;
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    // The library would cast a fraction or a huge number unchecked.
    std::optional<T> v = IntegerOf<T>(*it);
    if (!v) throw std::runtime_error(std::string("Bad value of ") + Key + ": integer expected");
    Out = *v;
    return;
  }
  try {
    Out = it->template get<T>();
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("Bad value of ") + Key + ": " + e.what());
  }
}

TOperationScript OperationFromJson(const TJson& J) {
  if (!J.is_object()) throw std::runtime_error("operation script must be an object");
  CheckKeys(J, {"result_code", "description", "delay_ms"}, "operation");
  TOperationScript s;
  Take(J, "result_code", s.ResultCode);
  Take(J, "description", s.Description);
  Take(J, "delay_ms", s.DelayMs);
  return s;
}

}  // namespace

// Starts from the defaults of TDeviceConfig and overlays what the scenario names. The first bad
// key or value throws, so the caller gets a complete configuration or none.
TDeviceConfig DeviceConfigFromJson(const TJson& S) {
  if (!S.is_object()) throw std::runtime_error("scenario must be a JSON object");
  CheckKeys(S,
            {"serial_number", "fn_serial_number", "name", "firmware_version", "firmware_build",
             "firmware_date", "ecr_mode", "ecr_advanced_mode", "device_connection_type", "license",
             "license_signature", "access_code", "answers", "operations", "firmware", "discovery",
             "verbose"},
            "scenario");
  TDeviceConfig c;
  Take(S, "serial_number", c.SerialNumber);
  Take(S, "fn_serial_number", c.FnSerialNumber);
  Take(S, "name", c.Name);
  Take(S, "firmware_version", c.FirmwareVersion);
  Take(S, "firmware_build", c.FirmwareBuild);
  // A number is taken as the day count itself, while text goes through DaysFromCivil, so
  // "1970-01-01" and 25569 mean the same. Any other type leaves t empty, which fails the scan and
  // throws.
  if (auto it = S.find("firmware_date"); it != S.end()) {
    if (it->is_number()) {
      c.FirmwareDate = it->get<double>();
    } else {
      int y = 0, m = 0, d = 0;
      std::string t = it->is_string() ? it->get<std::string>() : std::string();
      if (std::sscanf(t.c_str(), "%d-%d-%d", &y, &m, &d) != 3 || m < 1 || m > 12 || d < 1 || d > 31)
        throw std::runtime_error("firmware_date must be days or yyyy-mm-dd");
      c.FirmwareDate = DaysFromCivil(y, m, d);
    }
  }
  Take(S, "ecr_mode", c.EcrMode);
  Take(S, "ecr_advanced_mode", c.EcrAdvancedMode);
  Take(S, "device_connection_type", c.DeviceConnectionType);
  Take(S, "license", c.License);
  Take(S, "license_signature", c.LicenseSignature);
  Take(S, "access_code", c.AccessCode);
  Take(S, "verbose", c.Verbose);
  if (auto it = S.find("answers"); it != S.end()) {
    if (!it->is_array()) throw std::runtime_error("answers must be an array");
    // The order of the array is kept and matters: HandleExchange uses the first prefix that fits,
    // so a longer prefix has to stand before a shorter one it begins with. An empty prefix fits
    // every frame.
    for (const auto& a : *it) {
      if (!a.is_object()) throw std::runtime_error("answer must be an object");
      CheckKeys(a, {"prefix", "answer", "result_code", "description", "delay_ms"}, "answer");
      TScriptedAnswer s;
      std::string prefix, answer;
      Take(a, "prefix", prefix);
      Take(a, "answer", answer);
      s.Prefix = vessor::HexTextToBytes(prefix);
      s.Answer = vessor::HexTextToBytes(answer);
      Take(a, "result_code", s.ResultCode);
      Take(a, "description", s.Description);
      Take(a, "delay_ms", s.DelayMs);
      c.Answers.push_back(std::move(s));
    }
  }
  if (auto it = S.find("operations"); it != S.end()) {
    if (!it->is_object()) throw std::runtime_error("operations must be an object");
    // Operation names are not compared with the known ones. A script is looked up before the
    // operation table, so it can also give a failure reply to a name the table lacks.
    for (const auto& [op, script] : it->items()) c.Operations[op] = OperationFromJson(script);
  }
  if (auto it = S.find("firmware"); it != S.end()) {
    if (!it->is_object()) throw std::runtime_error("firmware must be an object");
    CheckKeys(*it,
              {"start_result", "start_description", "duration_ms", "final_status", "final_text",
               "cancel_delay_ms"},
              "firmware");
    Take(*it, "start_result", c.Firmware.StartResult);
    Take(*it, "start_description", c.Firmware.StartDescription);
    Take(*it, "duration_ms", c.Firmware.DurationMs);
    Take(*it, "final_status", c.Firmware.FinalStatus);
    Take(*it, "final_text", c.Firmware.FinalText);
    Take(*it, "cancel_delay_ms", c.Firmware.CancelDelayMs);
  }
  if (auto it = S.find("discovery"); it != S.end()) {
    if (!it->is_array()) throw std::runtime_error("discovery must be an array");
    for (const auto& d : *it) {
      if (!d.is_object()) throw std::runtime_error("discovery entry must be an object");
      c.DiscoveryDevices.push_back(d);
    }
  }
  return c;
}

namespace {

struct TSession;

// What Process hands back to the session. Reply has no line end yet, and when Drop is set the
// other fields are not used.
struct TOutcome {
  std::string Reply;
  int DelayMs = 0;
  int Copies = 0;  // more copies of the reply sent after it
  bool Drop = false;
};

// Terminal starts as true, so that before the first start there is nothing to advance, cancel or
// be busy with. Script is the update's own copy of the configured one.
struct TFirmwareState {
  bool Started = false;
  bool Terminal = true;
  std::int32_t Status = 0;
  std::string Text = "No firmware update";
  TSteady::time_point StartedAt;
  std::optional<TSteady::time_point> CancelAt;
  TFirmwareScript Script;
};

}  // namespace

// Once this many bytes are buffered without a line end, async_read_until reports an error and the
// session closes.
constexpr std::size_t kMaxRequestLineBytes = 1024 * 1024;
constexpr std::size_t kMaxLoggedOperations = 10000;

// A request line goes from TSession::Read through Handle, Process and Answer to a handler, and its
// reply back through Deliver and Write, which starts the next Read; a connection thus has one
// request in work at a time. While the thread runs, sockets, timers and Sessions belong to it, so
// control calls must post work to Io to touch them. The guarded members are reached from both
// sides under Mutex.
struct TEmulator::TImpl {
  asio::io_context Io{1};
  tcp::acceptor Acceptor{Io};
  std::set<std::shared_ptr<TSession>> Sessions;  // emulator thread only
  std::thread Thread;
  std::uint16_t ListenPort = 0;

  // Config.Verbose, which no control call changes; read without the lock.
  const bool Verbose;

  mutable vessor::TMutex Mutex;
  TDeviceConfig Config GUARDED_BY(Mutex);
  std::vector<TScriptedAnswer> ExtraAnswers GUARDED_BY(Mutex);
  // -1 means off; otherwise the number of operations still answered before one is dropped.
  int DropAfterOps GUARDED_BY(Mutex) = -1;
  bool Hung GUARDED_BY(Mutex) = false;
  bool Refusing GUARDED_BY(Mutex) = false;
  // RepeatNext and DelayNextMs apply to one reply and are reset by Process when used.
  int RepeatNext GUARDED_BY(Mutex) = 0;
  int DelayNextMs GUARDED_BY(Mutex) = 0;
  // Replies held back by Hang, each as the lines to write.
  std::vector<std::pair<std::weak_ptr<TSession>, std::string>> Held GUARDED_BY(Mutex);
  TFirmwareState Firmware GUARDED_BY(Mutex);
  std::uint64_t Operations GUARDED_BY(Mutex) = 0;
  std::uint64_t Connections GUARDED_BY(Mutex) = 0;
  std::deque<std::string> Log GUARDED_BY(Mutex);  // the latest kMaxLoggedOperations
  // Gathered over all connections, unlike a session's Mirror, and read by LastProperty.
  std::map<std::string, TJson> LastProps GUARDED_BY(Mutex);

  explicit TImpl(TDeviceConfig C) : Verbose(C.Verbose), Config(std::move(C)) {}

  void Diag(const std::string& Text) const {
    if (Verbose) std::fprintf(stderr, "kkt-emulator[%u]: %s\n", ListenPort, Text.c_str());
  }

  void Accept();
  void CloseAll();
  void Remove(const std::shared_ptr<TSession>& S) { Sessions.erase(S); }
  TOutcome Process(TJson& Mirror, const std::string& Line) EXCLUDES(Mutex);
  TOutcome Answer(TJson& Mirror, const TJson& Request) REQUIRES(Mutex);
  void EvaluateFirmware(TSteady::time_point Now) REQUIRES(Mutex);
  std::pair<std::int32_t, std::string> AccessCheck(const TJson& Mirror) const REQUIRES(Mutex);

  // One request as its operation's handler sees it: the connection's properties
  // with the request's already applied, the time it is answered at and the outcome
  // whose delay a handler may add to. Handlers return the reply's text.
  struct TRequest {
    TJson& Mirror;
    TSteady::time_point Now;
    TOutcome& Out;
  };
  using THandler = std::string (TImpl::*)(TRequest& Request);
  struct TOperation {
    const char* Name;
    // Answered with the access check's failure, when it fails, instead.
    bool NeedsAccessCode;
    THandler Handler;
  };
  static const TOperation* FindOperation(const std::string& Name);
  void NoteOperation(const std::string& Op, const TJson& Request, TJson& Mirror) REQUIRES(Mutex);
  bool AnswerScripted(const std::string& Op, TOutcome& Out) REQUIRES(Mutex);

  std::string HandleOk(TRequest& Request) REQUIRES(Mutex);
  std::string HandleExchange(TRequest& Request) REQUIRES(Mutex);
  std::string HandleDeviceInfo(TRequest& Request) REQUIRES(Mutex);
  std::string HandleReadSerialNumber(TRequest& Request) REQUIRES(Mutex);
  std::string HandleReadFnSerialNumber(TRequest& Request) REQUIRES(Mutex);
  std::string HandleReadLicense(TRequest& Request) REQUIRES(Mutex);
  std::string HandleRequestEcrStatus(TRequest& Request) REQUIRES(Mutex);
  std::string HandleStartFirmwareUpdate(TRequest& Request) REQUIRES(Mutex);
  std::string HandleCancelFirmwareUpdate(TRequest& Request) REQUIRES(Mutex);
  std::string HandleFirmwareStatus(TRequest& Request) REQUIRES(Mutex);
  std::string HandleDiscoverDevices(TRequest& Request) REQUIRES(Mutex);
};

namespace {

// Dumped without indentation because a line end closes a reply; line ends inside strings come out
// escaped. Invalid UTF-8, for example echoed from a request, is replaced instead of throwing on
// the emulator thread.
std::string Reply(std::int32_t Rc, const std::string& Desc, TJson Props = TJson::object()) {
  TJson r = {{"rc", Rc}, {"desc", Desc}, {"props", std::move(Props)}};
  return r.dump(-1, ' ', false, TJson::error_handler_t::replace);
}

// Lives as long as Sessions or a pending handler holds it: each read, write and delay handler
// captures a shared pointer. After Close takes it out of the set, the last handler to finish frees
// it.
struct TSession : std::enable_shared_from_this<TSession> {
  TSession(TEmulator::TImpl& Owner, tcp::socket S)
      : Owner(Owner), Socket(std::move(S)), Timer(Owner.Io) {}

  void Read() {
    auto self = shared_from_this();
    asio::async_read_until(
        Socket, Buffer, '\n', [self](const boost::system::error_code& ec, std::size_t n) {
          if (ec) {
            self->Close();
            return;
          }
          auto data = self->Buffer.data();
          // n counts the line end, so "{}" arrives with n equal to 3 and two characters are taken.
          // Bytes after it stay in Buffer, and the next Read finds a request sent ahead there.
          std::string line(asio::buffers_begin(data), asio::buffers_begin(data) + n - 1);
          self->Buffer.consume(n);
          self->Handle(line);
        });
  }

  void Handle(const std::string& Line) {
    TOutcome outcome = Owner.Process(Mirror, Line);
    if (outcome.Drop) {
      Owner.Diag("link dropped");
      // Closes the links of all clients, this one included. The read handler still holds this
      // session, so returning into it is valid, and no new read starts.
      Owner.CloseAll();
      return;
    }
    std::string lines;
    // Copies counts extra replies: 2 gives three equal lines, sent in one write.
    lines.reserve((outcome.Reply.size() + 1) * (static_cast<std::size_t>(outcome.Copies) + 1));
    for (int i = 0; i <= outcome.Copies; ++i) lines.append(outcome.Reply).push_back('\n');
    if (outcome.DelayMs > 0) {
      auto self = shared_from_this();
      Timer.expires_after(std::chrono::milliseconds(outcome.DelayMs));
      // Close cancels the timer, and the handler then gets an error and sends nothing. No read is
      // pending during the delay, so a client that leaves meanwhile is noticed only at the write
      // or the read after it.
      Timer.async_wait([self, lines = std::move(lines)](const boost::system::error_code& ec) {
        if (!ec) self->Deliver(lines);
      });
      return;
    }
    Deliver(lines);
  }

  // Lines is one reply line or more, each with its line end.
  void Deliver(const std::string& Lines) {
    {
      // Hung is tested after any delay, so a hang that begins during the delay still catches the
      // reply. With no write there is no next read either, and the connection stays silent until
      // Release. The weak pointer keeps a held reply from prolonging a closed session's life.
      vessor::TMutexLock lock(Owner.Mutex);
      if (Owner.Hung) {
        Owner.Held.emplace_back(weak_from_this(), Lines);
        return;
      }
    }
    Write(Lines);
  }

  void Write(const std::string& Lines) {
    // A delayed or released reply can come after the link was closed.
    if (!Socket.is_open()) return;
    // async_write does not copy the bytes, so they must outlive this call. One member is enough,
    // because reading resumes only when the write has finished and two writes never overlap.
    Out = Lines;
    auto self = shared_from_this();
    asio::async_write(Socket, asio::buffer(Out),
                      [self](const boost::system::error_code& ec, std::size_t) {
                        if (ec) {
                          self->Close();
                          return;
                        }
                        self->Read();
                      });
  }

  // May run twice for one session: CloseAll closes it and the aborted read then calls it again.
  // The second call finds the socket closed and nothing to erase. Callers must hold a reference of
  // their own, since Remove may give up the set's.
  void Close() {
    boost::system::error_code ec;
    Timer.cancel();
    if (Socket.is_open()) {
      Socket.shutdown(tcp::socket::shutdown_both, ec);
      Socket.close(ec);
    }
    Owner.Remove(shared_from_this());
  }

  TEmulator::TImpl& Owner;
  tcp::socket Socket;
  asio::steady_timer Timer;
  // A longer request line ends the connection instead of growing the buffer.
  asio::streambuf Buffer{kMaxRequestLineBytes};
  std::string Out;
  // Collects the properties of all requests on this connection, so a value sent once holds for
  // later requests. A new connection starts empty.
  TJson Mirror = TJson::object();
};

}  // namespace

// Each accepted connection queues the next accept, and closing the acceptor ends the chain through
// the error branch. A refused client still sees its connect succeed and then the link close,
// because the system has already completed the connection; it is not counted.
void TEmulator::TImpl::Accept() {
  Acceptor.async_accept([this](const boost::system::error_code& ec, tcp::socket s) {
    if (ec) return;  // listener closed
    bool refuse;
    {
      vessor::TMutexLock lock(Mutex);
      refuse = Refusing;
      if (!refuse) ++Connections;
    }
    if (refuse) {
      Diag("connection refused");
      boost::system::error_code e;
      s.close(e);
    } else {
      boost::system::error_code e;
      // Sends small replies at once instead of letting the system gather them. A failure here only
      // costs speed and is ignored.
      s.set_option(tcp::no_delay(true), e);
      auto session = std::make_shared<TSession>(*this, std::move(s));
      Sessions.insert(session);
      session->Read();
    }
    Accept();
  });
}

void TEmulator::TImpl::CloseAll() {
  // Close erases from Sessions, which would invalidate an iteration over the set itself; the copy
  // also keeps each session alive through its Close.
  auto copy = Sessions;
  for (const auto& s : copy) s->Close();
}

// No timer drives an update: its state moves on only when a request or control call asks, so every
// reader has to call this first. Started at 0 ms with a duration of 5000 and cancelled at 1000
// with a cancel delay of 500, it reads as cancelled from 1500 on.
void TEmulator::TImpl::EvaluateFirmware(TSteady::time_point Now) {
  TFirmwareState& f = Firmware;
  if (!f.Started || f.Terminal) return;
  // Tested before the duration, so the cancel wins when both are due. A negative cancel delay
  // means a cancel is recorded but never takes effect by itself.
  if (f.CancelAt && f.Script.CancelDelayMs >= 0 &&
      Now >= *f.CancelAt + std::chrono::milliseconds(f.Script.CancelDelayMs)) {
    f.Terminal = true;
    f.Status = 2;
    f.Text = "Firmware update cancelled";
    return;
  }
  // With a negative duration the update runs until it is cancelled or FinishFirmwareUpdate ends
  // it.
  if (f.Script.DurationMs >= 0 &&
      Now >= f.StartedAt + std::chrono::milliseconds(f.Script.DurationMs)) {
    f.Terminal = true;
    f.Status = f.Script.FinalStatus;
    f.Text = f.Script.FinalText;
  }
}

std::pair<std::int32_t, std::string> TEmulator::TImpl::AccessCheck(const TJson& Mirror) const {
  // A missing or null code counts as 0, so a device configured with 0 needs none. A value that is
  // no 32-bit integer becomes -1, which differs from any non-negative code.
  std::int32_t code = 0;
  if (auto it = Mirror.find("AccessCode"); it != Mirror.end() && !it->is_null())
    code = IntegerOf<std::int32_t>(*it).value_or(-1);
  if (code != Config.AccessCode) return {kWrongAccessCode, "Wrong access code"};
  return {0, "OK"};
}

namespace {

// Gives empty text for a missing property and for one that is not a string; callers treat both as
// not set.
std::string MirrorText(const TJson& Mirror, const char* Name) {
  auto it = Mirror.find(Name);
  return it != Mirror.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Names must match exactly. The table is static, so the returned pointer stays valid, and null
// means the operation is unknown. A new operation needs a row here as well as its handler.
const TEmulator::TImpl::TOperation* TEmulator::TImpl::FindOperation(const std::string& Name) {
  static const TOperation kOperations[] = {
      {"Connect", false, &TImpl::HandleOk},
      {"Disconnect", false, &TImpl::HandleOk},
      {"MethodA", false, &TImpl::HandleOk},
      {"MethodB", false, &TImpl::HandleOk},
      {"MethodC", false, &TImpl::HandleOk},
      {"MethodD", false, &TImpl::HandleOk},
      {"Exchange", false, &TImpl::HandleExchange},
      {"RequestStatus", true, &TImpl::HandleDeviceInfo},
      {"RequestDeviceInfo", true, &TImpl::HandleDeviceInfo},
      {"ReadSerialNumber", true, &TImpl::HandleReadSerialNumber},
      {"ReadFnSerialNumber", true, &TImpl::HandleReadFnSerialNumber},
      {"ReadLicense", true, &TImpl::HandleReadLicense},
      {"RequestEcrStatus", true, &TImpl::HandleRequestEcrStatus},
      {"StartFirmwareUpdate", false, &TImpl::HandleStartFirmwareUpdate},
      {"CancelFirmwareUpdate", false, &TImpl::HandleCancelFirmwareUpdate},
      {"FirmwareStatus", false, &TImpl::HandleFirmwareStatus},
      {"DiscoverDevices", false, &TImpl::HandleDiscoverDevices},
  };
  for (const TOperation& operation : kOperations)
    if (Name == operation.Name) return &operation;
  return nullptr;
}

// Counts and logs the operation and applies the request's properties.
void TEmulator::TImpl::NoteOperation(const std::string& Op, const TJson& Request, TJson& Mirror) {
  // Runs before the drop, script and name checks, so dropped, scripted and unknown operations are
  // counted and logged too.
  ++Operations;
  Log.push_back(Op);
  if (Log.size() > kMaxLoggedOperations) Log.pop_front();
  // Properties are merged key by key and never removed; sending null stores a null. Anything but
  // an object is ignored.
  if (auto it = Request.find("props"); it != Request.end() && it->is_object()) {
    for (const auto& [k, v] : it->items()) {
      Mirror[k] = v;
      LastProps[k] = v;
    }
  }
}

// The scenario's script for the operation: its delay, and true with the reply set
// when it fails the operation.
bool TEmulator::TImpl::AnswerScripted(const std::string& Op, TOutcome& Out) {
  auto it = Config.Operations.find(Op);
  if (it == Config.Operations.end()) return false;
  // The delay counts even when the result code is 0; the real handler then gives the reply and may
  // add a delay of its own.
  Out.DelayMs += it->second.DelayMs;
  if (it->second.ResultCode == 0) return false;
  Out.Reply = Reply(it->second.ResultCode, it->second.Description);
  Diag(Op + " -> scripted " + std::to_string(it->second.ResultCode));
  return true;
}

TOutcome TEmulator::TImpl::Process(TJson& Mirror, const std::string& Line) {
  // Parsed before the lock is taken, so a long line does not hold up control calls. Bad JSON gives
  // a discarded value instead of an exception, and Answer rejects it as not being an object.
  TJson req = TJson::parse(Line, nullptr, false);
  vessor::TMutexLock lock(Mutex);
  TOutcome out = Answer(Mirror, req);
  // A dropped request leaves RepeatNext and DelayNextMs in place for the next request that gets a
  // reply.
  if (out.Drop) return out;
  // The request's number comes back first in its answer (every reply is an object).
  if (req.is_object()) {
    // substr(1) cuts the reply's opening brace, which the new prefix supplies: with seq 7 the line
    // begins {"seq":7, and goes on with the old members. The comma is valid because a reply always
    // has members.
    if (auto it = req.find("seq"); it != req.end())
      out.Reply = "{\"seq\":" + it->dump(-1, ' ', false, TJson::error_handler_t::replace) + "," +
                  out.Reply.substr(1);
  }
  // Read and reset in one step under the lock, so the setting affects exactly one reply, which may
  // also be the one to an invalid request.
  out.Copies = std::exchange(RepeatNext, 0);
  out.DelayMs += std::exchange(DelayNextMs, 0);
  return out;
}

// The outcome of one request.
TOutcome TEmulator::TImpl::Answer(TJson& Mirror, const TJson& Request) {
  TOutcome out;
  if (!Request.is_object() || !Request.contains("op") || !Request.at("op").is_string()) {
    out.Reply = Reply(kUnknownOperation, "Invalid request");
    return out;
  }
  const std::string op = Request.at("op").get<std::string>();
  NoteOperation(op, Request, Mirror);
  // After DropAfter(2) two operations are answered while the counter goes 2, 1, 0; the third ends
  // the links and turns the counter off. Invalid requests return earlier and do not count.
  if (DropAfterOps == 0) {
    DropAfterOps = -1;
    out.Drop = true;
    return out;
  }
  if (DropAfterOps > 0) --DropAfterOps;
  // A scripted failure comes before the access check, so it is returned whatever code the client
  // sent.
  if (AnswerScripted(op, out)) return out;

  const TOperation* operation = FindOperation(op);
  std::pair<std::int32_t, std::string> access{0, "OK"};
  if (operation != nullptr && operation->NeedsAccessCode) access = AccessCheck(Mirror);
  if (operation == nullptr) {
    out.Reply = Reply(kUnknownOperation, "Unknown operation: " + op);
  } else if (access.first != 0) {
    out.Reply = Reply(access.first, access.second);
  } else {
    // The request refers to out, so a handler can add to the delay while its return value becomes
    // the reply.
    TRequest request{Mirror, TSteady::now(), out};
    out.Reply = (this->*operation->Handler)(request);
  }
  Diag(op);
  return out;
}

std::string TEmulator::TImpl::HandleOk(TRequest&) {
  return Reply(0, "OK");
}

std::string TEmulator::TImpl::HandleExchange(TRequest& Request) {
  std::vector<std::uint8_t> frame =
      vessor::HexTextToBytes(MirrorText(Request.Mirror, "TransferHex"));
  // Both the default answer and the mode change below read frame[0].
  if (frame.empty()) return Reply(kEmptyFrame, "Empty command frame", {{"TransferHex", ""}});
  const TScriptedAnswer* match = nullptr;
  // Answers added at run time are tried before the scenario's. The first fit wins, not the
  // longest: prefix 11 listed before 11 22 takes the frame 11 22 33. The lock is held throughout,
  // so match stays valid.
  for (const auto* list : {&ExtraAnswers, &Config.Answers}) {
    for (const auto& a : *list) {
      // The size test must come first, or the comparison could read past the end of a short frame.
      if (a.Prefix.size() <= frame.size() &&
          std::equal(a.Prefix.begin(), a.Prefix.end(), frame.begin())) {
        match = &a;
        break;
      }
    }
    if (match) break;
  }
  std::int32_t rc = 0;
  std::string desc = "OK";
  // Without a match the command byte is echoed with a zero after it: 10 2A is answered with 10 00.
  std::vector<std::uint8_t> answer = {frame[0], 0x00};
  if (match) {
    rc = match->ResultCode;
    desc = match->Description;
    answer = match->Answer;
    Request.Out.DelayMs += match->DelayMs;
  }
  // Applies to default and scripted answers alike, as long as the result is 0. The mode is kept in
  // Config, so all connections and EcrMode() see the change.
  if (rc == 0 && frame[0] == kCloseShiftCommand) Config.EcrMode = kShiftClosedMode;
  return Reply(rc, desc, {{"TransferHex", vessor::BytesToHexText(answer)}});
}

std::string TEmulator::TImpl::HandleDeviceInfo(TRequest&) {
  return Reply(0, "OK",
               {{"FirmwareVersion", Config.FirmwareVersion},
                {"FirmwareBuild", Config.FirmwareBuild},
                {"FirmwareDate", Config.FirmwareDate},
                {"DeviceName", Config.Name},
                {"EcrMode", Config.EcrMode},
                {"EcrAdvancedMode", Config.EcrAdvancedMode},
                {"DeviceConnectionType", Config.DeviceConnectionType}});
}

std::string TEmulator::TImpl::HandleReadSerialNumber(TRequest&) {
  return Reply(0, "OK", {{"SerialNumber", Config.SerialNumber}});
}

// The value goes out under the same property name as in HandleReadSerialNumber; the operation
// tells the two apart.
std::string TEmulator::TImpl::HandleReadFnSerialNumber(TRequest&) {
  return Reply(0, "OK", {{"SerialNumber", Config.FnSerialNumber}});
}

std::string TEmulator::TImpl::HandleReadLicense(TRequest&) {
  return Reply(0, "OK",
               {{"License", Config.License}, {"LicenseSignature", Config.LicenseSignature}});
}

std::string TEmulator::TImpl::HandleRequestEcrStatus(TRequest&) {
  return Reply(0, "OK", {{"EcrMode", Config.EcrMode}, {"EcrAdvancedMode", Config.EcrAdvancedMode}});
}

std::string TEmulator::TImpl::HandleStartFirmwareUpdate(TRequest& Request) {
  // Brought up to date first, so that an update whose time has run out no longer counts as
  // running.
  EvaluateFirmware(Request.Now);
  const std::string file = MirrorText(Request.Mirror, "FirmwareFileName");
  std::error_code ec;
  if (file.empty()) return Reply(kFirmwareFileMissing, "Firmware file name is empty");
  // The file name is UTF-8, and the u8string makes the path read it so whatever the platform's
  // narrow encoding. With ec a failed lookup counts as not found instead of throwing. The file is
  // checked before the busy state, so a missing file is reported even during an update.
  if (!std::filesystem::is_regular_file(
          std::filesystem::path(std::u8string(file.begin(), file.end())), ec))
    return Reply(kFirmwareFileMissing, "Firmware file not found: " + file);
  if (Firmware.Started && !Firmware.Terminal)
    return Reply(kFirmwareBusy, "Firmware update is already running");
  if (Config.Firmware.StartResult != 0)
    return Reply(Config.Firmware.StartResult, Config.Firmware.StartDescription);
  // The fresh state also clears CancelAt, so a cancel of the previous update cannot end this one.
  Firmware = TFirmwareState{};
  Firmware.Started = true;
  Firmware.Terminal = false;
  Firmware.Status = 1;
  Firmware.Text = "Firmware update in progress";
  Firmware.StartedAt = Request.Now;
  Firmware.Script = Config.Firmware;
  return Reply(0, "OK");
}

std::string TEmulator::TImpl::HandleCancelFirmwareUpdate(TRequest& Request) {
  EvaluateFirmware(Request.Now);
  if (!Firmware.Started || Firmware.Terminal)
    return Reply(kNoFirmwareUpdate, "No firmware update in progress");
  // Only the first cancel sets the time, so repeating it does not postpone the end. The status
  // stays 1 until EvaluateFirmware finds the cancel delay over.
  if (!Firmware.CancelAt) Firmware.CancelAt = Request.Now;
  return Reply(0, "OK");
}

std::string TEmulator::TImpl::HandleFirmwareStatus(TRequest& Request) {
  // Once an update has ended, its final status and text are reported until the next one starts.
  EvaluateFirmware(Request.Now);
  return Reply(
      0, "OK",
      {{"FirmwareUpdateStatus", Firmware.Status}, {"FirmwareUpdateStatusText", Firmware.Text}});
}

// Entries that lack "connection_params" are wrapped in it, so clients see one shape. The list
// travels as JSON text inside a string property and has to be parsed a second time.
std::string TEmulator::TImpl::HandleDiscoverDevices(TRequest&) {
  TJson devices = TJson::array();
  for (const auto& d : Config.DiscoveryDevices)
    devices.push_back(d.contains("connection_params") ? d : TJson{{"connection_params", d}});
  TJson result = {{"devices", devices}};
  return Reply(0, "OK", {{"JsonOutput", result.dump()}});
}

// The state is shared because the thread started by Start holds a reference as well. Nothing
// listens until then.
TEmulator::TEmulator(TDeviceConfig Config) : Impl(std::make_shared<TImpl>(std::move(Config))) {}

TEmulator::~TEmulator() {
  Stop();
}

void TEmulator::Start(std::uint16_t Port, const std::string& Address) {
  if (Impl->Thread.joinable()) throw std::runtime_error("Emulator already started");
  boost::system::error_code ec;
  const asio::ip::address address = asio::ip::make_address(Address, ec);
  if (ec || !address.is_loopback())
    throw std::runtime_error("Emulator listens on loopback addresses only, not " + Address);
  tcp::endpoint ep(address, Port);
  // Each step runs only if those before it succeeded, so ec keeps the first error. On failure the
  // acceptor is closed again, which lets Start be retried with another port.
  Impl->Acceptor.open(ep.protocol(), ec);
  if (!ec) Impl->Acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) Impl->Acceptor.bind(ep, ec);
  if (!ec) Impl->Acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code e;
    Impl->Acceptor.close(e);
    throw std::runtime_error("Emulator cannot listen on " + Address + " port " +
                             std::to_string(Port) + ": " + ec.message());
  }
  // Set before the thread exists, so the thread and Port() read a settled value. With Port 0 this
  // is the port the system chose.
  Impl->ListenPort = Impl->Acceptor.local_endpoint().port();
  // Must come before the thread starts: with no work queued, run() would return at once and
  // nothing would be served.
  Impl->Accept();
  Impl->Thread = std::thread([impl = Impl] { impl->Io.run(); });
}

// Does nothing before Start or on a second call, so the destructor can follow an explicit Stop.
// Closing is posted because the sockets belong to the emulator thread. The raw pointer is enough,
// as the join waits for that work. It must not be called from the emulator thread, which cannot
// join itself.
void TEmulator::Stop() {
  if (!Impl->Thread.joinable()) return;
  asio::post(Impl->Io, [impl = Impl.get()] {
    boost::system::error_code ec;
    impl->Acceptor.close(ec);
    impl->CloseAll();
    impl->Io.stop();
  });
  Impl->Thread.join();
  Impl->Sessions.clear();
}

std::uint16_t TEmulator::Port() const {
  return Impl->ListenPort;
}

void TEmulator::DropNow() {
  if (!Impl->Thread.joinable()) return;  // nothing is open
  // Returns once the links are closed: a connection made afterwards is a new one
  // and stays open, also when the emulator thread is slow to get to the close.
  auto closed = std::make_shared<std::promise<void>>();
  std::future<void> done = closed->get_future();
  // The closure shares ownership of the promise, so set_value still has a live object when the
  // wait below has already timed out.
  asio::post(Impl->Io, [impl = Impl.get(), closed] {
    impl->CloseAll();
    closed->set_value();
  });
  // Bounded, so that a stuck emulator thread fails the caller's checks instead of hanging it.
  done.wait_for(std::chrono::seconds(30));
}

void TEmulator::DropAfter(int Operations) {
  vessor::TMutexLock lock(Impl->Mutex);
  // 0 drops at the very next operation; any negative number turns dropping off.
  Impl->DropAfterOps = Operations < 0 ? -1 : Operations;
}

// Requests are still processed, counted and allowed to change state; only their replies are held
// back.
void TEmulator::Hang() {
  vessor::TMutexLock lock(Impl->Mutex);
  Impl->Hung = true;
}

void TEmulator::Release() {
  std::vector<std::pair<std::weak_ptr<TSession>, std::string>> held;
  {
    vessor::TMutexLock lock(Impl->Mutex);
    Impl->Hung = false;
    held.swap(Impl->Held);
  }
  // Writing is left to the emulator thread, outside the lock. Write is called directly, so a new
  // Hang cannot catch these replies again; a session that has gone leaves an empty pointer and its
  // reply is discarded.
  asio::post(Impl->Io, [held = std::move(held)] {
    for (const auto& [weak, reply] : held)
      if (auto s = weak.lock()) s->Write(reply);
  });
}

void TEmulator::Refuse(bool On) {
  vessor::TMutexLock lock(Impl->Mutex);
  Impl->Refusing = On;
}

void TEmulator::RepeatNextAnswer(int Copies) {
  vessor::TMutexLock lock(Impl->Mutex);
  // Copies come on top of the reply itself: 1 gives two equal lines. A second call before the next
  // reply replaces the number instead of adding to it.
  Impl->RepeatNext = Copies < 0 ? 0 : Copies;
}

void TEmulator::DelayNextAnswer(int DelayMs) {
  vessor::TMutexLock lock(Impl->Mutex);
  Impl->DelayNextMs = DelayMs < 0 ? 0 : DelayMs;
}

void TEmulator::AddAnswer(TScriptedAnswer Answer) {
  vessor::TMutexLock lock(Impl->Mutex);
  // Placed in front, so the latest answer added wins over earlier ones with a fitting prefix.
  Impl->ExtraAnswers.insert(Impl->ExtraAnswers.begin(), std::move(Answer));
}

void TEmulator::SetOperation(const std::string& Op, TOperationScript Script) {
  vessor::TMutexLock lock(Impl->Mutex);
  Impl->Config.Operations[Op] = std::move(Script);
}

void TEmulator::ClearOperation(const std::string& Op) {
  vessor::TMutexLock lock(Impl->Mutex);
  Impl->Config.Operations.erase(Op);
}

void TEmulator::SetFirmwareScript(TFirmwareScript Script) {
  vessor::TMutexLock lock(Impl->Mutex);
  // Read by the next start. For a running update the new duration counts from the old start time:
  // after 3 seconds, a duration of 2000 ends it at the next evaluation.
  Impl->Config.Firmware = Script;
  // A running update keeps its start time but follows the new cancel rule.
  if (Impl->Firmware.Started && !Impl->Firmware.Terminal) Impl->Firmware.Script = Script;
}

// Does nothing unless an update is running. The clock is not consulted, so an update whose time is
// up but has not been evaluated still takes the status given here.
void TEmulator::FinishFirmwareUpdate(std::int32_t Status, const std::string& Text) {
  vessor::TMutexLock lock(Impl->Mutex);
  if (!Impl->Firmware.Started || Impl->Firmware.Terminal) return;
  Impl->Firmware.Terminal = true;
  Impl->Firmware.Status = Status;
  Impl->Firmware.Text = Text;
}

std::int32_t TEmulator::EcrMode() const {
  vessor::TMutexLock lock(Impl->Mutex);
  return Impl->Config.EcrMode;
}

void TEmulator::SetEcrMode(std::int32_t Mode) {
  vessor::TMutexLock lock(Impl->Mutex);
  Impl->Config.EcrMode = Mode;
}

std::int32_t TEmulator::FirmwareStatus() const {
  vessor::TMutexLock lock(Impl->Mutex);
  // Advances the state just as a client's status request would, so a test sees an end that no
  // client has asked about yet.
  Impl->EvaluateFirmware(TSteady::now());
  return Impl->Firmware.Status;
}

// Stays true after the cancelled update has ended, until another one starts.
bool TEmulator::FirmwareCancelRequested() const {
  vessor::TMutexLock lock(Impl->Mutex);
  return Impl->Firmware.CancelAt.has_value();
}

std::uint64_t TEmulator::OperationCount() const {
  vessor::TMutexLock lock(Impl->Mutex);
  return Impl->Operations;
}

std::uint64_t TEmulator::ConnectionCount() const {
  vessor::TMutexLock lock(Impl->Mutex);
  return Impl->Connections;
}

std::vector<std::string> TEmulator::OperationLog() const {
  vessor::TMutexLock lock(Impl->Mutex);
  // A copy taken under the lock, oldest first. It stops growing at kMaxLoggedOperations while
  // OperationCount goes on.
  return std::vector<std::string>(Impl->Log.begin(), Impl->Log.end());
}

TJson TEmulator::LastProperty(const std::string& Name) const {
  vessor::TMutexLock lock(Impl->Mutex);
  auto it = Impl->LastProps.find(Name);
  // A null result means the property was never sent or was last sent as null.
  return it == Impl->LastProps.end() ? TJson() : it->second;
}

// ---- the plain client ----

struct TEmulatorClient::TImpl {
  asio::io_context Io{1};
  tcp::socket Socket{Io};
  asio::streambuf Buffer;

  // Runs the client's context on the calling thread until the pending operation completes or time
  // runs out. restart() is needed because an earlier run leaves the context stopped. False means a
  // timeout, and the socket is then closed.
  bool RunUntil(bool& Done, int TimeoutMs) {
    Io.restart();
    Io.run_for(std::chrono::milliseconds(TimeoutMs));
    if (Done) return true;
    boost::system::error_code ec;
    Socket.close(ec);
    Io.restart();
    // Closing aborts the operation, but its handler still refers to the caller's local variables,
    // so it has to run before this returns.
    Io.run();
    return false;
  }
};

TEmulatorClient::TEmulatorClient() : Impl(std::make_unique<TImpl>()) {}
TEmulatorClient::~TEmulatorClient() {
  Close();
}

void TEmulatorClient::Connect(std::uint16_t Port, int TimeoutMs) {
  // Ends any earlier connection first, so one client object can reconnect.
  Close();
  bool done = false;
  boost::system::error_code result;
  Impl->Socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), Port),
                             [&](const boost::system::error_code& ec) {
                               done = true;
                               result = ec;
                             });
  if (!Impl->RunUntil(done, TimeoutMs) || result) {
    Close();
    throw std::runtime_error("Cannot connect to the emulator on port " + std::to_string(Port));
  }
  boost::system::error_code ec;
  Impl->Socket.set_option(tcp::no_delay(true), ec);
}

// Line must hold no line end, or the emulator would see two requests. The write blocks without a
// limit of its own; TimeoutMs covers only the wait for the answer.
std::string TEmulatorClient::CallLine(const std::string& Line, int TimeoutMs) {
  boost::system::error_code ec;
  std::string out = Line + "\n";
  asio::write(Impl->Socket, asio::buffer(out), ec);
  if (ec) throw std::runtime_error("Emulator link lost: " + ec.message());
  bool done = false;
  boost::system::error_code result;
  std::size_t length = 0;
  asio::async_read_until(Impl->Socket, Impl->Buffer, '\n',
                         [&](const boost::system::error_code& e, std::size_t n) {
                           done = true;
                           result = e;
                           length = n;
                         });
  if (!Impl->RunUntil(done, TimeoutMs)) throw std::runtime_error("Emulator did not answer in time");
  if (result) {
    Close();
    throw std::runtime_error("Emulator link lost: " + result.message());
  }
  auto data = Impl->Buffer.data();
  std::string reply(asio::buffers_begin(data), asio::buffers_begin(data) + length - 1);
  // Only the returned line is taken. A repeated reply stays in Buffer, and the next call returns
  // it before the answer to its own request.
  Impl->Buffer.consume(length);
  return reply;
}

// Dumping without indentation keeps the request on one line. Props has to be an object for the
// emulator to apply it.
TJson TEmulatorClient::Call(const std::string& Op, const TJson& Props, int TimeoutMs) {
  TJson req = {{"op", Op}, {"props", Props}};
  return TJson::parse(CallLine(req.dump(), TimeoutMs));
}

bool TEmulatorClient::IsOpen() const {
  return Impl->Socket.is_open();
}

void TEmulatorClient::Close() {
  boost::system::error_code ec;
  if (Impl->Socket.is_open()) {
    Impl->Socket.shutdown(tcp::socket::shutdown_both, ec);
    Impl->Socket.close(ec);
  }
  // Bytes left from this link must not be taken for an answer on the next one.
  Impl->Buffer.consume(Impl->Buffer.size());
}

}  // namespace kktemu
