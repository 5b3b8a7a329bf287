/*
 * Keeps one direct connection to a KKT device that several client sessions share, from creating
 * its driver host to disconnecting and freeing it. A request is checked against the client lock,
 * counted as a running operation, made to wait for the I/O lock, checked again, and then reaches
 * the driver through FHost; SendCommand takes this path through TCommandSite, which it hands to
 * RunKktCommandExchange. FIoLock admits one device conversation at a time, while FStateLock guards
 * the sessions, client lock, busy count, current task and last result. The state lock may be taken
 * while the I/O lock is held, never the other way round, or two threads could deadlock. For
 * retirement, MarkClosing turns away new client locks and closes the counted uses, and
 * WaitForUsers blocks until those already given out are returned.
 */
#include "server/runtime/kkt_bypass_connection.h"

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "server/foundation/errors.h"
#include "server/foundation/lock_guard.h"
#include "server/foundation/logger.h"
#include "server/foundation/path_utils.h"
#include "server/platform/clock.h"
#include "server/runtime/kkt_bypass_manager.h"
#include "server/runtime/kkt_driver_thread_host.h"
#include "server/runtime/kkt_traffic_log.h"
#include "server/text/text_utils.h"

namespace vessor {

namespace {

// How long WaitForUsers waits, in milliseconds, before its warning callback is due.
constexpr std::uint64_t kUseWaitWarnMs = 1000;

// The preferred separator is a wide character on Windows and a plain char on POSIX, so the cast
// lets one line serve both.
std::string PathDelimiter() {
  return std::string(1, static_cast<char>(std::filesystem::path::preferred_separator));
}

std::string Num(std::int64_t Value) {
  return std::to_string(Value);
}

}  // namespace

// Upper-casing comes before the prefix test, so " com3 " and "COM3" both give "3". A port without
// the prefix, such as a device path, keeps its whole upper-cased text and is only sanitised; an
// empty port passes the comparison without error.
std::string NormalizeComPortForFileName(const std::string& Port) {
  std::string p = UpperTrim(Port);
  if (p.compare(0, 3, "COM") == 0) p.erase(0, 3);
  return SanitizeFileNamePart(p);
}

// A file name is no place for the password of a URL: its user information is
// left out (masked, then sanitised away).
std::string BuildViaSuffix(const TConnectionParams& Params) {
  // Without a Pelliton the suffix is empty, so the name has no "_via_" part at all.
  if (!Params.UsePelliton) return std::string();
  return "_via_" + SanitizeFileNamePart(MaskSecretsForLog(Params.PellitonUrl));
}

// The name is built from the parameters alone, so equal parameters lead to the same log file. For
// example, type "Serial", port "COM3" and baud rate 115200 without a Pelliton give
// "bypass-com_3_115200.log".
std::string BuildBypassTrafficLogFileName(const TConnectionParams& Params) {
  const std::string type = LowerTrim(Params.ConnectionType);
  const std::string via = BuildViaSuffix(Params);
  // These spellings share one "bypass-com_" form, so a port keeps its log file whichever of them
  // the client used.
  if (type == "com" || type == "com_port" || type == "serial" || type == "btserial" ||
      type == "cdcacm") {
    return "bypass-com_" + NormalizeComPortForFileName(Params.ComPort.GetValueOrDefault("")) + "_" +
           Num(Params.Baudrate.GetValueOrDefault(kDefaultSerialBaudrate)) + via + ".log";
  }
  if (type == "tcp" || type == "ssl") {
    // The type stays in the name, which keeps a tcp and an ssl connection to the same endpoint in
    // separate files. A missing port is written as 0.
    return "bypass-" + SanitizeFileNamePart(type) + "_" +
           SanitizeFileNamePart(Params.IpAddress.GetValueOrDefault("")) + "_" +
           Num(Params.TcpPort.GetValueOrDefault(0)) + via + ".log";
  }
  // Other types have no known fields to pick from, so the whole driver URI names the file. It is
  // masked before it is sanitised, because masking has to see the URI while its punctuation is
  // still intact.
  return "bypass-" + SanitizeFileNamePart(type) + "_" +
         SanitizeFileNamePart(MaskSecretsForLog(ConnectionParamsToDriverUri(Params))) + via +
         ".log";
}

std::string ConnectionParamsLogText(const TConnectionParams& Params) {
  return EscapeLogText(DumpJson(ConnectionParamsToJson(Params)), 2048);  // masked before the cut
}

namespace {

// What names a direct connection in every status of it.
void InitBypassStatus(TKKTStatus& Status, const TConnectionParams& Params, bool Connected) {
  // The general initialisation must run first, since the lines below overwrite some of the fields
  // it sets.
  InitKKTStatus(Status);
  Status.Id.clear();
  Status.Name = kBypassKktName;
  Status.Connected = Connected;
  Status.ConnectionScope = "bypass";
  Status.RuntimeMode = "bypass_shared";
  Status.ConnectionParams = Params;
}

}  // namespace

// Builds a status from parameters alone, for when the connection has already been given up and
// must not be asked for its own state. Result code 0 marks the release as a success.
TKKTStatus MakeBypassReleasedStatus(const TConnectionParams& Params,
                                    const std::string& Description) {
  TKKTStatus status;
  InitBypassStatus(status, Params, false);
  status.LastResultCode = 0;
  status.LastResultDescription = Description;
  return status;
}

// Fixed-width fields make the text sort by time: 5 March 2024, 7:08:09 and 45 ms becomes
// "2024-03-05 07:08:09.045". That is 23 characters and a terminator, well within the buffer.
std::string FormatBypassLogDateTime(TDateTime Value) {
  const platform::TLocalTime t = DecodeDateTime(Value);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", t.Year, t.Month, t.Day,
                t.Hour, t.Minute, t.Second, t.Millisecond);
  return buf;
}

