// The server's object for one registered KKT device.
//
// A TKktRuntime owns everything that talks to its device: a driver host thread on
// which every driver call runs, a connection worker thread that keeps a managed
// device connected and its metrics current, its own registration and metrics
// storages, when the device's logging is on a traffic log, and when automatic
// firmware updates are on a firmware repository and the worker thread that
// installs new firmware from it (kkt_runtime_auto_firmware.h). The registry
// creates it, hands out counted uses of it and stops and frees it.
//
// Locks (plain mutexes, never re-entered):
//   I/O lock   - one conversation with the device at a time; held across the wait
//                for the driver host thread.
//   state lock - the fields; held only for short sections, never across a
//                driver host request.
//   use lock   - the use counter and the deny flag (TUseGate); never held with
//                another.
// Order: the I/O lock before the state lock, never the reverse. Waits of 100 ms
// or more on the I/O and state locks are written as PERF events.
//
// Threads: every public operation may be called from any thread (request
// threads, the task scheduler, the UDP broadcaster, the registry). Device
// operations block until the device has answered; status and lock operations
// wait only for the state lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "server/foundation/api_types.h"
#include "server/foundation/clock.h"
#include "server/foundation/config.h"
#include "server/foundation/file_logger.h"
#include "server/foundation/json_utils.h"
#include "server/foundation/lock_guard.h"
#include "server/foundation/storage.h"
#include "server/platform/mutex.h"
#include "server/platform/thread.h"
#include "server/platform/thread_annotations.h"
#include "server/runtime/kkt_device.h"
#include "server/runtime/kkt_link_state.h"
#include "server/runtime/periodic_worker.h"
#include "server/runtime/udp_search_broadcast_info.h"
#include "server/runtime/use_gate.h"

namespace vessor {

class TAutoFirmwareRepository;
class TAutoFirmwareWorker;
class TKktDriverThreadHost;
class TKktRuntime;
struct TAutoFirmwareCandidate;
struct TRellFirmwareUpdateResponse;

// What a client session holds of registered devices: a lock outweighs attachments.
enum class EKktSessionHold { None, Attached, Locked };

inline constexpr const char* kServerTaskOwnerPrefix = "server:";

// Per-device settings: the configuration's values of the same names (see
// MakeKktServiceOptions), as its normalisation left them (numbers out of range
// already replaced by the defaults); the registry puts in KktLogDir and DataDir.
// The defaults are the configuration's.
struct TKktRuntimeOptions {
  std::int64_t ConnectionTickIntervalMs = BuiltInConfigDefaults().ConnectionTickIntervalMs;
  std::int64_t MetricsReadIntervalMs = BuiltInConfigDefaults().MetricsReadIntervalMs;
  std::string KktLogDir{};
  std::string DataDir{};
  bool FirmwareUpdateEnabled = BuiltInConfigDefaults().FirmwareUpdateEnabled;
  std::string FirmwareUpdateDir{};
  std::int64_t FirmwareUpdateCheckIntervalMs =
      BuiltInConfigDefaults().FirmwareUpdateCheckIntervalMs;
  std::int64_t FirmwareUpdateAfterCloseShiftDelaySec =
      BuiltInConfigDefaults().FirmwareUpdateAfterCloseShiftDelaySec;
  std::int64_t FirmwareUpdateTimeoutSec = BuiltInConfigDefaults().FirmwareUpdateTimeoutSec;
  std::int64_t FirmwareCancelTimeoutSec = BuiltInConfigDefaults().FirmwareCancelTimeoutSec;
  // Certificates trusted for firmware downloads instead of the system's.
  std::string FirmwareUpdateCaFile{};
  bool RegisteredKktDriverLogEnabled = BuiltInConfigDefaults().RegisteredKktDriverLogEnabled;

