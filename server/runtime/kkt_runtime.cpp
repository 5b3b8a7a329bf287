// TKktRuntime: options, construction and destruction, uses, the two-step stop,
// driver readiness, log-file names and the traffic-log header.
#include "server/runtime/kkt_runtime.h"

#include <cxxabi.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <typeinfo>

#include "server/foundation/errors.h"
#include "server/foundation/logger.h"
#include "server/foundation/path_utils.h"
#include "server/platform/os_error.h"
#include "server/runtime/firmware_repository.h"
#include "server/runtime/kkt_driver_thread_host.h"
#include "server/runtime/kkt_runtime_auto_firmware.h"
#include "server/runtime/kkt_traffic_log.h"
#include "server/text/text_utils.h"

namespace vessor {

namespace {

// preferred_separator is a wide character on Windows, hence the cast; either separator fits in a
// char.
const std::string kPathDelimiter(1, static_cast<char>(std::filesystem::path::preferred_separator));

// An empty folder stays empty, so that a file name appended to it remains relative instead of
// landing in the root folder.
std::string WithTrailingDelimiter(const std::string& Folder) {
  if (Folder.empty() || IsAnyPathDelimiter(Folder.back())) return Folder;
  return Folder + kPathDelimiter;
}

const char* kStateLockWaitKey = "perf.runtime.state_lock.wait";
const char* kIoLockWaitKey = "perf.runtime.io_lock.wait";

}  // namespace

// ---- Module operations ---------------------------------------------------------------

TKktRuntimeOptions DefaultKktRuntimeOptions() {
  return TKktRuntimeOptions();
}

void NormalizeKktRuntimeOptions(TKktRuntimeOptions& Options) {
  Options.KktLogDir = TrimFolderText(Options.KktLogDir);
  Options.DataDir = TrimFolderText(Options.DataDir);
  Options.FirmwareUpdateDir = TrimFolderText(Options.FirmwareUpdateDir);
}

// With / as the delimiter, "/srv/data" becomes "/srv/data/logs/KKT", while "/srv/kkt" comes back
// unchanged, its own letter case kept.
std::string ResolveKktLogDir(const std::string& Root) {
  std::string r = TrimFolderText(Root);
  if (r.empty()) r = TrimFolderText(GetDataDir());
  // Both slashes count on every platform. The search relies on the trimming above: with a trailing
  // delimiter left on, the last component would be empty and a KKT folder would get a second
  // logs/KKT below it.
  std::size_t cut = r.find_last_of("/\\");
  const std::string last = cut == std::string::npos ? r : r.substr(cut + 1);
  if (AsciiUpper(last) == "KKT") return r;
  return r + kPathDelimiter + "logs" + kPathDelimiter + "KKT";
}

std::string FormatExceptionDetails(const std::exception& E) {
  // Read before anything else here, because the calls that follow may overwrite the thread's last
  // OS error.
  const std::int64_t osError = platform::LastOsErrorCode();
  const char* mangled = typeid(E).name();
  int status = 0;
  // With null buffer arguments __cxa_demangle allocates the result with malloc, so it has to be
  // released with free, not delete. On failure the mangled name is logged instead.
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  const std::string className = status == 0 && demangled ? demangled.get() : mangled;
  return ", exception_class=" + className + ", last_os_error=" + std::to_string(osError) +
         ", error=" + E.what();
}

// Comparing from position 0 is valid for an owner shorter than the prefix too: "server:42"
// matches, "serv" and an empty owner do not.
bool IsServerTaskLockOwner(const std::string& Owner) {
  return Owner.compare(0, std::char_traits<char>::length(kServerTaskOwnerPrefix),
                       kServerTaskOwnerPrefix) == 0;
}

std::string LockOwnerForLog(const std::string& Owner) {
  // A client's owner is its session id, the credential of its lock: only a
  // prefix goes to the log. Server-task owners name tasks and stay whole.
  return IsServerTaskLockOwner(Owner) ? Owner : SessionIdForLog(Owner);
}

// ---- Construction and destruction --------------------------------------------------------

TKktRuntime::TKktRuntime(const std::string& KktId, const TKKTRegister& Registration,
                         const TKktRuntimeOptions& Options, bool Managed, IClock* Clock, bool Held)
    : FClock(Clock ? Clock : &SystemClock()),
      FPerfDetailPrefix("kkt_id=" + KktId + ", context="),
      FKktId(KktId),
      FOptions([&Options] {
        // FOptions is const, so the folders have to be normalised in a copy before the member is
        // initialised; the constructor body could no longer change them.
        TKktRuntimeOptions options = Options;
        NormalizeKktRuntimeOptions(options);
        return options;
      }()) {
  FName = Registration.Name;
  FConnectionParams = Registration.ConnectionParams;
  FPiotParams = Registration.PiotParams;
  FLogParams = Registration.LogParams;
  FManaged = Managed;

  // Set before the traffic log is created, since GetKktTrafficLogFileName builds its path from
  // this folder.
  FKktLogDir = ResolveKktLogDir(FOptions.KktLogDir);

  // The initial values come before LoadKktMetricsSnapshot below; the other way round they would
  // wipe what was loaded.
  InitKKTMetrics(FMetrics);
  InitMetricsStatus(FMetricsStatus);
  InitTaskStatus(FActiveTask);

  FNextMetricsTick = 0;

  FRegistryStorage = std::make_unique<TRegistryStorage>(FOptions.DataDir);
  FMetricsStorage = std::make_unique<TMetricsStorage>(FOptions.DataDir);

  LoadKktMetricsSnapshot();

  if (FOptions.FirmwareUpdateEnabled) {
    TAutoFirmwareDownloadOptions download;
    download.CaFile = FOptions.FirmwareUpdateCaFile;
    // A stop ends a download in progress.
    download.Cancelled = [this] { return IsTerminating(); };
    // A failing descriptor waits at least for the next periodic check, also while
    // a close-shift trigger makes every connection tick check.
    download.TickMs = [this] { return FClock->TickMs(); };
    download.RetryIntervalMs = FOptions.FirmwareUpdateCheckIntervalMs;
    FFirmwareRepository = std::make_unique<TAutoFirmwareRepository>(FOptions.FirmwareUpdateDir,
                                                                    FKktId, std::move(download));
  }

  // With logging off FTrafficLog stays null for the life of the runtime, which is why the header
  // and marker writers test it first.
  if (FLogParams.LogEnabled) {
    FTrafficLog = std::make_unique<TFileLogger>(GetKktTrafficLogFileName(), true, 0, 0, 0,
                                                kTrafficLogTag, true);
    // Needs both storages and the metrics status in place, because the header is built from them.
    // No state lock is taken: no worker of this runtime runs yet.
    WriteKktTrafficLogHeader();
  }

  // Threads come last, when every field they read is in place.
  FDriverHost = std::make_unique<TKktDriverThreadHost>("kkt_id=" + FKktId + ", scope=registered");

  LogDebugEvent(
      "runtime.create",
      "kkt_id=" + FKktId + ", name=" + FName +
          ", piot_params_enabled=" + BoolToLogText(FPiotParams.Enabled) +
          ", piot_params_grpc_port=" + std::to_string(FPiotParams.GrpcPort) +
          ", log_params_log_enabled=" + BoolToLogText(FLogParams.LogEnabled) +
          ", registered_kkt_driver_log_enabled=" +
          BoolToLogText(FOptions.RegisteredKktDriverLogEnabled) +
          ", managed=" + BoolToLogText(FManaged) + ", kkt_log_root_dir=" + FKktLogDir +
          ", metrics_dir=" + FMetricsStorage->GetFolder() +
          ", connection_tick_interval_ms=" + std::to_string(FOptions.ConnectionTickIntervalMs) +
          ", metrics_read_interval_ms=" + std::to_string(FOptions.MetricsReadIntervalMs) +
          ", firmware_cancel_timeout_sec=" + std::to_string(FOptions.FirmwareCancelTimeoutSec));

  FConnectionWorker = std::make_unique<TConnectionWorker>(*this, FOptions.ConnectionTickIntervalMs);
  // Built before the ticks begin, which wake it.
  if (FOptions.FirmwareUpdateEnabled)
    FAutoFirmwareWorker = std::make_unique<TAutoFirmwareWorker>(*this);
  // A held runtime keeps its workers built but idle and its start gate shut. Start opens the gate
  // later, or RequestStop does when the runtime is given up before it ever began.
  if (Held) {
    FStartHeld = true;
    return;
  }
  FConnectionWorker->Start();
  if (FAutoFirmwareWorker) FAutoFirmwareWorker->Start();
  FStartGate.Set();
}

// Stop comes first, so that the worker threads have been waited for before anything they use is
// freed. The connection worker goes before the automatic firmware worker, which its ticks wake,
// and both go before the driver host, the repository, the log and the storages.
TKktRuntime::~TKktRuntime() {
  Stop();
  FConnectionWorker.reset();
  FAutoFirmwareWorker.reset();
  FDriverHost.reset();
  FFirmwareRepository.reset();
  FTrafficLog.reset();
  FMetricsStorage.reset();
  FRegistryStorage.reset();
}

// ---- Locks ---------------------------------------------------------------------------------

TKktRuntime::TStateLockGuard::TStateLockGuard(TKktRuntime& Runtime, std::string_view Context)
    : TLockWaitGuard(Runtime.FStateLock, kStateLockWaitKey, Runtime.FPerfDetailPrefix, Context) {}

TKktRuntime::TIoLockGuard::TIoLockGuard(TKktRuntime& Runtime, std::string_view Context)
    : TLockWaitGuard(Runtime.FIoLock, kIoLockWaitKey, Runtime.FPerfDetailPrefix, Context) {}

// ---- Uses ----------------------------------------------------------------------------------

bool TKktRuntime::TryAcquireUse(const std::string& Context) {
  std::string reason;
  // Each true result has to be paired with one ReleaseUse; after a refusal there is nothing to
  // release.
  if (FUses.TryAcquire(&reason)) return true;
  LogDebugEvent("runtime.use.acquire.denied",
                "kkt_id=" + FKktId + ", context=" + Context + ", reason=" + reason);
  return false;
}

void TKktRuntime::ReleaseUse(const std::string& Context) {
  // False means that no use was active. That is a caller's pairing mistake, which is logged rather
  // than raised.
  if (!FUses.Release())
    LogWarn("runtime.use.release_without_acquire: kkt_id=" + FKktId + ", context=" + Context);
}

void TKktRuntime::DenyNewUses(const std::string& Reason) {
  // Uses already granted go on. Call this before WaitForActiveUses, otherwise new uses could keep
  // the count above zero without end.
  FUses.Close(Reason);
}

std::int32_t TKktRuntime::GetActiveUses() {
  return FUses.ActiveUses();
}

void TKktRuntime::WaitForActiveUses(const std::string& Reason) {
  // A thread that holds a use itself must not wait here: its own use would keep the count from
  // reaching zero, and the wait has no time limit.
  FUses.WaitUntilUnused(1000, [&](std::int32_t Uses, std::uint64_t WaitedMs) {
    LogWarn("runtime.use.wait: kkt_id=" + FKktId + ", reason=" + Reason +
            ", active_users=" + std::to_string(Uses) + ", wait_ms=" + std::to_string(WaitedMs));
  });
}

// ---- Stop ----------------------------------------------------------------------------------

void TKktRuntime::RequestStop() {
  {
    // The flag is set in a section of its own, so that the state lock is free again before the
    // first-connect lock is taken, which is never held with another. Stop calls this method even
    // when a stop was already requested, so every step has to bear repetition.
    TStateLockGuard state(*this, "runtime.request_stop");
    FTerminating = true;
  }
  // Requests waiting for the first connection attempt are let go, since that attempt may no longer
  // come.
  MarkFirstConnectAttemptDone();
  // A worker is started only under the state lock and never once terminating is
  // set, so this never races its start.
  if (FConnectionWorker) FConnectionWorker->Terminate();
  if (FAutoFirmwareWorker) FAutoFirmwareWorker->Terminate();
  // Whoever waits for a held runtime learns of the stop at once.
  FStartGate.Set();
}

void TKktRuntime::CarryClientLock(const TKktClientLock& Lock) {
  TStateLockGuard state(*this, "runtime.lock.carry");
  // Nothing else set a lock here meanwhile: every lock change waits for the start.
  if (!FStartHeld) return;
  // All fields are replaced, also by an empty owner: a lock that was released on the old runtime
  // between the first and the second carry disappears here too. The expiry tick is copied as it
  // is, so carrying a lock never prolongs it.
  FLockOwner = Lock.Owner;
  FLockClientIp = Lock.ClientIp;
  FLockedBy = Lock.LockedBy;
  FLockMessage = Lock.Message;
  FLockExpiresAt = Lock.ExpiresAt;
  FLockExpiresTick = Lock.ExpiresTick;
  if (!Lock.Owner.empty())
    LogDebugEvent("runtime.lock.carried",
                  "kkt_id=" + FKktId + ", owner=" + LockOwnerForLog(Lock.Owner));
}

void TKktRuntime::Start() {
  {
    TStateLockGuard state(*this, "runtime.start");
    // Covers a runtime that was never held as well as a second call; in both cases the workers
    // have been dealt with already.
    if (!FStartHeld) return;
    FStartHeld = false;
    // Checked under the same lock that RequestStop sets the flag under, so a stop comes either
    // before this section, and no worker starts, or after it, and finds the workers started and
    // ends them.
    if (!FTerminating) {
      // The runtime this one replaces may have saved newer metrics while it stopped.
      LoadKktMetricsSnapshot();
      WriteKktTrafficLogHeader();
      try {
        FConnectionWorker->Start();
        if (FAutoFirmwareWorker) FAutoFirmwareWorker->Start();
      } catch (const std::exception& e) {
        // Requests still reach the device; only the background ticks are missing.
        LogError("runtime.start.worker_failed: kkt_id=" + FKktId + ", error=" + e.what());
      }
    }
  }
  // Opened only after FStartHeld was cleared: a request released any earlier could still find the
  // runtime held and be refused by RefuseWhileHeld. It is reached after a worker failure as well,
  // so that requests do not sit out their time limit.
  FStartGate.Set();
  LogDebugEvent("runtime.start", "kkt_id=" + FKktId);
}

namespace {

// One step of a stop, timed: its milliseconds. A standard exception from the step
// is logged as "<FailureEvent>: kkt_id=<id>, error=<message>" and the stop goes on.
template <typename TStep>
std::uint64_t TimedStopStep(const std::string& KktId, const char* FailureEvent, TStep&& Step) {
  const std::uint64_t start = GetTickMs();
  // Only standard exceptions are absorbed. Anything else passes through to the last handler in
  // Stop and skips the remaining steps.
  try {
    Step();
  } catch (const std::exception& e) {
    LogError(std::string(FailureEvent) + ": kkt_id=" + KktId + ", error=" + e.what());
  }
  return ElapsedMs(start);
}

}  // namespace

// Works from the outside in: ask for the end, wait for both workers, then shut down the driver
// host they talk through, and finally record the device as not connected. Each wait is timed for
// the closing PERF event, and a step that fails with a standard exception does not keep the next
// ones from running.
void TKktRuntime::Stop() {
  try {
    const std::uint64_t start = GetTickMs();
    std::string name;
    {
      TStateLockGuard state(*this);
      name = FName;
    }
    LogDebugEvent("runtime.stop.call", "kkt_id=" + FKktId + ", name=" + name);

    // Not a step: a failure to ask for the stop ends the stop.
    const std::uint64_t requestStart = GetTickMs();
    RequestStop();
    const std::uint64_t requestStopMs = ElapsedMs(requestStart);

    bool first = false;
    {
      TStateLockGuard state(*this, "runtime.stop.mark_stopped");
      // Test and set happen in one locked section, so exactly one caller goes on to the waits. The
      // destructor's call after an explicit Stop takes the short way out below.
      first = !FStopped;
      FStopped = true;
    }
    if (!first) {
      LogPerfEvent("runtime.stop.perf",
                   "kkt_id=" + FKktId +
                       ", already_stopped=true, request_stop_ms=" + std::to_string(requestStopMs) +
                       ", total_ms=" + std::to_string(ElapsedMs(start)));
      return;
    }

    // Neither wait may hold the state lock: the workers' code takes it, for instance through
    // IsTerminating in the download's cancel check, and a wait that held it might never end.
    std::uint64_t waitWorkerMs = 0;
    if (FConnectionWorker)
      waitWorkerMs = TimedStopStep(FKktId, "runtime.stop.worker_wait_failed",
                                   [this] { FConnectionWorker->WaitFor(); });
    std::uint64_t waitAutoFirmwareWorkerMs = 0;
    if (FAutoFirmwareWorker)
      waitAutoFirmwareWorkerMs =
          TimedStopStep(FKktId, "runtime.stop.auto_firmware_worker_wait_failed",
                        [this] { FAutoFirmwareWorker->WaitFor(); });

    std::uint64_t waitDriverHostMs = 0;
    bool driverPresent = false;
    // Has its own handler, so that a failure to enter the I/O lock still leaves the state update
    // and the PERF event below to run.
    try {
      // Under the I/O lock, so that a conversation in progress ends first.
      TIoLockGuard io(*this, "runtime.stop.driver_host");
      if (FDriverHost) {
        // Asked before the host stops, so that the PERF event tells whether there was a driver to
        // shut down. The host object itself stays until the destructor, for readers such as
        // IsDriverCreated.
        driverPresent = FDriverHost->IsDriverCreated();
        waitDriverHostMs = TimedStopStep(FKktId, "runtime.stop.driver_host_shutdown_failed",
                                         [this] { FDriverHost->Stop(); });
      }
    } catch (const std::exception& e) {
      LogError("runtime.stop.failed: kkt_id=" + FKktId + ", error=" + e.what());
    }

    // The last argument makes this an untracked update: a deliberate stop must not show up in the
    // traffic log as a lost connection.
    UpdateConnectedState(false, 0, "Runtime stopped", false);

    LogPerfEvent("runtime.stop.perf",
                 "kkt_id=" + FKktId + ", request_stop_ms=" + std::to_string(requestStopMs) +
                     ", wait_worker_ms=" + std::to_string(waitWorkerMs) +
                     ", wait_auto_firmware_worker_ms=" + std::to_string(waitAutoFirmwareWorkerMs) +
                     ", wait_driver_host_ms=" + std::to_string(waitDriverHostMs) +
                     ", total_ms=" + std::to_string(ElapsedMs(start)) +
                     ", driver_present=" + BoolToLogText(driverPresent));
  } catch (const std::exception& e) {
    LogError("runtime.stop.failed: kkt_id=" + FKktId + ", error=" + e.what());
  } catch (...) {
    // Like the handler above, this keeps exceptions inside Stop. The destructor calls it, and an
    // exception leaving a destructor ends the process.
    LogError("runtime.stop.failed: kkt_id=" + FKktId + ", error=unknown");
  }
}

// ---- Readers -------------------------------------------------------------------------------

bool TKktRuntime::GetManaged() {
  TStateLockGuard state(*this);
  return FManaged;
}

TKKTRegister TKktRuntime::GetRegistration() {
  TStateLockGuard state(*this);
  TKKTRegister r;
  r.Name = FName;
  r.ConnectionParams = FConnectionParams;
  r.PiotParams = FPiotParams;
  r.LogParams = FLogParams;
  return r;
}

bool TKktRuntime::IsTerminating() {
  // The state lock is not re-entrant, so code that already holds it has to read FTerminating
  // directly, as Start does.
  TStateLockGuard state(*this, "is_terminating");
  return FTerminating;
}

bool TKktRuntime::IsDriverCreated() {
  return FDriverHost && FDriverHost->IsDriverCreated();
}

std::string TKktRuntime::GetKktTrafficLogFileName() const {
  // With the folder "/srv/logs/KKT" and an id that sanitises to "0001" the result is
  // "/srv/logs/KKT/0001.log". Only fields fixed early in construction are used, so the constructor
  // can call this before the log exists.
  return WithTrailingDelimiter(FKktLogDir) + SanitizeFileNamePart(FKktId) + ".log";
}

std::string TKktRuntime::GetKktDriverLogFileName() {
  // The registration's log switch never changes for the life of a runtime.
  if (!FOptions.RegisteredKktDriverLogEnabled || !FLogParams.LogEnabled) return std::string();
  // The prefix keeps the driver's file apart from the traffic log, which has the same folder, id
  // and extension.
  return WithTrailingDelimiter(FKktLogDir) + "Mavrel-" + SanitizeFileNamePart(FKktId) + ".log";
}

// ---- Driver readiness ----------------------------------------------------------------------

void TKktRuntime::EnsureDriverReady() {
  {
    // Refuses a stopping runtime at once. The section has to end before WaitForStart, which takes
    // the same lock and checks the flag again, because a stop may arrive during the wait.
    TStateLockGuard state(*this);
    if (FTerminating)
      throw EVessorException(
          kRpcNoConnection, "KKT runtime is terminating",
          BuildNoConnectionErrorData("runtime_terminating", FKktId, "", "runtime", -1,
                                     "KKT runtime is terminating", -1, nullptr));
  }
  WaitForStart();
  EnsureDriverCreated();
}

void TKktRuntime::AwaitStartGate() {
  // The usual case: a runtime that was not held, or has started, costs its requests no wait.
  if (FStartGate.IsSet()) return;
  // The registration is fixed for the life of the runtime: read without the lock.
  const std::int32_t limitMs = FConnectionParams.ConnectionTimeoutMs > 0
                                   ? FConnectionParams.ConnectionTimeoutMs
                                   : kDefaultConnectionTimeoutMs;
  // The limit is positive here, so the cast is exact: a time-out of 3000 waits up to 3000 ms,
  // while 0 or a negative one takes the default. The outcome of the wait is not reported; callers
  // find out under the state lock whether the runtime is still held.
  FStartGate.WaitFor(static_cast<std::uint32_t>(limitMs), false);
}

void TKktRuntime::RefuseWhileHeld() {
  // Does not wait itself, so AwaitStartGate has to come first, before the state lock is taken;
  // otherwise a request would be refused at the very start of a replacement.
  if (FStartHeld)
    throw EVessorException(kRpcNoConnection, "KKT runtime is starting",
                           BuildNoConnectionErrorData("runtime_starting", FKktId, "", "runtime", -1,
                                                      "KKT runtime is starting", -1, nullptr));
}

void TKktRuntime::WaitForStart() {
  // Must run without the state lock, because Start needs that lock before it can open the gate.
  AwaitStartGate();
  TStateLockGuard state(*this, "runtime.start.wait");
  // Tested before the hold: a stop opens the gate but leaves FStartHeld set, so the other order
  // would report a stopped runtime as one that is starting.
  if (FTerminating)
    throw EVessorException(
        kRpcNoConnection, "KKT runtime is terminating",
        BuildNoConnectionErrorData("runtime_terminating", FKktId, "", "runtime", -1,
                                   "KKT runtime is terminating", -1, nullptr));
  RefuseWhileHeld();
}

void TKktRuntime::EnsureDriverCreated() {
  if (!FDriverHost) throw std::runtime_error("KKT driver thread host is not available");
  // The driver is made on first need rather than in the constructor, so a failure to create it
  // reaches the request that needed it, and the next request tries again.
  if (!FDriverHost->IsDriverCreated()) {
    FDriverHost->CreateDriver();
    LogDebugEvent("runtime.driver.create", "kkt_id=" + FKktId + ", owner_thread=true");
  }
}

// ---- Traffic-log header --------------------------------------------------------------------

std::string TKktRuntime::ReadStoredRegistrationText() {
  std::string text;
  if (!FRegistryStorage) return text;
  try {
    std::string stored;
    // Read into a separate string, so that whatever a failed read left there is not returned. No
    // storage, no record and a read error all give an empty text: a missing header line must not
    // fail the caller.
    if (FRegistryStorage->ReadRecordText(FKktId, stored)) text = stored;
  } catch (const std::exception& e) {
    text.clear();
    LogWarn("Can not load raw KKT registry JSON for traffic log: kkt_id=" + FKktId +
            ", error=" + e.what());
  }
  return text;
}

std::string TKktRuntime::ReadStoredMetricsText() {
  std::string text;
  if (!FMetricsStorage) return text;
  try {
    std::string stored;
    // Follows the same rule as the registration text, but an empty result gets no placeholder
    // here; BuildTrafficLogHeaderLines receives it as it is.
    if (FMetricsStorage->ReadMetricsText(FKktId, stored)) text = stored;
  } catch (const std::exception& e) {
    text.clear();
    LogWarn("Can not load raw KKT metrics JSON for traffic log: kkt_id=" + FKktId +
            ", error=" + e.what());
  }
  return text;
}

std::string TKktRuntime::BuildKktTrafficRuntimeJson() const {
  TJson o = TJson::object();
  o["connection_scope"] = "registered";
  // The mode and the metrics status change during the runtime's life, hence the state lock the
  // declaration asks for.
  o["runtime_mode"] = FManaged ? "managed" : "manual";
  o["metrics_status"] = MetricsStatusToJson(FMetricsStatus);
  return DumpJson(o);
}

void TKktRuntime::WriteKktTrafficLogHeader() {
  if (!FTrafficLog) return;
  const std::string registration = ReadStoredRegistrationText();
  // A record of nothing but white space counts as missing and gives the placeholder. Trimming
  // serves this test only; the line carries the text as stored.
  const std::string registryLine = TrimText(registration).empty()
                                       ? std::string("REGISTRY: <unavailable>")
                                       : "REGISTRY: " + registration;
  const std::string metrics = ReadStoredMetricsText();
  FTrafficLog->SetHeaderLines(
      BuildTrafficLogHeaderLines(registryLine, metrics, BuildKktTrafficRuntimeJson()));
}

void TKktRuntime::RefreshTrafficLogHeader() {
  // Callers must not hold the state lock already. The two stored files are read while it is held,
  // so other users of the lock wait for that.
  TStateLockGuard state(*this, "runtime.traffic_header.refresh_persisted");
  WriteKktTrafficLogHeader();
}

void TKktRuntime::WriteTrafficMarker(const std::string& Level, const std::string& Text) {
  // Needs no state lock: the pointer is fixed after construction, and the logger locks itself.
  if (FTrafficLog) WriteTrafficLogLine(FTrafficLog.get(), Level, Text);
}

}  // namespace vessor