// ---- Construction and destruction -------------------------------------------------------

TKktBypassConnection::TKktBypassConnection(const std::string& Key, const TConnectionParams& Params,
                                           const std::string& OwnerSession,
                                           const std::string& ClientIp, const std::string& LogDir,
                                           bool TrafficLogEnabled, IClock* Clock,
                                           TKktBypassManager* Manager)
    : FKey(Key),
      FParams(Params),
      FOwnerSession(OwnerSession),
      FClock(Clock ? Clock : &SystemClock()),
      FManager(Manager),
      FLastClientIp(ClientIp) {
  // A blank session id is not attached, so the connection can start with an empty session table.
  if (!TrimText(OwnerSession).empty()) FSessions[OwnerSession] = ClientIp;
  FLastActivity = FClock->Now();
  FLastResultDescription = kBypassCreatedDescription;
  InitTaskStatus(FCurrentTask);
  // Trailing delimiters are stripped here because GetTrafficLogFilePath adds exactly one:
  // "/logs//" becomes "/logs". A bare "/" becomes empty, and the added delimiter then restores the
  // root.
  FLogDir = TrimText(LogDir);
  while (!FLogDir.empty() && IsPathDelimiter(FLogDir.back())) FLogDir.pop_back();
  FLogParams = DefaultLogParams();
  FLogParams.LogEnabled = TrafficLogEnabled;
  // Built once, since both lock guards pass it on at each acquisition. It must be set before the
  // first guard is made, which can happen as early as the Cleanup call below.
  FPerfDetailPrefix = "connection_key=" + MaskSecretsForLog(FKey) + ", context=";
  try {
    FHost = std::make_unique<TKktDriverThreadHost>("connection_key=" + MaskSecretsForLog(FKey) +
                                                   ", scope=bypass");
    // ShutdownDriver asks whether this step was reached, so a host without a driver is stopped
    // without a disconnect attempt.
    FHost->CreateDriver();
    if (TrafficLogEnabled) {
      FTrafficLogger = std::make_unique<TFileLogger>(GetTrafficLogFilePath(), true, 0, 0, 0,
                                                     kTrafficLogTag, true);
      WriteTrafficLogHeader();
    }
  } catch (...) {
    // A constructor that throws gets no destructor call, so the driver and its host have to be
    // shut down here before the exception goes on.
    Cleanup();
    throw;
  }
  LogVerboseEvent("bypass.connection.create", [&] {
    return "connection_key=" + MaskSecretsForLog(FKey) +
           ", owner_session=" + SessionIdForLog(FOwnerSession) + ", client_ip=" + ClientIp +
           ", params=" + ConnectionParamsLogText(FParams);
  });
}

TKktBypassConnection::~TKktBypassConnection() {
  Cleanup();
}

// Takes things down in order of dependence: the driver first, then the host it runs on, then the
// traffic logger. Each step has its own try block, so a failed disconnect still lets the host be
// stopped, and the destructor does not end the program by letting such an error escape.
void TKktBypassConnection::Cleanup() {
  try {
    ShutdownDriver();
  } catch (const std::exception& e) {
    LogError(std::string("Bypass KKT disconnect during destroy failed: ") + e.what());
  }
  try {
    if (FHost) FHost->Stop();
    FHost.reset();
  } catch (const std::exception& e) {
    LogError(std::string("Bypass KKT driver host free failed: ") + e.what());
  }
  try {
    FTrafficLogger.reset();
  } catch (const std::exception& e) {
    LogError(std::string("Bypass KKT traffic logger free failed: ") + e.what());
  }
}

void TKktBypassConnection::ShutdownDriver() {
  // After a failed construction the host or its driver may not exist, and then there is nothing to
  // disconnect.
  if (!FHost || !FHost->IsDriverCreated()) return;
  // Waits for a device conversation still in progress, so the driver is not destroyed in the
  // middle of one.
  TIoLockGuard io(*this);
  std::int32_t code = 0;
  std::string description;
  FHost->DisconnectAndDestroy(code, description);
}