  bool operator==(const TKktRuntimeOptions&) const = default;
};

TKktRuntimeOptions DefaultKktRuntimeOptions();
// The folder texts are trimmed and lose one trailing path delimiter; the numbers
// stay as given (their defaults are the configuration's normalisation's).
void NormalizeKktRuntimeOptions(TKktRuntimeOptions& Options);

// The folder of traffic and driver logs: Root itself when its last component is
// "KKT" (any letter case), else Root/logs/KKT; an empty Root means the default
// data folder.
std::string ResolveKktLogDir(const std::string& Root);
// ", exception_class=<class>, last_os_error=<code>, error=<message>" for the error
// lines of background workers.
std::string FormatExceptionDetails(const std::exception& E);
// Whether a lock owner is a server task's ("server:" + task id).
bool IsServerTaskLockOwner(const std::string& Owner);
// A lock owner as log lines show it: a client's session id (its lock credential)
// only as its first eight characters and "...", a server task's owner whole.
std::string LockOwnerForLog(const std::string& Owner);

// The thread that ticks one runtime: at once when started, then after each delay
// or wake-up, until asked to terminate. The owner starts it once it holds the
// worker, so that the thread never sees a half-set owner; Start, Wake, Terminate,
// WaitFor and the destructor are the periodic worker's.
class TConnectionWorker : public TPeriodicWorker {
 public:
  // IntervalMs: the configuration's (at least 1); above 2147483647 gives
  // 2147483647.
  TConnectionWorker(TKktRuntime& Runtime, std::int64_t IntervalMs);
};

// A client's lock as one runtime hands it to the runtime that replaces it; an
// empty owner is no lock. The expiry is the clock's tick count, so that the lock
// lasts on the new runtime exactly as long as it would have on the old one.
struct TKktClientLock {
  std::string Owner;
  std::string ClientIp;
  std::string LockedBy;
  std::string Message;
  TDateTime ExpiresAt = 0;
  std::uint64_t ExpiresTick = 0;
};

class TKktRuntime final : public IKktDevice {
 public:
  // Builds the runtime and starts its driver host and connection worker (the
  // first tick runs at once). Clock serves lock expiry, time stamps, metrics due
  // times and intervals; none means the system clock. Raises when a part cannot
  // be built (the parts already built are stopped and freed).
  // Held: the runtime talks to neither the device nor its metrics until Start
  // (the registry builds a replacement so while the old runtime still stops).
  TKktRuntime(const std::string& KktId, const TKKTRegister& Registration,
              const TKktRuntimeOptions& Options, bool Managed, IClock* Clock = nullptr,
              bool Held = false);
  // Stop, then frees what it owns. Only after no use is active.
  ~TKktRuntime();
  TKktRuntime(const TKktRuntime&) = delete;
  TKktRuntime& operator=(const TKktRuntime&) = delete;

  // ---- Uses and stop (the registry's side) ------------------------------------
  bool TryAcquireUse(const std::string& Context);
  void ReleaseUse(const std::string& Context);
  void DenyNewUses(const std::string& Reason);
  // Returns when no use is active; no time limit; warns about once a second.
  void WaitForActiveUses(const std::string& Reason);
  std::int32_t GetActiveUses();
  // Marks the runtime terminating and asks the worker to end; does not wait.
  void RequestStop();
  // Lets a held runtime begin: it reloads the stored metrics, rewrites its
  // traffic-log header and starts its connection worker; device operations that
  // waited for it go on. Does nothing a second time or once a stop was asked.
  void Start();
  // While held, the client lock becomes Lock: the lock of the runtime this one
  // replaces, as it stood at the swap and again once that one's uses have drained.
  // Lock changes and access checks wait for the start (up to the connection
  // time-out), so that none acts on a lock still to come; a status shows the lock
  // carried so far. Does nothing once started.
  void CarryClientLock(const TKktClientLock& Lock);
  // The client lock as it stands (an expired one cleared first); a server task's
  // lock is none.
  TKktClientLock GetClientLock();
  // The device is about to leave the registry: kRpcKktLocked when a client other
  // than Owner (when given) holds the lock, else no client lock is taken from now
  // on (kRpcKktBusy), so that none is granted on a runtime that no longer serves
  // its device. CancelRemoval opens it again when the removal fails.
  void BeginRemoval(const std::string& Owner);
  void CancelRemoval();
  // Waits for the worker, then (under the I/O lock, so that a conversation in
  // progress ends first) stops the driver host. Runs its work once; never raises.
  void Stop();

