/*
 * Drives a device through a late-bound driver object whose members are written, called and read by
 * name. Connect writes the settings and opens the link, SendCommand passes a frame through
 * ExchangeRaw with subscribers told before and after, and the status methods read the driver's
 * members after each request. The operations share the Connected flag and the last result code and
 * text, so their order matters. Subscribers reach the same driver object through the native
 * services, which check the calling context each time. An object is created and destroyed on one
 * thread, to which its COM apartment belongs.
 */
#include "server/runtime/kkt_driver.h"

#include <chrono>
#include <cstdio>
#include <limits>
#include <random>
#include <stdexcept>

#include "server/foundation/clock.h"
#include "server/foundation/errors.h"
#include "server/foundation/logger.h"
#include "server/platform/clock.h"
#include "server/platform/mutex.h"
#include "server/platform/thread.h"
#include "server/runtime/kkt_driver_command_subscribers.h"

namespace vessor {

using platform::DriverValueToDate;
using platform::DriverValueToInt32;
using platform::DriverValueToText;

namespace {

// What new drivers are made with; a function's static, so that it is there for
// callers during static initialisation.
struct TDriverDefaults {
  TMutex Mutex;
  TKktDriverSettings Settings GUARDED_BY(Mutex);
  // Empty until SetKktDriverClass sets it or the first CreateKktDriver fills in the plain
  // TKktDriver maker.
  TKktDriverClass Class GUARDED_BY(Mutex);
};

TDriverDefaults& DriverDefaults() {
  // The language builds a local static once, even when several threads make the first call
  // together.
  static TDriverDefaults d;
  return d;
}

int RandomBetween(int Low, int High) {
  // The engine keeps state between calls and is not made for sharing; one per thread needs no
  // lock. Both bounds can be drawn.
  static thread_local std::mt19937 engine{std::random_device{}()};
  return std::uniform_int_distribution<int>(Low, High)(engine);
}

}  // namespace

void SetDefaultKktDriverSettings(const TKktDriverSettings& Settings) {
  TDriverDefaults& d = DriverDefaults();
  TMutexLock lock(d.Mutex);
  d.Settings = Settings;
}

// Returns a copy taken under the lock, so a later change of the defaults does not reach the
// caller's settings.
TKktDriverSettings DefaultKktDriverSettings() {
  TDriverDefaults& d = DriverDefaults();
  TMutexLock lock(d.Mutex);
  return d.Settings;
}

// Affects drivers made from now on. An empty Class brings the plain TKktDriver back at the next
// creation.
void SetKktDriverClass(TKktDriverClass Class) {
  TDriverDefaults& d = DriverDefaults();
  TMutexLock lock(d.Mutex);
  d.Class = std::move(Class);
}

std::unique_ptr<TKktDriver> CreateKktDriver(const TKktDriverSettings& Settings) {
  TKktDriverClass make;
  {
    TDriverDefaults& d = DriverDefaults();
    TMutexLock lock(d.Mutex);
    if (!d.Class) {
      d.Class = [](const TKktDriverSettings& S) { return std::make_unique<TKktDriver>(S); };
    }
    // Copied out so that the maker runs after the lock is released: creating a driver can take
    // long, and the maker may itself ask for the defaults.
    make = d.Class;
  }
  return make(Settings);
}

std::unique_ptr<TKktDriver> CreateKktDriver() {
  // Takes the lock twice, once for the settings and once for the class, so a change made by
  // another thread in between can pair old settings with a new class.
  return CreateKktDriver(DefaultKktDriverSettings());
}

// ---- clock, formats ----

namespace {

// The members an exchange reads and writes, made once: a member name is a text.
const std::string kExchangeModeMember = "ExchangeMode";
const std::string kTransferHexMember = "TransferHex";
const std::string kExchangeMethod = "Exchange";
const std::string kResultDescriptionMember = "ResultDescription";

}  // namespace

// The steady clock does not jump when the system time is set. Its values have no calendar meaning;
// only differences count.
std::int64_t MonotonicMicroseconds() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Start must come from the same clock as Now. A clock that stands still or runs backwards gives 0,
// never a negative time.
std::int64_t ElapsedMicroseconds(std::int64_t Start, const TMicrosecondClock& Now) {
  const std::int64_t now = Now ? Now() : MonotonicMicroseconds();
  return Start < now ? now - Start : 0;
}

// Any measured time counts as at least 1 ms: 0 us gives 0, 1 us gives 1, 1000 us gives 1 and 1001
// us gives 2.
std::int64_t ElapsedMillisecondsRoundedUp(std::int64_t Start, const TMicrosecondClock& Now) {
  const std::int64_t us = ElapsedMicroseconds(Start, Now);
  return us == 0 ? 0 : (us + 999) / 1000;
}

// Every metric member with a filler value, so a device whose metrics were not read still has the
// full set of members.
TJson EmptyKktMetricsJson() {
  return TJson{{"kkt_serial_number", ""},
               {"firmware_version", ""},
               {"firmware_date", ""},
               {"kkt_connection_type", -1},
               {"fn_serial_number", ""},
               {"kkt_name", ""},
               {"mode", 0},
               {"advanced_mode", 0},
               {"license", ""},
               {"license_signature", ""}};
}

std::string BuildSearchResultJson(const std::vector<TConnectionParams>& List) {
  // Made an array at once, so an empty list is written as [] and not as null.
  TJson devices = TJson::array();
  for (const auto& p : List) {
    TJson d = TJson::object();
    d["connection_params"] = ConnectionParamsToJson(p);
    // Says outright that the device was not contacted: the false "success" is to be read together
    // with the false "performed".
    d["connection_check"] =
        TJson{{"performed", false}, {"success", false}, {"error_code", 0}, {"error_message", ""}};
    d["metrics"] = EmptyKktMetricsJson();
    devices.push_back(std::move(d));
  }
  TJson root = TJson::object();
  root["devices"] = std::move(devices);
  return DumpJson(root);
}

// Accepts surrounding blanks and either letter case: " com12 " gives 12 and "COM007" gives 7.
// "COM", "COM1x" and "COM-1" throw.
std::int32_t ParseComPortNumber(const std::string& ComPort) {
  const std::string name = TrimText(ComPort);
  const auto malformed = [&ComPort] {
    return std::runtime_error("Invalid COM port name \"" + QuoteClientText(ComPort) +
                              "\": expected COM followed by the port number");
  };
  // Four characters are the prefix and at least one digit; without the length check "COM" would
  // pass with the value 0.
  if (name.size() < 4 || AsciiUpper(name.substr(0, 3)) != "COM") throw malformed();
  std::int64_t value = 0;
  for (std::size_t i = 3; i < name.size(); ++i) {
    const char c = name[i];
    if (c < '0' || c > '9') throw malformed();
    value = value * 10 + (c - '0');
    // Checked after each digit, so the value before the next multiplication fits 32 bits and the
    // 64-bit sum cannot overflow, however long the name is. "COM2147483648" is the first number
    // refused.
    if (value > std::numeric_limits<std::int32_t>::max()) throw malformed();
  }
  return static_cast<std::int32_t>(value);
}

// Leaves the time out at exact midnight: 5 March 2024 gives "05.03.2024", and at 14:07:09
// "05.03.2024 14:07:09". Half a second past midnight still prints "00:00:00", because milliseconds
// count in the test but are not shown.
std::string FormatShortDateLongTime(TDateTime Value) {
  const platform::TLocalTime t = DecodeDateTime(Value);
  char buf[64];
  if (t.Hour == 0 && t.Minute == 0 && t.Second == 0 && t.Millisecond == 0) {
    std::snprintf(buf, sizeof(buf), "%02d.%02d.%04d", t.Day, t.Month, t.Year);
  } else {
    std::snprintf(buf, sizeof(buf), "%02d.%02d.%04d %02d:%02d:%02d", t.Day, t.Month, t.Year, t.Hour,
                  t.Minute, t.Second);
  }
  return buf;
}

// ---- the wrapper ----

TKktDriver::TKktDriver(const TKktDriverSettings& S) : Settings(S) {
  // The destructor compares against this id before it leaves the apartment.
  OwnerThreadId = platform::CurrentThreadId();
  // Has to come before the driver object is created, since a COM object needs an initialised
  // apartment on its thread.
  platform::InitializeDriverApartment();
  ComInitialized = true;
  try {
    Driver = Settings.ObjectFactory
                 ? Settings.ObjectFactory()
                 : platform::CreateKktDriverObject(Settings.DriverClass, &LogWarn);
    if (!Driver) throw std::runtime_error("KKT driver object was not created");
    // The driver's own log stays off until a Connect names a file for it.
    Driver->Put("DriverLogFileName", std::string());
    Driver->Put("DriverLogEnabled", false);
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the clean-up is done
    // here, with the driver object released before its apartment.
    Driver.reset();
    platform::UninitializeDriverApartment();
    ComInitialized = false;
    throw;
  }
}

// Releases in dependency order: native services, link, driver object, apartment. Each step has its
// own try, because an exception leaving a destructor ends the process and one failed step must not
// skip the next.
TKktDriver::~TKktDriver() {
  try {
    // The services are shared and a holder may outlive this driver, so they are detached from
    // their owner before this reference is dropped.
    if (auto* own = dynamic_cast<TKktDriverNativeServices*>(NativeServices.get()))
      own->DetachOwner();
    NativeServices.reset();
  } catch (const std::exception& e) {
    LogError(std::string("kkt_driver.destroy.native_services_release_failed: error=") + e.what());
  }
  try {
    // Named with its class: a destructor no longer reaches a derived class's override, and the
    // qualified call makes that plain.
    if (Connected) TKktDriver::Disconnect();
  } catch (const std::exception& e) {
    LogError(std::string("kkt_driver.destroy.disconnect_failed: error=") + e.what());
  }
  const std::uint64_t current = platform::CurrentThreadId();
  try {
    // Must happen while the apartment still exists.
    Driver.reset();
  } catch (const std::exception& e) {
    LogError("kkt_driver.destroy.com_release_failed: create_tid=" + std::to_string(OwnerThreadId) +
             ", current_tid=" + std::to_string(current) + ", error=" + e.what());
  }
  if (ComInitialized) {
    // COM counts initialisations per thread, so leaving the apartment on another thread would
    // upset that thread's count. That case is only logged.
    if (current == OwnerThreadId) {
      try {
        platform::UninitializeDriverApartment();
      } catch (const std::exception& e) {
        LogError("kkt_driver.destroy.co_uninitialize_failed: tid=" + std::to_string(current) +
                 ", error=" + e.what());
      }
      ComInitialized = false;
    } else {
      LogError("kkt_driver.destroy.wrong_com_thread: create_tid=" + std::to_string(OwnerThreadId) +
               ", current_tid=" + std::to_string(current));
    }
  }
}

std::int64_t TKktDriver::NowMicroseconds() const {
  return Settings.MicrosecondClock ? Settings.MicrosecondClock() : MonotonicMicroseconds();
}

std::string TKktDriver::DriverText(const char* Member) {
  return DriverValueToText(Driver->Get(Member));
}

// Overload for the member names held as texts, which each exchange reuses.
std::string TKktDriver::DriverText(const std::string& Member) {
  return DriverValueToText(Driver->Get(Member));
}

// Fails in two ways: a nonzero driver result is returned with its text kept, while an exception
// becomes a std::runtime_error naming the stage, as in "Connect failed at native_connect: ...".
// Both leave Connected false.
std::int32_t TKktDriver::Connect(const TConnectionParams& P, bool PiotFlag,
                                 const std::string& DriverLogFileName) {
  std::string stage = "init";
  try {
    // Stored before anything can fail, so GetStatus shows the parameters of the latest attempt,
    // even a failed one.
    Params = P;
    if (!Driver) throw std::runtime_error("Driver is not created");
    if (!TrimText(DriverLogFileName).empty()) {
      Driver->Put("DriverLogFileName", DriverLogFileName);
      Driver->Put("DriverLogEnabled", true);
    } else {
      // Written in the off case too, because the driver object lives on between connects and would
      // keep the former file.
      Driver->Put("DriverLogFileName", std::string());
      Driver->Put("DriverLogEnabled", false);
    }

    stage = "configure_windows_driver";
    const bool isCom = P.ConnectionType == "com_port";
    // Only "com_port" gives 0; any other type gives 6, though the address and port below are
    // written for "tcp" alone.
    Driver->Put("ConnectionType", std::int32_t{isCom ? 0 : 6});
    Driver->Put("UsePelliton", P.UsePelliton);
    // An unused URL is overwritten with an empty text, so none is left from an earlier connect.
    Driver->Put("PellitonUrl", P.UsePelliton ? P.PellitonUrl : std::string());
    Driver->Put("PiotEnabled", PiotFlag);
    Driver->Put("PiotDisabled", !PiotFlag);
    Driver->Put("ConnectOption", true);
    Driver->Put("ProtocolType", P.ProtocolType.GetValueOrDefault(0));
    Driver->Put("TimeoutMs", P.ConnectionTimeoutMs);
    Driver->Put("ConnectTimeoutMs", P.ConnectionTimeoutMs);
    // The driver takes a number here: 1 only when the option is present and true, 0 when it is
    // absent or false.
    Driver->Put("PlainTransfer",
                std::int32_t{P.PlainTransfer.HasValue && P.PlainTransfer.Value ? 1 : 0});
    if (isCom) {
      // A missing port name becomes "COM1" and so number 1. A malformed one throws here and is
      // reported under the stage "configure_windows_driver".
      Driver->Put("ComNumber", ParseComPortNumber(P.ComPort.GetValueOrDefault("COM1")));
      Driver->Put("ComPortOption", std::int32_t{6});
    } else if (P.ConnectionType == "tcp") {
      Driver->Put("IpAddress", P.IpAddress.GetValueOrDefault(kDefaultTcpAddress));
      Driver->Put("TcpPort", P.TcpPort.GetValueOrDefault(kDefaultTcpPort));
    }

    stage = "native_connect";
    const std::int32_t rc = Driver->Call("Connect");

    stage = "read_connect_result";
    LastResultCode = rc;
    LastResultDescription =
        "Connection result: " + std::to_string(rc) + " (" + DriverText("ResultDescription") + ")";
    if (rc != 0) {
      Connected = false;
      return rc;
    }
    Connected = true;
    LastResultCode = 0;
    LastResultDescription = "Connected";
    return 0;
  } catch (const std::exception& e) {
    Connected = false;
    LastResultCode = -1;
    LastResultDescription = "Connect failed at " + stage + ": " + e.what();
    throw std::runtime_error(LastResultDescription);
  }
}

std::int32_t TKktDriver::Disconnect() {
  // The driver's result is dropped: the outcome is "disconnected" either way. Without a driver or
  // a link there is nothing to call, so a repeated Disconnect also returns 0.
  if (Driver && Connected) (void)Driver->Call("Disconnect");
  Connected = false;
  LastResultCode = 0;
  LastResultDescription = "Disconnected";
  return 0;
}

std::int32_t TKktDriver::ExchangeRaw(const TBytes& Request, TBytes& Response,
                                     std::int32_t /*TimeoutMs: the device time-outs are
                                                    those written by Connect*/) {
  // Emptied before any step that can throw, so a failed exchange never leaves the former answer in
  // Response.
  Response.clear();
  LastElapsedMs = 0;
  if (!Driver) throw std::runtime_error("Driver is not created");
  // Written for each exchange, because a subscriber can change the mode through the native
  // services.
  Driver->Put(kExchangeModeMember, std::int32_t{1});
  Driver->Put(kTransferHexMember, BytesToHexText(Request));
  const std::int64_t start = NowMicroseconds();
  const TMicrosecondClock clock = [this] { return NowMicroseconds(); };
  std::int32_t rc = 0;
  try {
    rc = Driver->Call(kExchangeMethod);
  } catch (...) {
    // The time of a call that throws is recorded as well, so a caller can see how long the failed
    // attempt took.
    LastElapsedMs = ElapsedMillisecondsRoundedUp(start, clock);
    throw;
  }
  LastElapsedMs = ElapsedMillisecondsRoundedUp(start, clock);
  LastResultCode = rc;
  LastResultDescription = DriverText(kResultDescriptionMember);
  // TransferHex carried the request out, so after a negative result it is not read as an answer. A
  // positive code such as 3 is the device's own error and its answer is still decoded.
  if (rc < 0) return rc;
  HexTextToBytesInto(DriverText(kTransferHexMember), Response);
  return rc;
}

std::int32_t TKktDriver::SendCommand(const TBytes& Request, TBytes& Response,
                                     std::int32_t TimeoutMs) {
  // Without a link the caller gets the same -1 as for a lost one, and no subscriber is told.
  if (!Connected) {
    LastResultCode = -1;
    LastResultDescription = "\"Connect\" should be called before sending commands";
    LastElapsedMs = 0;
    Response.clear();
    return -1;
  }
  // A command sent from inside a subscriber's callback goes straight to the exchange; notifying
  // again would let subscribers call each other without end.
  if (GetCommandSubscriberCount() <= 0 || InCommandSubscriberCallback()) {
    // The exchange clears Response first: a request held in it is copied before.
    if (&Request != &Response) return ExchangeRaw(Request, Response, TimeoutMs);
    const TBytes request = Request;
    return ExchangeRaw(request, Response, TimeoutMs);
  }
  // Copied because Request and Response may be the same object, and Response is overwritten before
  // the context is last used.
  const TBytes request = Request;

  // Covers both notifications and the exchange between them: nested sends take the short path
  // above, and the native services accept calls.
  TCommandSubscriberCallbackScope scope;
  TKktDriverCommandContext context(this, request, TimeoutMs, GetNativeServices());
  NotifyCommandSubscribersBeforeSend(context);
  TBytes local;
  // Sends the context's request, not the caller's, so a change made by a subscriber before the
  // send reaches the device.
  const std::int32_t rc = ExchangeRaw(context.Request, local, TimeoutMs);
  // Set before the subscribers run, so the caller already has the device's answer if a
  // notification throws.
  Response = local;
  // Subscribers may send commands of their own after this one, which overwrite the last result;
  // the values are kept here and put back below.
  const std::int32_t keptCode = LastResultCode;
  const std::string keptDescription = LastResultDescription;
  const std::int64_t keptElapsed = LastElapsedMs;
  context.ResultCode = keptCode;
  context.ResultDescription = keptDescription;
  context.SetResponse(local);
  NotifyCommandSubscribersAfterSend(context);
  // A subscriber may replace the answer's bytes, but the result code, text and time stay those of
  // the device's exchange.
  Response = context.Response;
  LastResultCode = keptCode;
  LastResultDescription = keptDescription;
  LastElapsedMs = keptElapsed;
  return rc;
}

std::int32_t TKktDriver::CheckConnection() {
  if (!Connected) {
    LastResultCode = -1;
    LastResultDescription = "No connection with KKT";
    return -1;
  }
  if (!Driver) {
    LastResultCode = -1;
    LastResultDescription = "Driver is not created";
    Connected = false;
    return -1;
  }
  Driver->Put(kAccessCodeMember, Settings.AccessCode);
  const std::int32_t rc = Driver->Call("RequestStatus");
  LastResultCode = rc;
  LastResultDescription = DriverText("ResultDescription");
  // Only -1 means the link is gone; with a device error such as 3 the device did answer and stays
  // connected.
  Connected = rc != -1;
  return rc;
}

// Reads in steps and stops at the first that fails. Members read so far keep their values, the
// later ones stay as InitKKTMetrics left them, and the failed step's code and text go into M.
void TKktDriver::ReadMetrics(TKKTMetrics& M) {
  InitKKTMetrics(M);
  M.LastResultCode = LastResultCode;
  M.LastResultDescription = LastResultDescription;
  M.LastCommandTime = SystemClock().Now();
  if (!Driver) return;
  Driver->Put(kAccessCodeMember, Settings.AccessCode);
  const auto step = [&](const char* Method) {
    const std::int32_t rc = Driver->Call(Method);
    // Each step replaces the driver's last code, so after a failure it names the step that stopped
    // the read.
    LastResultCode = rc;
    if (rc == 0) return true;
    M.LastResultCode = rc;
    M.LastResultDescription = DriverText("ResultDescription");
    return false;
  };
  if (!step("RequestDeviceInfo")) return;
  if (!step("RequestStatus")) return;
  // Joins the version text and the build number: "3.0" with build 1234 gives "3.0.1234".
  M.FirmwareVersion = DriverText("FirmwareVersion") + "." +
                      std::to_string(DriverValueToInt32(Driver->Get("FirmwareBuild")));
  M.FirmwareDate = FormatShortDateLongTime(DriverValueToDate(Driver->Get("FirmwareDate")).Value);
  M.KktName = DriverText("DeviceName");
  M.Mode = DriverValueToInt32(Driver->Get("EcrMode"));
  M.AdvancedMode = DriverValueToInt32(Driver->Get("EcrAdvancedMode"));
  M.KktConnectionType = DriverValueToInt32(Driver->Get("DeviceConnectionType"));
  if (!step("ReadSerialNumber")) return;
  // Both serial-number requests answer in the same SerialNumber member, so this value has to be
  // taken before ReadFnSerialNumber is called.
  M.KktSerialNumber = DriverText("SerialNumber");
  if (!step("ReadFnSerialNumber")) return;
  M.FnSerialNumber = DriverText("SerialNumber");
  if (!step("ReadLicense")) return;
  M.License = DriverText("License");
  M.LicenseSignature = DriverText("LicenseSignature");
  // A complete read is a good read, whatever the operation before it returned.
  M.LastResultCode = 0;
  M.LastResultDescription = "OK";
}

void TKktDriver::GetStatus(TKKTStatus& Status) {
  InitKKTStatus(Status);
  // Taken from the flag as it stands; reading the metrics below does not change it.
  Status.Connected = Connected;
  Status.ConnectionParams = Params;
  ReadMetrics(Status.Metrics);
  if (Status.Metrics.LastResultCode == 0) {
    // One reading of the clock serves both times, so the last success and the last attempt are
    // equal.
    const TDateTime now = SystemClock().Now();
    Status.MetricsStatus.HasMetrics = true;
    Status.MetricsStatus.Source = "current";
    Status.MetricsStatus.LastSuccessAt = now;
    Status.MetricsStatus.LastAttemptAt = now;
    Status.MetricsStatus.LastAttemptSuccess = true;
  }
  // Copied after ReadMetrics, whose steps change the last result code.
  Status.LastResultCode = LastResultCode;
  Status.LastResultDescription = LastResultDescription;
}

std::int32_t TKktDriver::DiscoverDevices(std::int32_t TimeoutMs, std::string& Json) {
  Json.clear();
  // A time below 1 ms, zero and negative included, is replaced by the default.
  if (TimeoutMs < 1) TimeoutMs = kDefaultDiscoveryTimeoutMs;
  const auto tryPut = [this](const char* Member, const platform::TKktDriverValue& Value) {
    try {
      if (Driver) Driver->Put(Member, Value);
    } catch (const std::exception&) {
      // Not every driver build has every discovery switch.
    }
  };
  tryPut("UseVessor", false);
  tryPut("PiotSuspended", true);
  tryPut("OFDExchangeSuspended", true);
  // The same time goes under three member names; tryPut passes over those the driver does not
  // have.
  tryPut("Timeout", TimeoutMs);
  tryPut("ConnectionTimeout", TimeoutMs);
  tryPut("SearchTimeout", TimeoutMs);
  std::int32_t rc = 0;
  try {
    // Thrown inside the try so that a missing driver takes the same fallback as a failing call.
    if (!Driver) throw std::runtime_error("Driver is not created");
    rc = Driver->Call("DiscoverDevices");
  } catch (const std::exception& e) {
    LogWarn(std::string("Native DiscoverDevices failed, fallback to SearchDevices: ") + e.what());
    std::vector<TConnectionParams> list;
    // Adds nothing to the list, so Json becomes a well-formed result with an empty "devices"
    // array.
    SearchDevices(list);
    Json = BuildSearchResultJson(list);
    // Report the driver's failure rather than a search that found nothing.
    LastResultCode = -1;
    LastResultDescription = e.what();
    return -1;
  }
  try {
    Json = DriverText("JsonOutput");
  } catch (const std::exception&) {
    // Output that cannot be read leaves Json empty, but the driver's result code is still
    // returned.
    Json.clear();
  }
  LastResultCode = rc;
  try {
    LastResultDescription = DriverText("ResultDescription");
  } catch (const std::exception&) {
    LastResultDescription = "DiscoverDevices result: " + std::to_string(rc);
  }
  return rc;
}

std::int32_t TKktDriver::SearchDevices(std::vector<TConnectionParams>& List) {
  // No search of its own: reporting example devices as found would mislead.
  LastResultCode = 0;
  LastResultDescription = "Search completed";
  // Counts what the caller's list already holds: the list is neither cleared nor filled, so an
  // empty one gives 0.
  return static_cast<std::int32_t>(List.size());
}

std::int32_t TKktDriver::UpdateFirmware(const std::string& FileName, std::int32_t UpdateType) {
  if (!Connected) {
    LastResultCode = -1;
    LastResultDescription = "No connection with KKT";
    return -1;
  }
  // The draw of 1000 to 2000 divided by 100 gives a pause of 10 to 20 ms, so the hundred steps
  // take about one to two seconds in all.
  const int delay = std::max(1, RandomBetween(1000, 2000) / 100);
  for (int step = 1; step <= 100; ++step) {
    Progress = step;
    platform::SleepMs(static_cast<std::uint32_t>(delay));
  }
  char buf[1024];
  // A long file name is cut to fit: snprintf writes at most 1023 characters and the end mark.
  std::snprintf(buf, sizeof(buf), "Firmware update stub completed: %s, type=%d", FileName.c_str(),
                UpdateType);
  LastResultCode = 0;
  LastResultDescription = buf;
  return 0;
}

std::int32_t TKktDriver::WriteTables(const std::string& /*FileName*/) {
  // The missing link is reported before the missing support, so -1 and kTableWriteNotSupported
  // tell the two refusals apart.
  if (!Connected) {
    LastResultCode = -1;
    LastResultDescription = "No connection with KKT";
    return -1;
  }
  LastResultCode = kTableWriteNotSupported;
  LastResultDescription = "Table write is not supported by this driver binding";
  return kTableWriteNotSupported;
}

// Made at first use and then shared by every command context. The object holds a plain pointer
// back to this driver, which is why the destructor detaches it.
std::shared_ptr<IKktDriverNativeServices> TKktDriver::GetNativeServices() {
  if (!NativeServices) NativeServices = std::make_shared<TKktDriverNativeServices>(this);
  return NativeServices;
}

// ---- native services ----

platform::IKktDriverObject& TKktDriverNativeServices::Checked() {
  // Every access to the driver object passes this gate. The context is tested before the owner, so
  // a call from outside a callback or trusted operation is refused whatever state the driver is
  // in.
  if (!InCommandSubscriberCallback() && !InTrustedNativeOperation())
    throw std::runtime_error(
        "Direct KKT native services access is allowed only inside command subscriber callback "
        "or trusted runtime native operation");
  if (Owner == nullptr) throw std::runtime_error("KKT native services owner is not available");
  if (Owner->DriverObject() == nullptr)
    throw std::runtime_error("Windows KKT native driver is not initialized");
  return *Owner->DriverObject();
}

std::int32_t TKktDriverNativeServices::GetInt(const char* Member) {
  return DriverValueToInt32(Checked().Get(Member));
}
std::string TKktDriverNativeServices::GetText(const char* Member) {
  return DriverValueToText(Checked().Get(Member));
}
bool TKktDriverNativeServices::GetBool(const char* Member) {
  return platform::DriverValueToBool(Checked().Get(Member));
}

bool TKktDriverNativeServices::GetDriverFlag() {
  return GetBool("DriverFlag");
}
void TKktDriverNativeServices::SetDriverFlag(bool V) {
  Checked().Put("DriverFlag", V);
}
std::int32_t TKktDriverNativeServices::GetResultCode() {
  return GetInt("ResultCode");
}
std::string TKktDriverNativeServices::GetResultDescription() {
  return GetText("ResultDescription");
}
std::string TKktDriverNativeServices::GetDriverText() {
  return GetText("DriverText");
}
std::int32_t TKktDriverNativeServices::GetEcrMode() {
  return GetInt("EcrMode");
}
std::int32_t TKktDriverNativeServices::GetConnectionType() {
  return GetInt("ConnectionType");
}
void TKktDriverNativeServices::SetConnectionType(std::int32_t V) {
  Checked().Put("ConnectionType", V);
}
std::string TKktDriverNativeServices::GetConnectionUri() {
  // Called for its checks alone. The URI is built from the parameters last given to Connect, so
  // settings changed through these services do not show in it.
  Checked();
  return ConnectionParamsToDriverUri(Owner->Params);
}
void TKktDriverNativeServices::SetConnectionUri(const std::string&) {
  // Checked first, so a call from a wrong context gets that refusal and not the one about support.
  Checked();
  throw std::runtime_error("ConnectionUri is not supported by Windows Mavrel native driver");
}
std::int32_t TKktDriverNativeServices::GetProtocolType() {
  return GetInt("ProtocolType");
}
void TKktDriverNativeServices::SetProtocolType(std::int32_t V) {
  Checked().Put("ProtocolType", V);
}
std::int32_t TKktDriverNativeServices::GetTimeoutMs() {
  return GetInt("TimeoutMs");
}
void TKktDriverNativeServices::SetTimeoutMs(std::int32_t V) {
  Checked().Put("TimeoutMs", V);
}
std::int32_t TKktDriverNativeServices::GetConnectTimeoutMs() {
  return GetInt("ConnectTimeoutMs");
}
void TKktDriverNativeServices::SetConnectTimeoutMs(std::int32_t V) {
  Checked().Put("ConnectTimeoutMs", V);
}
std::int32_t TKktDriverNativeServices::GetIntegerOptionA() {
  return GetInt("IntegerOptionA");
}
void TKktDriverNativeServices::SetIntegerOptionA(std::int32_t V) {
  Checked().Put("IntegerOptionA", V);
}
std::int32_t TKktDriverNativeServices::GetIntegerOptionB() {
  return GetInt("IntegerOptionB");
}
void TKktDriverNativeServices::SetIntegerOptionB(std::int32_t V) {
  Checked().Put("IntegerOptionB", V);
}
bool TKktDriverNativeServices::GetBooleanOption() {
  return GetBool("BooleanOption");
}
void TKktDriverNativeServices::SetBooleanOption(bool V) {
  Checked().Put("BooleanOption", V);
}
std::int32_t TKktDriverNativeServices::GetExchangeMode() {
  return GetInt("ExchangeMode");
}
void TKktDriverNativeServices::SetExchangeMode(std::int32_t V) {
  Checked().Put("ExchangeMode", V);
}
std::string TKktDriverNativeServices::GetResponseHex() {
  // One member serves both directions: it holds the request until Exchange runs and is read for
  // the answer afterwards.
  return GetText("TransferHex");
}
void TKktDriverNativeServices::SetRequestHex(const std::string& V) {
  Checked().Put("TransferHex", V);
}
std::int32_t TKktDriverNativeServices::Connect() {
  // Goes straight to the driver object, as the calls below do; the owner's Connected flag and last
  // result are not updated.
  return Checked().Call("Connect");
}
std::int32_t TKktDriverNativeServices::Disconnect() {
  return Checked().Call("Disconnect");
}
std::int32_t TKktDriverNativeServices::Exchange() {
  return Checked().Call("Exchange");
}
std::int32_t TKktDriverNativeServices::CallMethodA() {
  return Checked().Call("MethodA");
}
std::int32_t TKktDriverNativeServices::CallMethodB() {
  return Checked().Call("MethodB");
}
std::int32_t TKktDriverNativeServices::CallMethodC() {
  return Checked().Call("MethodC");
}
std::int32_t TKktDriverNativeServices::CallMethodD() {
  return Checked().Call("MethodD");
}
std::int32_t TKktDriverNativeServices::RequestEcrStatus() {
  return Checked().Call("RequestEcrStatus");
}
std::string TKktDriverNativeServices::GetFirmwareFileName() {
  return GetText("FirmwareFileName");
}
void TKktDriverNativeServices::SetFirmwareFileName(const std::string& V) {
  Checked().Put("FirmwareFileName", V);
}
std::int32_t TKktDriverNativeServices::GetFirmwareUpdateType() {
  return GetInt("FirmwareUpdateType");
}
void TKktDriverNativeServices::SetFirmwareUpdateType(std::int32_t V) {
  Checked().Put("FirmwareUpdateType", V);
}
std::int32_t TKktDriverNativeServices::GetFirmwareUpdateStatus() {
  return GetInt("FirmwareUpdateStatus");
}
std::string TKktDriverNativeServices::GetFirmwareUpdateStatusText() {
  return GetText("FirmwareUpdateStatusText");
}
std::int32_t TKktDriverNativeServices::StartFirmwareUpdate() {
  return Checked().Call("StartFirmwareUpdate");
}
std::int32_t TKktDriverNativeServices::CancelFirmwareUpdate() {
  return Checked().Call("CancelFirmwareUpdate");
}

// Sends a frame given as hexadecimal text in the same order as ExchangeRaw: mode, request, call,
// answer. It tells no subscribers and measures no time.
std::int32_t TKktDriverNativeServices::ExchangeHex(const std::string& RequestHex,
                                                   std::string& ResponseHex) {
  // Emptied before the checks, so a refused call leaves no old answer behind.
  ResponseHex.clear();
  Checked();
  SetExchangeMode(1);
  SetRequestHex(RequestHex);
  const std::int32_t rc = Exchange();
  // Read whatever the result was, so the caller has to look at rc before using the text.
  ResponseHex = GetResponseHex();
  return rc;
}

}  // namespace vessor