std::string TKktBypassConnection::GetTrafficLogFilePath() const {
  return FLogDir + PathDelimiter() + BuildBypassTrafficLogFileName(FParams);
}

// Describes the connection at the head of the traffic log. The constructor calls it right after
// creating the logger, before any exchange can write a line.
void TKktBypassConnection::WriteTrafficLogHeader() {
  if (!FTrafficLogger) return;
  TJson kkt = TJson::object();
  kkt["type"] = "By-pass KKT";
  kkt["connection_key"] = FKey;
  kkt["connection_params"] = ConnectionParamsToJson(FParams);
  TJson runtime = TJson::object();
  runtime["connection_scope"] = "bypass";
  runtime["runtime_mode"] = "bypass";
  FTrafficLogger->SetHeaderLines(
      BuildTrafficLogHeaderLines("KKT: " + DumpJson(kkt), "", DumpJson(runtime), FClock));
}

// Does nothing when traffic logging is off, so callers need not test for a logger.
void TKktBypassConnection::WriteTrafficMarker(const std::string& Level, const std::string& Text) {
  if (FTrafficLogger) FTrafficLogger->WriteLine(FormatTrafficLogLine(Level, Text, FClock));
}

// ---- Locks -------------------------------------------------------------------------------

// The context is always empty here: the key names the connection.
TKktBypassConnection::TStateLockGuard::TStateLockGuard(TKktBypassConnection& Connection)
    : TLockWaitGuard(Connection.FStateLock, "perf.bypass.state_lock.wait",
                     Connection.FPerfDetailPrefix, "") {}

// Its wait is reported under a different event name from the state lock's, which lets the log tell
// time spent waiting for the device from contention over fields.
TKktBypassConnection::TIoLockGuard::TIoLockGuard(TKktBypassConnection& Connection)
    : TLockWaitGuard(Connection.FIoLock, "perf.bypass.io_lock.wait", Connection.FPerfDetailPrefix,
                     "") {}

// Restarts the idle period that IsExpired measures. The caller must hold the state lock.
void TKktBypassConnection::TouchActivity() {
  FLastActivity = FClock->Now();
}

// ---- Counted uses ------------------------------------------------------------------------

bool TKktBypassConnection::TryAcquireUse(const std::string& Context) {
  std::string reason;
  // A refusal is an ordinary result, not an error: the caller gets false and must not call
  // ReleaseUse for it.
  if (FUses.TryAcquire(&reason)) return true;
  LogVerboseEvent("bypass.use.acquire.denied", [&] {
    return "connection_key=" + MaskSecretsForLog(FKey) + ", context=" + Context +
           ", reason=" + reason;
  });
  return false;
}

void TKktBypassConnection::ReleaseUse(const std::string& Context) {
  // A release with no matching acquire is logged and otherwise ignored, so a counting mistake does
  // not break the request that made it.
  if (!FUses.Release())
    LogWarn("bypass.use.release_without_acquire: connection_key=" + MaskSecretsForLog(FKey) +
            ", context=" + Context);
}

// If another session holds the client lock this throws before anything has changed, and the
// connection stays open for use. An empty session id skips that test, which lets a caller that
// acts for no session close a locked connection.
void TKktBypassConnection::MarkClosing(const std::string& Reason, const std::string& SessionId) {
  {
    TStateLockGuard state(*this);
    if (!SessionId.empty() && LockedByOther(SessionId)) RaiseLocked();
    // Set in the same hold of the state lock as the test above, so no session can take the client
    // lock between the two; from here on Lock refuses.
    FClosing = true;
  }
  // Done after the state lock is released, so the two guards are not nested.
  FUses.Close(Reason);
}

std::int32_t TKktBypassConnection::ActiveUses() {
  return FUses.ActiveUses();
}

// Blocks the calling thread with no time limit of its own. MarkClosing should come first, since
// uses that keep being granted could hold the count above zero. A thread that still holds a use
// would wait for itself.
void TKktBypassConnection::WaitForUsers(const std::string& Reason) {
  FUses.WaitUntilUnused(kUseWaitWarnMs, [&](std::int32_t Uses, std::uint64_t WaitedMs) {
    LogWarn("bypass.use.wait: connection_key=" + MaskSecretsForLog(FKey) + ", reason=" + Reason +
            ", active_users=" + Num(Uses) +
            ", wait_ms=" + Num(static_cast<std::int64_t>(WaitedMs)));
  });
}

// ---- Sessions ----------------------------------------------------------------------------

void TKktBypassConnection::AttachSession(const std::string& SessionId,
                                         const std::string& ClientIp) {
  TStateLockGuard state(*this);
  // Attaching again does not add a second entry; it replaces the address stored for that session.
  if (!TrimText(SessionId).empty()) FSessions[SessionId] = ClientIp;
  FLastClientIp = ClientIp;
  TouchActivity();
  LogVerboseEvent("bypass.session.attach", [&] {
    FStateLock.AssertHeld();  // built under the caller's lock
    return "connection_key=" + MaskSecretsForLog(FKey) + ", session=" + SessionIdForLog(SessionId) +
           ", client_ip=" + ClientIp + ", attached_count=" + Num(FSessions.size());
  });
}