  // ---- Readers -----------------------------------------------------------------
  const std::string& GetKktId() const { return FKktId; }
  bool GetManaged();
  TKKTRegister GetRegistration();
  bool IsTerminating();
  bool IsDriverCreated();
  std::int32_t GetManualSessionCount();
  // Whether the client session holds this device's lock (an expired lock is let
  // go first), or else is attached to it in manual mode. Takes the state lock only.
  EKktSessionHold SessionHold(const std::string& Session);
  // The client sessions of Sessions have expired: they are detached (and lose
  // their locks); when that leaves a manual-mode device without sessions, the
  // worker's next tick, woken now, releases its driver. Never waits for the device.
  void ReleaseExpiredSessions(const std::vector<std::string>& Sessions);
  std::string GetKktTrafficLogFileName() const;
  // Empty unless the driver log option and the registration's logging are on.
  std::string GetKktDriverLogFileName();
  bool HasTrafficLog() const { return FTrafficLog != nullptr; }

  // ---- Connection, managed mode, metrics ------------------------------------------
  // One step of the connection worker.
  void ConnectionTick();
  // "kkt.connect": the driver's connect result (a failure is a result, not an error).
  std::int32_t Connect(const std::string& Session, const std::string& ClientIp) override;
  // A managed device's first connection attempt (with its first metrics read) runs
  // on the worker right after construction; a request that needs the device waits
  // here for it, at most the connection time-out, so that it does not find the
  // driver not yet connected.
  // Returns at once in manual mode, after the attempt and once terminating.
  void WaitForFirstConnectAttempt() override;
  // "kkt.disconnect": a no-op for a managed device; in manual mode detaches the
  // session and releases the driver when it was the last.
  std::int32_t Disconnect(const std::string& Session);
  // Disconnect, then the status: the runtime stays registered whatever the request named.
  void DisconnectSession(const std::string& Session, const TOptional<TConnectionParams>& Named,
                         TKKTStatus& Status) override;
  // Owner is the client session asking (empty: the server itself); while another
  // client holds the lock the switch is refused with kRpcKktLocked, in either mode.
  std::int32_t SetManagedMode(bool Managed, const std::string& Owner = {});
  std::int32_t ConnectAndReadMetrics();
  // Rewrites the traffic-log header from the stored files (after a save).
  void RefreshTrafficLogHeader();

  // ---- Access, locks ---------------------------------------------------------------
  // Raises kRpcKktBusy during a firmware task, and in managed mode kRpcKktBusy / kRpcKktLocked when
  // another owner holds the device.
  void CheckAccess(const std::string& Owner);
  // kRpcKktLocked when a client other than Owner holds the lock, in either mode: the
  // registry's changes and a mode switch would hand the device to someone else.
  void CheckClientLock(const std::string& Owner);
  // The lock expires TimeoutMs after it was taken (on the monotonic clock).
  void LockForClient(const std::string& Owner, const std::string& ClientIp,
                     const std::string& LockedBy, std::int32_t TimeoutMs,
                     const std::string& Message) override;
  void UnlockForClient(const std::string& Owner) override;
  // The lock as it was; clears any lock but a firmware task's.
  TLockInfo AdminUnlock() override;
  void LockForServerTask(const std::string& TaskId, const std::string& Message);
  void UnlockServerTask(const std::string& TaskId);
  TLockInfo GetLockStatus();

  // ---- Commands and tasks -------------------------------------------------------------
  // One command frame; the driver's result (a device error is a result). Raises
  // the coded refusals (kRpcKktLocked, kRpcKktBusy, kRpcNoConnection) and driver host failures.
  // Description, when given, gets this exchange's own result description (a
  // later status read may already show another request's).
  // The exchange is RunKktCommandExchange's; the runtime's side: the access check
  // before and under the I/O lock, a ready driver, a manual-mode session's
  // connection, the close-shift observer.
  std::int32_t SendCommand(const std::string& Owner, const TBytes& Tx, TBytes& Rx,
                           std::int32_t ResponseTimeoutMs,
                           std::string* Description = nullptr) override;
  void PublishTaskStatus(const TTaskStatus& Task);
  // Only a running firmware update can be cancelled; 0 when the request was noted.
  std::int32_t CancelTask(const std::string& TaskId);
  std::int32_t WriteTables(const std::string& TaskId, const std::string& FileName);
  std::int32_t CollectMetrics(const std::string& TaskId);

  // ---- Firmware update -------------------------------------------------------------------
  // Runs a firmware update to its end on the calling thread; 0 for success or a
  // cancellation, else the failure code. Raises kRpcInvalidParams for a missing
  // file, kRpcKktLocked / kRpcKktBusy when the device is held by another owner,
  // and whatever a step raises.
  std::int32_t UpdateFirmware(const std::string& TaskId, const std::string& FileName,
                              std::int32_t UpdateType, const std::string& Source);
  // The update type that lets the device's attachment choose the driver's method.
  static constexpr std::int32_t kAutoDetectUpdateType = 100;
  std::int32_t UpdateFirmwareManual(const std::string& TaskId, const std::string& FileName,
                                    std::int32_t UpdateType);
  // The result code and description the server task (firmware update, metrics
  // collection, table write) with this task id (letter case ignored) ended with,
  // and whether it ended cancelled; false while none has. Kept apart from the last
  // result, which the connection worker overwrites as soon as it talks again.
  bool GetServerTaskResult(const std::string& TaskId, std::int32_t& Code, std::string& Description,
                           bool* Cancelled = nullptr);

  // ---- Automatic firmware updates (on when the options enable them) -----------------
  // One check of the automatic firmware worker, on its thread; raises what the
  // firmware task raises.
  void AutoFirmwareCheck();
  // After every command sent through the driver: a successful close-shift frame
  // (first byte 0x41) arms the trigger of a legacy update.
  void ObserveCloseShiftCommand(const TBytes& Frame, std::int32_t Result);

  // ---- Status ---------------------------------------------------------------------------
  // The registration is read without a lock, the rest under the state lock; an
  // expired client lock is cleared first. Any thread; waits only for the state lock.
  TKKTStatus GetStatus();
  // The same written over every field of Status, so that a list of statuses is
  // filled in place rather than each record moved into it.
  void GetStatus(TKKTStatus& Status) override;
  TKktDeviceLabel GetDeviceLabel() const override;
  // True (and Info filled) when the UDP search broadcast announces this device.
  bool GetUdpSearchBroadcastInfo(TUdpSearchBroadcastInfo& Info);

  // ---- Firmware task gates -------------------------------------------------------------
  // kRpcKktBusy "KKT is busy with server task" while a firmware task is active.
  void EnsureNoFirmwareTask(const std::string& Operation);
  bool IsTaskCancelRequested(const std::string& TaskId);
  // True when this call set the flag (an active task with this id, not yet asked).
  bool RequestTaskCancel(const std::string& TaskId);
  // 500 while a firmware quarantine is active or when IntervalMs < 1, else IntervalMs.
  std::int32_t GetConnectionWorkerDelay(std::int32_t IntervalMs);
  // One poll of a firmware quarantine (connection worker only); true while it stays.
  bool CheckFirmwareQuarantine(const std::string& TaskId);

 private:
  friend class TConnectionWorker;
  // The runtime's side of one command exchange (kkt_runtime_access.cpp).
  class TCommandSite;