// Returns true when no session is left, which tells the caller that the connection has no more
// users attached. Detaching an unknown session changes no entry but still reports that state.
bool TKktBypassConnection::DetachSession(const std::string& SessionId) {
  TStateLockGuard state(*this);
  if (!TrimText(SessionId).empty()) FSessions.erase(SessionId);
  // The client lock has no expiry, so one left behind by a departing owner would shut out the
  // other sessions until an administrator cleared it.
  if (FLocked && FLockOwner == SessionId) {
    ClearLock();
    LogVerboseEvent("bypass.lock.released_by_detach", [&] {
      return "connection_key=" + MaskSecretsForLog(FKey) +
             ", session=" + SessionIdForLog(SessionId);
    });
  }
  TouchActivity();
  // Read before the guard is released, so the answer belongs to this detach and not to a later
  // attach.
  const bool none = FSessions.empty();
  LogVerboseEvent("bypass.session.detach", [&] {
    FStateLock.AssertHeld();  // built under the caller's lock
    return "connection_key=" + MaskSecretsForLog(FKey) + ", session=" + SessionIdForLog(SessionId) +
           ", attached_count=" + Num(FSessions.size());
  });
  return none;
}

bool TKktBypassConnection::HasSession(const std::string& SessionId) {
  // Blank ids are never stored, so the answer is known without taking the lock.
  if (TrimText(SessionId).empty()) return false;
  TStateLockGuard state(*this);
  return FSessions.count(SessionId) > 0;
}

void TKktBypassConnection::Touch(const std::string& ClientIp) {
  LogVerboseEvent("bypass.touch", [&] {
    return "connection_key=" + MaskSecretsForLog(FKey) +
           ", owner_session=" + SessionIdForLog(FOwnerSession) + ", client_ip=" + ClientIp;
  });
  TStateLockGuard state(*this);
  FLastClientIp = ClientIp;
  TouchActivity();
}

void TKktBypassConnection::CheckOwnerSession(const std::string& SessionId) {
  // Only a check: the operation that follows it refreshes the idle clock, a status
  // read does not.
  TStateLockGuard state(*this);
  // The outcome goes to the verbose log only; a session that is not attached causes no exception
  // here.
  if (FSessions.count(SessionId) > 0) {
    LogVerboseEvent("bypass.owner.ok", [&] {
      return "connection_key=" + MaskSecretsForLog(FKey) +
             ", session=" + SessionIdForLog(SessionId);
    });
  } else {
    LogVerboseEvent("bypass.owner.not_attached", [&] {
      FStateLock.AssertHeld();  // built under the caller's lock
      return "connection_key=" + MaskSecretsForLog(FKey) +
             ", session=" + SessionIdForLog(SessionId) +
             ", attached_count=" + Num(FSessions.size());
    });
  }
}

std::string TKktBypassConnection::GetLastClientIp() {
  TStateLockGuard state(*this);
  return FLastClientIp;
}

// ---- Busy state --------------------------------------------------------------------------

std::string TKktBypassConnection::OperationDetail(const std::string& Operation) const {
  // Reads the operation count, so the caller must hold the state lock.
  return "connection_key=" + MaskSecretsForLog(FKey) +
         ", owner_session=" + SessionIdForLog(FOwnerSession) + ", operation=" + Operation +
         ", active_count=" + Num(FOperationCount);
}

// Counts an operation without blocking or refusing it; the actual queueing happens at the I/O
// lock. With two overlapping requests the count goes 1, 2, 1, 0, and the connection stays busy
// until the last one ends. A successful call needs one matching end.
void TKktBypassConnection::BeginOperation(const std::string& Operation) {
  TStateLockGuard state(*this);
  if (FBusy)
    LogVerboseEvent("bypass.operation.wait", [&] {
      FStateLock.AssertHeld();
      return OperationDetail(Operation);
    });
  ++FOperationCount;
  FBusy = FOperationCount > 0;
  TouchActivity();
  LogVerboseEvent("bypass.operation.begin", [&] {
    FStateLock.AssertHeld();
    return OperationDetail(Operation);
  });
}

// For callers that already hold the state lock, so that ending the operation can be combined with
// other changes in a single hold.
void TKktBypassConnection::EndOperationLocked(const std::string& Operation) {
  // The count stops at zero, since a negative value would hide the next operation from the busy
  // flag.
  if (FOperationCount > 0) --FOperationCount;
  FBusy = FOperationCount > 0;
  TouchActivity();
  LogVerboseEvent("bypass.operation.end", [&] {
    FStateLock.AssertHeld();
    return OperationDetail(Operation);
  });
}

void TKktBypassConnection::EndOperation(const std::string& Operation) {
  TStateLockGuard state(*this);
  EndOperationLocked(Operation);
}