  // The state and I/O locks, entered with a context naming the caller (a literal);
  // a wait of 100 ms or more is written as a PERF event. Released when the guard goes.
  class SCOPED_CAPABILITY TStateLockGuard : public TLockWaitGuard {
   public:
    explicit TStateLockGuard(TKktRuntime& Runtime, std::string_view Context = {})
        ACQUIRE(Runtime.FStateLock);
    ~TStateLockGuard() RELEASE() = default;
  };
  class SCOPED_CAPABILITY TIoLockGuard : public TLockWaitGuard {
   public:
    explicit TIoLockGuard(TKktRuntime& Runtime, std::string_view Context = {})
        ACQUIRE(Runtime.FIoLock);
    ~TIoLockGuard() RELEASE() = default;
  };
  IClock& Clock() const { return *FClock; }

  // The frame of a server task on the device: its lock, the published status from
  // "started" through WorkStage (progress 50) to the end, the I/O lock and a ready
  // driver around Work, which sets the final stage, code and description.
  std::int32_t RunServerTask(const std::string& TaskId, const std::string& TaskName,
                             const std::string& BusyMessage, const std::string& WorkStage,
                             const std::function<std::int32_t(TTaskStatus& Task)>& Work);
  // Readiness: raises kRpcNoConnection while terminating; waits for a held runtime's
  // Start (up to the connection time-out); creates the driver on the host.
  void EnsureDriverReady();
  void WaitForStart();
  // Waits (up to the connection time-out) until a held runtime has started or
  // stops; no lock held.
  void AwaitStartGate();
  // For a lock change on a runtime whose Start has not come: kRpcNoConnection.
  void RefuseWhileHeld() REQUIRES(FStateLock);
  void EnsureDriverCreated();

  // Traffic-log header; the callers hold the state lock (not the constructor).
  void WriteKktTrafficLogHeader() REQUIRES(FStateLock);
  std::string ReadStoredRegistrationText();
  std::string ReadStoredMetricsText();
  std::string BuildKktTrafficRuntimeJson() const REQUIRES(FStateLock);
  void WriteTrafficMarker(const std::string& Level, const std::string& Text);

  // Connection and metrics.
  void LoadKktMetricsSnapshot() REQUIRES(FStateLock);
  // Description, when given, gets this read's own result description.
  std::int32_t ReadMetrics(const std::string& Reason, std::string* Description = nullptr)
      REQUIRES(FIoLock);
  void ApplyMetricsReadSuccess(const TKKTMetrics& Metrics, TDateTime At) REQUIRES(FStateLock);
  void ApplyMetricsReadFailure(TDateTime At, std::int32_t Code, const std::string& Description)
      REQUIRES(FStateLock);
  bool IsMetricsReadDue(std::uint64_t Now) const REQUIRES(FStateLock);
  void UpdateConnectedState(bool Connected, std::int32_t Code, const std::string& Description,
                            bool Track);
  std::int32_t EnsureManualConnection(const std::string& Owner, const std::string& Operation);
  void MarkFirstConnectAttemptDone();
  void ReleaseDriverOfExpiredSessions();  // connection worker
  void RememberManualSession(const std::string& Session, const std::string& ClientIp)
      REQUIRES(FStateLock);
  bool DetachManualSession(const std::string& Session) REQUIRES(FStateLock);
  std::int32_t DisconnectAndDestroyDriver(const std::string& Reason) REQUIRES(FIoLock);
  bool GetKktPiotEnabled();

  // Access and locks.
  void ExpireKktLockIfDue() REQUIRES(FStateLock);
  TLockInfo GetLockInfo() REQUIRES(FStateLock);
  // GetStatus into Status; Fresh: Status is a new record, whose idle task and
  // busy fields need no reset.
  void WriteStatus(TKKTStatus& Status, bool Fresh);
  void ClearLock() REQUIRES(FStateLock);
  bool ClientOwnsLock(const std::string& Owner) const REQUIRES(FStateLock);
  [[noreturn]] void RaiseBusy(const std::string& Operation) REQUIRES(FStateLock);
  [[noreturn]] void RaiseLocked(const std::string& Message) REQUIRES(FStateLock);
  // RaiseLocked when a client other than Owner holds the lock, in either mode.
  void RefuseOtherClientLock(const std::string& Owner) REQUIRES(FStateLock);
  // The server task Owner takes the lock (no expiry); RaiseBusy(BusyOperation)
  // while another running server task holds it, RaiseLocked while anyone else does.
  void TakeServerTaskLock(const std::string& Owner, const std::string& BusyOperation,
                          const std::string& Message) REQUIRES(FStateLock);
  bool IsKktFirmwareTaskActive() const REQUIRES(FStateLock);
  bool IsFirmwareQuarantineActive() const REQUIRES(FStateLock);
  bool IsActiveQuarantineOf(const std::string& TaskId) const REQUIRES(FStateLock);
  void CleanupFirmwareConnection(const std::string& TaskId, const std::string& Reason)
      REQUIRES(FIoLock);