bool TKktBypassConnection::IsBusy() {
  TStateLockGuard state(*this);
  return FBusy;
}

// Reads the session table and the current task, so the caller must hold the state lock.
TJson TKktBypassConnection::BuildBusyErrorData(const std::string& Operation, bool ShowOwner) {
  TJson o = TJson::object();
  o["reason"] = "bypass_operation";
  o["connection_key"] = FKey;
  o["bypass"] = true;
  o["busy"] = true;
  o["shared"] = true;
  // The owner's session id is its lock credential: only the owner sees it.
  if (ShowOwner) o["owner_session_id"] = FOwnerSession;
  o["attached_session_count"] = static_cast<std::int32_t>(FSessions.size());
  o["operation"] = Operation;
  o["current_task"] = TaskStatusToJson(FCurrentTask);
  return o;
}

void TKktBypassConnection::EnsureNotBusy(const std::string& Operation,
                                         const std::string& RequestSessionId) {
  TStateLockGuard state(*this);
  if (!FBusy) return;
  // A blank request id never counts as the owner, even if the connection was created with a blank
  // owner session.
  const bool showOwner = !TrimText(RequestSessionId).empty() && RequestSessionId == FOwnerSession;
  TJson data = BuildBusyErrorData(Operation, showOwner);
  LogVerboseEvent("bypass.release.busy", [&] {
    FStateLock.AssertHeld();
    return OperationDetail(Operation);
  });
  throw EVessorException(kRpcKktBusy, "Bypass KKT connection is busy", std::move(data));
}

// A running operation prevents expiry however long it takes. The comparison is strict: with last
// activity at 10:00, a limit of 10:05 expires the connection and a limit of 10:00 does not.
bool TKktBypassConnection::IsExpired(TDateTime ExpireBefore) {
  TStateLockGuard state(*this);
  const bool expired = !FBusy && FLastActivity < ExpireBefore;
  if (expired) {
    LogVerboseEvent("bypass.expired", [&] {
      FStateLock.AssertHeld();  // built under the caller's lock
      return "connection_key=" + MaskSecretsForLog(FKey) +
             ", owner_session=" + SessionIdForLog(FOwnerSession) +
             ", last_activity=" + FormatBypassLogDateTime(FLastActivity) +
             ", attached_count=" + Num(FSessions.size());
    });
  }
  return expired;
}

// ---- Connected state ---------------------------------------------------------------------

void TKktBypassConnection::SetConnectedState(bool Connected, std::int32_t DriverResultCode,
                                             const std::string& Description) {
  // Carries the marker out of the locked block, so the traffic log is written without holding up
  // threads that need the state lock.
  TKktLinkMarker marker = TKktLinkMarker::None;
  {
    TStateLockGuard state(*this);
    FConnected = Connected;
    FLastResultCode = DriverResultCode;
    FLastResultDescription = Description;
    TouchActivity();
    // Noted under the state lock, so concurrent changes are recorded in the same order as the
    // connected flag.
    marker = FLinkState.Note(Connected);
    LogVerboseEvent("bypass.connected_state", [&] {
      return "connection_key=" + MaskSecretsForLog(FKey) +
             ", connected=" + BoolToLogText(Connected) + ", result_code=" + Num(DriverResultCode) +
             ", result_description=" + Description;
    });
  }
  if (auto line = KktLinkMarkerLine(marker)) WriteTrafficMarker(line->Level, line->Text);
}

// ---- Access ------------------------------------------------------------------------------

bool TKktBypassConnection::LockedByOther(const std::string& SessionId) const {
  // A lock with an empty owner shuts nobody out. The caller must hold the state lock.
  return FLocked && !FLockOwner.empty() && FLockOwner != SessionId;
}

// Always throws, attaching the details of the current lock. The caller must hold the state lock,
// because those details are read from the lock fields.
void TKktBypassConnection::RaiseLocked() {
  TLockInfo info;
  GetLockInfo(info);
  throw EKktLockedException("KKT is locked by another session", LockInfoToJson(info));
}

// The answer holds only at the moment of the test, as the state lock is released on return. That
// is why device operations repeat the check once they have the I/O lock.
void TKktBypassConnection::CheckAccess(const std::string& SessionId) {
  TStateLockGuard state(*this);
  if (LockedByOther(SessionId)) RaiseLocked();
}

// ---- Device operations -------------------------------------------------------------------

namespace {

// Ends the counted operation when the device conversation is left, whatever way.
template <typename TFn>
class TScopeExit {
 public:
  explicit TScopeExit(TFn Fn) : Fn(std::move(Fn)) {}
  ~TScopeExit() { Fn(); }
  // A copy would run the function a second time and end one operation twice.
  TScopeExit(const TScopeExit&) = delete;
  TScopeExit& operator=(const TScopeExit&) = delete;

 private:
  TFn Fn;
};

}  // namespace