  // The steps of a firmware update; the working state of one run is TFirmwareRun,
  // and TFirmwareClosing gives the device back however the run ends.
  struct TFirmwareRun;
  class TFirmwareClosing;
  // Start: takes the device and starts the native updater. False when it failed to
  // start within the time limit, which FailFirmwareStart then reports.
  bool StartFirmwareRun(TFirmwareRun& Run);
  std::int32_t FailFirmwareStart(TFirmwareRun& Run, TFirmwareClosing& Closing);
  // Poll: until a terminal status or a cancellation time-out (quarantine).
  void PollFirmwareRun(TFirmwareRun& Run);
  // Finish: the task's end record, the device given back, the last result.
  std::int32_t FinishFirmwareRun(TFirmwareRun& Run, TFirmwareClosing& Closing);
  void BeginFirmwareTask(const std::string& TaskId, const std::string& Message,
                         const TTaskStatus& Task);
  std::int32_t StartNativeFirmwareUpdate(TFirmwareRun& Run) REQUIRES(FIoLock);
  std::int32_t PrepareFirmwareConnection(TFirmwareRun& Run) REQUIRES(FIoLock);
  std::int32_t SelectFirmwareUpdateMethod(std::int32_t UpdateType);
  void PollFirmwareUpdateStatus(TFirmwareRun& Run);
  void PublishFirmwareProgress(TFirmwareRun& Run);
  void FinishFirmwareTask(TFirmwareRun& Run);
  // Gives the device back after a run that did not end in quarantine; never raises.
  void EndFirmwareTask(TFirmwareRun& Run);
  void SetFirmwareLastResult(const TFirmwareRun& Run);
  void SetServerTaskResult(const std::string& TaskId, std::int32_t Code,
                           const std::string& Description, bool Cancelled);
  std::string NextSendTaskId();

  // Automatic firmware updates.
  bool AutoFirmwareGateOpen() REQUIRES(FStateLock);
  bool AutoFirmwareRecheck(std::string_view Context);
  bool AutoFirmwarePrecheck(TDateTime& ShiftClosedAt) REQUIRES(FIoLock);
  bool IsUpdateJsonScheduleAllowed(const TRellFirmwareUpdateResponse& Descriptor) REQUIRES(FIoLock);
  void StartLegacyBinFirmware(const TAutoFirmwareCandidate& Candidate, const std::string& Key,
                              const std::string& Serial, bool TriggerReady);
  void StartUpdateJsonFirmware(const TAutoFirmwareCandidate& Candidate, const std::string& Key,
                               const std::string& Serial);
  void MarkAutoFirmwareStarted(const std::string& Key);
  std::string AutoFirmwareTaskId(const std::string& Prefix);

  // Declaration order is the order of construction; the destructor frees the
  // threads and the driver host explicitly first.
  TMutex FStateLock;
  TMutex FIoLock ACQUIRED_BEFORE(FStateLock);
  TUseGate FUses;