std::int32_t TKktBypassConnection::Connect(const std::string& SessionId) {
  const std::uint64_t start = GetTickMs();
  LogVerboseEvent("bypass.connect.call", [&] {
    return "connection_key=" + MaskSecretsForLog(FKey) +
           ", owner_session=" + SessionIdForLog(FOwnerSession);
  });
  // Checked before the operation is counted, so a refused session neither makes the connection
  // busy nor waits for the device.
  CheckAccess(SessionId);
  BeginOperation("connect");
  // Created after the begin and before the I/O guard. Destruction runs in reverse, so the I/O lock
  // is released first and the operation then ends, also when an exception leaves this method.
  TScopeExit end([this] { EndOperation("connect"); });
  TIoLockGuard io(*this);
  const std::uint64_t ioWait = io.WaitedMs();
  // The lock may have changed hands while this call waited for the device.
  CheckAccess(SessionId);

  std::int32_t code = 0;
  std::string description;
  const std::uint64_t driverStart = GetTickMs();
  const std::int32_t r = FHost->Connect(FParams, false, std::string(), code, description);
  const std::uint64_t driverMs = ElapsedMs(driverStart);
  // Recorded before the failure below is thrown, so a later status read shows the failed attempt
  // and its description.
  SetConnectedState(r == 0, code, description);
  LogVerboseEvent("bypass.connect.result", [&] {
    return "connection_key=" + MaskSecretsForLog(FKey) + ", result_code=" + Num(r) +
           ", driver_result_code=" + Num(code) + ", description=" + description;
  });
  LogPerfEvent("perf.bypass.connect",
               "connection_key=" + MaskSecretsForLog(FKey) + ", io_wait_ms=" + Num(ioWait) +
                   ", driver_ms=" + Num(driverMs) + ", total_ms=" + Num(ElapsedMs(start)) +
                   ", result_code=" + Num(r) + ", driver_result_code=" + Num(code));
  // Only -1 becomes an exception. Other non-zero results are returned to the caller, with the
  // connection already recorded as not connected.
  if (r == -1) {
    throw EVessorException(kRpcNoConnection, "No connection with KKT",
                           BuildNoConnectionErrorData("connect_failed", "", FKey, "connect", r,
                                                      description, -1, nullptr));
  }
  return r;
}

void TKktBypassConnection::SetCurrentTask(const TTaskStatus& Task) {
  TStateLockGuard state(*this);
  FCurrentTask = Task;
  TouchActivity();
}

std::int32_t TKktBypassConnection::Connect(const std::string& SessionId, const std::string&) {
  return Connect(SessionId);
}

void TKktBypassConnection::DisconnectSession(const std::string& SessionId,
                                             const TOptional<TConnectionParams>& Named,
                                             TKKTStatus& Status) {
  // The parameters named by the client take precedence and decide what the manager looks up;
  // without them the connection's own are used.
  const TConnectionParams& params = Named.HasValue ? Named.Value : FParams;
  if (FManager == nullptr) {
    // Without a manager nobody can release the connection, so the session is merely detached and
    // the status below describes a connection that lives on.
    DetachSession(SessionId);
  } else if (FManager->ReleaseForSession(SessionId, params)) {
    // Taken out of the manager's table; freed once the request gives its use back.
    Status = MakeBypassReleasedStatus(params, "Bypass KKT detached and released");
    // The connection is on its way out, so its own state is not read into the status any more.
    return;
  }
  // Reached when the connection was not released, for instance with no manager; the client then
  // gets its present state.
  GetStatus(Status);
}

// The connection's side of one exchange: the record is the connection's current
// task and counts as a running operation (busy) from its start to its end; under
// the I/O lock a connection not connected is connected first.
class TKktBypassConnection::TCommandSite final : public IKktCommandExchangeSite {
 public:
  TCommandSite(TKktBypassConnection& Connection, const std::string& SessionId, std::uint64_t Start)
      : Connection(Connection), SessionId(SessionId), Start(Start) {}

  void BeginCommandTask(TTaskStatus& Task) override {
    // Must come before the guard below, because BeginOperation takes the state lock itself.
    Connection.BeginOperation("send");
    TStateLockGuard state(Connection);
    // A per-request number: the owner's session id is its lock credential and
    // task ids are shown to every client.
    Task.TaskId = "bypass-sync-send:" + Num(static_cast<std::int64_t>(++Connection.FSendSequence));
    // Copied after the task id is set, so the published task carries it from the start.
    Connection.FCurrentTask = Task;
    // Decides later whether SendOverLink connects first, and is reported in the performance record
    // as connected_before.
    ConnectedBefore = Connection.FConnected;
    Connection.TouchActivity();
  }
  void PublishCommandTask(const TTaskStatus& Task) override { Connection.SetCurrentTask(Task); }
  void EndCommandTask(TTaskStatus&) override {
    // The task is cleared and the operation ended in one hold of the state lock, so no status
    // reader sees an idle connection with a task still shown.
    TStateLockGuard state(Connection);
    InitTaskStatus(Connection.FCurrentTask);
    Connection.EndOperationLocked("send");
  }
  // Holds the I/O lock from the access check through an automatic connect to the end of the
  // exchange, so no other request can talk to the device between connecting and sending.
  std::int32_t SendOverLink(const TSend& Send) override {
    TIoLockGuard io(Connection);
    IoWaitMs = io.WaitedMs();
    // Another session may have taken the client lock while this one waited for the device.
    Connection.CheckAccess(SessionId);
    if (!ConnectedBefore) {
      std::int32_t code = 0;
      std::string description;
      const std::uint64_t connectStart = GetTickMs();
      const std::int32_t r =
          Connection.FHost->Connect(Connection.FParams, false, std::string(), code, description);
      AutoConnectMs = ElapsedMs(connectStart);
      Connection.SetConnectedState(r == 0, code, description);
      LogVerboseEvent("bypass.send.auto_connect.result", [&] {
        return "connection_key=" + MaskSecretsForLog(Connection.FKey) + ", result_code=" + Num(r) +
               ", description=" + description;
      });
      // Stricter than Connect: here any non-zero result throws, since a command cannot be sent
      // over a link that did not open.
      if (r != 0) {
        throw EVessorException(
            kRpcNoConnection, "No connection with KKT",
            BuildNoConnectionErrorData("connect_failed", "", Connection.FKey, "send_command", r,
                                       description, -1, nullptr));
      }
    }
    // The logger pointer is null when traffic logging is off. The host is passed by reference and
    // used while the I/O guard above is still in force.
    return Send({*Connection.FHost, Connection.FTrafficLogger.get(), Connection.FParams,
                 Connection.FClock});
  }
  void RecordCommandOutcome(const TBytes& Tx, const TBytes& Rx,
                            const TKktCommandOutcome& Outcome) override {
    // Stores the link state after the exchange. If it was lost, the next command finds the
    // connection not connected and opens it again before sending.
    Connection.SetConnectedState(Outcome.Connected, Outcome.DriverCode, Outcome.Description);
    const std::string key = MaskSecretsForLog(Connection.FKey);
    LogVerboseEvent("bypass.send.result", [&] {
      return "connection_key=" + key + ", result_code=" + Num(Outcome.Result) +
             ", driver_result_code=" + Num(Outcome.DriverCode) + ", rx_len=" + Num(Rx.size()) +
             ", description=" + Outcome.Description;
    });
    LogPerfEvent(
        "perf.bypass.send",
        "connection_key=" + key + ", tx_len=" + Num(Tx.size()) + ", rx_len=" + Num(Rx.size()) +
            ", response_timeout_ms=" + Num(Outcome.TimeoutMs) + ", connected_before=" +
            BoolToLogText(ConnectedBefore) + ", io_wait_ms=" + Num(IoWaitMs) +
            ", auto_connect_ms=" + Num(AutoConnectMs) + ", driver_ms=" + Num(Outcome.DriverMs) +
            ", total_ms=" + Num(ElapsedMs(Start)) + ", result_code=" + Num(Outcome.Result) +
            ", driver_result_code=" + Num(Outcome.DriverCode));
  }

 private:
  TKktBypassConnection& Connection;
  // A reference to the caller's string, so the site must not outlive the SendCommand call that
  // creates it.
  const std::string& SessionId;
  const std::uint64_t Start;
  bool ConnectedBefore = false;
  std::uint64_t IoWaitMs = 0;
  std::uint64_t AutoConnectMs = 0;
};

std::int32_t TKktBypassConnection::SendCommand(const std::string& SessionId, const TBytes& Tx,
                                               TBytes& Rx, std::int32_t TimeoutMs,
                                               std::string* Description) {
  // Cleared before anything can throw, so a failed call never leaves an earlier answer in the
  // caller's buffer.
  Rx.clear();
  const std::uint64_t start = GetTickMs();
  LogVerboseEvent("bypass.send.call", [&] {
    return "connection_key=" + MaskSecretsForLog(FKey) +
           ", owner_session=" + SessionIdForLog(FOwnerSession) + ", tx_len=" + Num(Tx.size()) +
           ", response_timeout_ms=" + Num(TimeoutMs);
  });
  // Refuses a locked-out session before a task is published or the connection becomes busy.
  CheckAccess(SessionId);
  TCommandSite site(*this, SessionId, start);
  return RunKktCommandExchange(site, *FClock, Tx, Rx, TimeoutMs, Description);
}

// ---- Client lock -------------------------------------------------------------------------

void TKktBypassConnection::ClearLock() {
  FLocked = false;
  FLockOwner.clear();
  FLockClientIp.clear();
  FLockedBy.clear();
  FLockMessage.clear();
}