  // Fixed after construction, read without a lock. The registration (name,
  // connection, PIoT and log parameters) never changes: a changed registration gets
  // a new runtime. The traffic log and the storages lock themselves; the storages
  // and the traffic log are freed by the destructor.
  IClock* FClock;
  std::string FPerfDetailPrefix;  // "kkt_id=<id>, context="
  const std::string FKktId;
  // As given, the folders trimmed (NormalizeKktRuntimeOptions).
  const TKktRuntimeOptions FOptions;
  std::string FName;
  TConnectionParams FConnectionParams;
  TPiotParams FPiotParams;
  TLogParams FLogParams;
  std::string FKktLogDir;
  std::unique_ptr<TFileLogger> FTrafficLog;
  std::unique_ptr<TRegistryStorage> FRegistryStorage;
  std::unique_ptr<TMetricsStorage> FMetricsStorage;

  // Guarded by the state lock.
  std::map<std::string, std::string> FManualSessions GUARDED_BY(FStateLock);
  bool FManaged GUARDED_BY(FStateLock) = false;
  TKktLinkState FLinkState GUARDED_BY(FStateLock);
  bool FConnected GUARDED_BY(FStateLock) = false;
  TKKTMetrics FMetrics GUARDED_BY(FStateLock);
  std::int32_t FLastResultCode GUARDED_BY(FStateLock) = 0;
  std::string FLastResultDescription GUARDED_BY(FStateLock) = "Created";
  std::string FLockOwner GUARDED_BY(FStateLock);
  std::string FLockClientIp GUARDED_BY(FStateLock);
  std::string FLockedBy GUARDED_BY(FStateLock);
  std::string FLockMessage GUARDED_BY(FStateLock);
  // Shown to clients, local time.
  TDateTime FLockExpiresAt GUARDED_BY(FStateLock) = 0;
  // Decides the expiry: a wall-clock change moves no lock.
  std::uint64_t FLockExpiresTick GUARDED_BY(FStateLock) = 0;
  TTaskStatus FActiveTask GUARDED_BY(FStateLock);
  std::string FLastServerTaskId GUARDED_BY(FStateLock);
  std::int32_t FLastServerTaskResultCode GUARDED_BY(FStateLock) = 0;
  std::string FLastServerTaskResultDescription GUARDED_BY(FStateLock);
  bool FLastServerTaskCancelled GUARDED_BY(FStateLock) = false;
  bool FTerminating GUARDED_BY(FStateLock) = false;
  bool FStopped GUARDED_BY(FStateLock) = false;
  bool FStartHeld GUARDED_BY(FStateLock) = false;
  // BeginRemoval came: no client lock is taken.
  bool FRemoving GUARDED_BY(FStateLock) = false;
  std::uint64_t FNextMetricsTick GUARDED_BY(FStateLock) = 0;
  TMetricsStatus FMetricsStatus GUARDED_BY(FStateLock);
  std::uint64_t FNextAutoFirmwareCheckTick GUARDED_BY(FStateLock) = 0;
  bool FCloseShiftTriggerPending GUARDED_BY(FStateLock) = false;
  std::uint64_t FCloseShiftTriggerDueTick GUARDED_BY(FStateLock) = 0;
  TDateTime FShiftClosedAt GUARDED_BY(FStateLock) = 0;
  std::string FLastAutoFirmwareKey GUARDED_BY(FStateLock);
  // Expired sessions left a manual device with none.
  bool FReleaseDriverPending GUARDED_BY(FStateLock) = false;

  // Set once the runtime may talk to its device (at once unless held) or stops.
  platform::TWakeEvent FStartGate;
  std::atomic<std::uint64_t> FSendSequence{0};
  // Set once the worker's first tick has tried to connect (or will not); its lock
  // is never held with another.
  TMutex FFirstConnectLock;
  std::condition_variable_any FFirstConnectCond;
  bool FFirstConnectAttemptDone GUARDED_BY(FFirstConnectLock) = false;

  // Fixed after construction (freed by the destructor, the threads first).
  std::unique_ptr<TAutoFirmwareRepository> FFirmwareRepository;

  std::unique_ptr<TKktDriverThreadHost> FDriverHost;
  std::unique_ptr<TConnectionWorker> FConnectionWorker;
  std::unique_ptr<TAutoFirmwareWorker> FAutoFirmwareWorker;
};

}  // namespace vessor