// Copies the lock fields as they are, so the caller must hold the state lock. For an unlocked
// connection the initial values are left in place.
void TKktBypassConnection::GetLockInfo(TLockInfo& Info) {
  InitLockInfo(Info);
  Info.Locked = FLocked;
  if (!FLocked) return;
  Info.LockedBy = FLockedBy.empty() ? FLockOwner : FLockedBy;
  Info.ClientIp = FLockClientIp;
  Info.Message = FLockMessage;
  // Zero in both fields because the lock does not run out: it lasts until its owner unlocks or
  // detaches, or an administrator removes it.
  Info.ExpiresAt = 0;
  Info.RemainingMs = 0;
}

// Takes the client lock or, for the session that already holds it, renews it with the new address,
// name and message.
void TKktBypassConnection::Lock(const std::string& SessionId, const std::string& ClientIp,
                                const std::string& LockedBy, const std::string& Message) {
  LogVerboseEvent("bypass.lock.call", [&] {
    return "connection_key=" + MaskSecretsForLog(FKey) + ", session=" + SessionIdForLog(SessionId) +
           ", message=" + EscapeLogText(Message, 512);
  });
  TStateLockGuard state(*this);
  // Tested in the same hold of the state lock that takes the client lock, so it cannot miss a
  // close that MarkClosing has already recorded.
  if (FClosing)
    throw EVessorException(kRpcKktBusy, "Bypass KKT connection is closing",
                           BuildBusyErrorData("lock", false));
  if (LockedByOther(SessionId)) RaiseLocked();
  // Taking the lock also attaches the session, so that DetachSession can later find it and let go
  // of the lock.
  if (!TrimText(SessionId).empty()) FSessions[SessionId] = ClientIp;
  FLocked = true;
  FLockOwner = SessionId;
  FLockClientIp = ClientIp;
  const std::string by = TrimText(LockedBy);
  // A name of blanks only counts as missing and becomes "client", so the lock information has a
  // holder to show.
  FLockedBy = by.empty() ? "client" : by;
  FLockMessage = Message;
  FLastClientIp = ClientIp;
  TouchActivity();
}

void TKktBypassConnection::Unlock(const std::string& SessionId) {
  LogVerboseEvent("bypass.unlock.call", [&] {
    return "connection_key=" + MaskSecretsForLog(FKey) + ", session=" + SessionIdForLog(SessionId);
  });
  TStateLockGuard state(*this);
  // Unlocking a connection that is not locked is accepted silently, so a repeated unlock does no
  // harm and leaves the idle period untouched.
  if (!FLocked) return;
  if (LockedByOther(SessionId)) RaiseLocked();
  ClearLock();
  TouchActivity();
}

void TKktBypassConnection::LockForClient(const std::string& SessionId, const std::string& ClientIp,
                                         const std::string& LockedBy, std::int32_t TimeoutMs,
                                         const std::string& Message) {
  // Zero and negative timeouts are refused before any lock state changes, so a lock the session
  // already holds stays as it was.
  if (TimeoutMs <= 0)
    throw EVessorException(kRpcInvalidParams, "lock_timeout_ms must be greater than 0");
  Lock(SessionId, ClientIp, LockedBy, Message);
}

TLockInfo TKktBypassConnection::AdminUnlock() {
  TLockInfo previous;
  AdminUnlock(previous);
  return previous;
}

// Removes the lock whoever owns it; no session is compared, so deciding who may call this is up to
// the caller.
void TKktBypassConnection::AdminUnlock(TLockInfo& Previous) {
  TStateLockGuard state(*this);
  // Must be read before ClearLock, which wipes the owner, name and message the caller is to
  // receive.
  GetLockInfo(Previous);
  if (FLocked)
    LogWarn("Bypass KKT admin unlock: connection_key=" + MaskSecretsForLog(FKey) +
            ", previous_locked_by=" + Previous.LockedBy);
  ClearLock();
  TouchActivity();
}

// ---- Status ------------------------------------------------------------------------------

TKktDeviceLabel TKktBypassConnection::GetDeviceLabel() const {
  return {.Bypass = true, .KktId = {}, .ConnectionKey = FKey};
}

void TKktBypassConnection::GetStatus(TKKTStatus& Status) {
  LogVerboseEvent("bypass.getStatus.call", [&] {
    return "connection_key=" + MaskSecretsForLog(FKey) +
           ", owner_session=" + SessionIdForLog(FOwnerSession);
  });
  // One hold covers the whole copy, so the connected flag, lock, task and last result in the
  // status belong to the same moment.
  TStateLockGuard state(*this);
  InitBypassStatus(Status, FParams, FConnected);
  Status.LogParams = FLogParams;
  InitKKTMetrics(Status.Metrics);
  GetLockInfo(Status.LockStatus);
  // A task that is not active is replaced with an empty one, so the client is not shown leftovers
  // of a task that has finished.
  if (FCurrentTask.Active)
    Status.CurrentTask = FCurrentTask;
  else
    InitTaskStatus(Status.CurrentTask);
  Status.LastResultCode = FLastResultCode;
  Status.LastResultDescription = FLastResultDescription;
  // A status read is no use of the device: polling a list must not keep every
  // direct connection open.
}

}  // namespace vessor
