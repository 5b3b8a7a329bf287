// One direct ("bypass") connection to a device that is not registered: its own
// driver host thread and driver, the sessions attached to it, a client lock
// without expiry, the busy count of running device operations, the last result,
// the send in progress, the idle clock and an optional traffic log.
//
// Threads: every public member may be called from any thread. Connect and
// SendCommand block until the connection's host thread has talked to the device
// (without a time limit); WaitForUsers blocks until every counted use is given
// back. Everything else waits only for short state sections. Lock order: the
// manager's lock, then the I/O lock, then the state lock; the use lock alone.
// Failures are exceptions: EVessorException kRpcKktBusy / kRpcNoConnection, EKktLockedException
// kRpcKktLocked, and whatever the driver host raises.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "server/foundation/api_types.h"
#include "server/foundation/clock.h"
#include "server/foundation/date_time.h"
#include "server/foundation/file_logger.h"
#include "server/foundation/json_utils.h"
#include "server/foundation/lock_guard.h"
#include "server/platform/mutex.h"
#include "server/platform/thread_annotations.h"
#include "server/runtime/kkt_command_exchange.h"
#include "server/runtime/kkt_device.h"
#include "server/runtime/kkt_link_state.h"
#include "server/runtime/use_gate.h"

namespace vessor {

class TKktBypassManager;
class TKktDriverThreadHost;

inline constexpr const char* kBypassKktName = "Bypass KKT";
inline constexpr const char* kBypassCreatedDescription = "Bypass connection created";
inline constexpr std::int32_t kBypassDefaultSendTimeoutMs = kKktCommandDefaultTimeoutMs;

// File-name pieces of the bypass traffic log. No state; any thread; never raise
// (BuildBypassTrafficLogFileName may raise what ConnectionParamsToDriverUri raises
// for a type it does not know).
std::string NormalizeComPortForFileName(const std::string& Port);
std::string BuildViaSuffix(const TConnectionParams& Params);
std::string BuildBypassTrafficLogFileName(const TConnectionParams& Params);
// The parameters as JSON text, escaped and cut for a log line.
std::string ConnectionParamsLogText(const TConnectionParams& Params);
// "yyyy-mm-dd hh:nn:ss.zzz".
std::string FormatBypassLogDateTime(TDateTime Value);
// The status answered for a direct connection that a request has just released.
TKKTStatus MakeBypassReleasedStatus(const TConnectionParams& Params,
                                    const std::string& Description);

class TKktBypassConnection final : public IKktDevice {
 public:
  // Starts the host thread and creates its driver (not connected) before it
  // returns; a failure frees what was built and passes the error on. Clock gives
  // the idle clock and task times (none: the system clock). Manager: the manager
  // that holds the connection and shares it between sessions, through which a
  // disconnect releases it (none: a disconnect only detaches the session).
  TKktBypassConnection(const std::string& Key, const TConnectionParams& Params,
                       const std::string& OwnerSession, const std::string& ClientIp,
                       const std::string& LogDir, bool TrafficLogEnabled, IClock* Clock = nullptr,
                       TKktBypassManager* Manager = nullptr);
  // Disconnects and destroys the driver, ends the host thread and closes the
  // traffic log; does not wait for users (the manager does that first).
  ~TKktBypassConnection();
  TKktBypassConnection(const TKktBypassConnection&) = delete;
  TKktBypassConnection& operator=(const TKktBypassConnection&) = delete;

  // Counted uses.
  bool TryAcquireUse(const std::string& Context);
  void ReleaseUse(const std::string& Context);
  // No use is taken from now on, nor a client lock (kRpcKktBusy). With a SessionId,
  // kRpcKktLocked instead while another session holds the lock, checked in one step
  // with the closing, so that no lock is granted on a connection that goes.
  void MarkClosing(const std::string& Reason, const std::string& SessionId = {});
  void WaitForUsers(const std::string& Reason);
  std::int32_t ActiveUses();

  // Sessions.
  void AttachSession(const std::string& SessionId, const std::string& ClientIp);
  // True when no session is attached any more.
  bool DetachSession(const std::string& SessionId);
  bool HasSession(const std::string& SessionId);
  void Touch(const std::string& ClientIp);
  void CheckOwnerSession(const std::string& SessionId);

  bool IsExpired(TDateTime ExpireBefore);
  bool IsBusy();
  // kRpcKktBusy when an operation runs. The busy data names the owner session only to
  // the owner itself (RequestSessionId).
  void EnsureNotBusy(const std::string& Operation, const std::string& RequestSessionId = {});
  // kRpcKktLocked when another session holds the client lock.
  void CheckAccess(const std::string& SessionId);

  // Device operations of SessionId (refused with kRpcKktLocked while another session
  // holds the lock).
  std::int32_t Connect(const std::string& SessionId);
  // The same; the client address was taken when the request acquired the connection.
  std::int32_t Connect(const std::string& SessionId, const std::string& ClientIp) override;
  // The exchange is RunKktCommandExchange's. Connect on send: a connection not
  // connected is connected first (kRpcNoConnection when that fails). Description,
  // when given, gets this exchange's own result description.
  std::int32_t SendCommand(const std::string& SessionId, const TBytes& Tx, TBytes& Rx,
                           std::int32_t TimeoutMs, std::string* Description = nullptr) override;
  // Nothing to wait for: a direct connection connects when a request asks.
  void WaitForFirstConnectAttempt() override {}
  // Sharing: through the manager, which releases the connection once no session is
  // left (Status: the released status) or only detaches this one (Status: the
  // connection's). Named: the parameters the request gave (none: the connection's).
  void DisconnectSession(const std::string& SessionId, const TOptional<TConnectionParams>& Named,
                         TKKTStatus& Status) override;

  // Client lock.
  void Lock(const std::string& SessionId, const std::string& ClientIp, const std::string& LockedBy,
            const std::string& Message);
  void Unlock(const std::string& SessionId);
  void AdminUnlock(TLockInfo& Previous);
  // Lock expiry: none. TimeoutMs is checked as a registered device checks it
  // (kRpcInvalidParams below 1 ms), and the lock lasts until it is unlocked.
  void LockForClient(const std::string& SessionId, const std::string& ClientIp,
                     const std::string& LockedBy, std::int32_t TimeoutMs,
                     const std::string& Message) override;
  void UnlockForClient(const std::string& SessionId) override { Unlock(SessionId); }
  TLockInfo AdminUnlock() override;

  void GetStatus(TKKTStatus& Status) override;
  TKktDeviceLabel GetDeviceLabel() const override;

  const std::string& GetKey() const { return FKey; }
  const TConnectionParams& GetParams() const { return FParams; }
  std::string GetLastClientIp();
  std::string GetTrafficLogFilePath() const;

 private:
  // The connection's side of one command exchange.
  class TCommandSite;

  // The state and I/O locks; a wait of 100 ms or more is written as a PERF event.
  class SCOPED_CAPABILITY TStateLockGuard : public TLockWaitGuard {
   public:
    explicit TStateLockGuard(TKktBypassConnection& Connection) ACQUIRE(Connection.FStateLock);
    ~TStateLockGuard() RELEASE() = default;
  };
  class SCOPED_CAPABILITY TIoLockGuard : public TLockWaitGuard {
   public:
    explicit TIoLockGuard(TKktBypassConnection& Connection) ACQUIRE(Connection.FIoLock);
    ~TIoLockGuard() RELEASE() = default;
  };

  void ShutdownDriver() EXCLUDES(FIoLock);
  void Cleanup();
  void TouchActivity() REQUIRES(FStateLock);
  TJson BuildBusyErrorData(const std::string& Operation, bool ShowOwner) REQUIRES(FStateLock);
  void BeginOperation(const std::string& Operation) EXCLUDES(FStateLock);
  void EndOperation(const std::string& Operation) EXCLUDES(FStateLock);
  void EndOperationLocked(const std::string& Operation) REQUIRES(FStateLock);
  std::string OperationDetail(const std::string& Operation) const REQUIRES(FStateLock);
  void WriteTrafficLogHeader();
  void WriteTrafficMarker(const std::string& Level, const std::string& Text);
  void SetConnectedState(bool Connected, std::int32_t DriverResultCode,
                         const std::string& Description) EXCLUDES(FStateLock);
  void GetLockInfo(TLockInfo& Info) REQUIRES(FStateLock);
  void ClearLock() REQUIRES(FStateLock);
  bool LockedByOther(const std::string& SessionId) const REQUIRES(FStateLock);
  [[noreturn]] void RaiseLocked() REQUIRES(FStateLock);
  void SetCurrentTask(const TTaskStatus& Task) EXCLUDES(FStateLock);

  TMutex FStateLock;
  TMutex FIoLock ACQUIRED_BEFORE(FStateLock);
  TUseGate FUses;

  // Fixed after construction (the host is freed by the destructor); the host runs
  // one request at a time of its own.
  std::unique_ptr<TKktDriverThreadHost> FHost;
  const std::string FKey;
  const TConnectionParams FParams;
  const std::string FOwnerSession;
  IClock* const FClock;
  TKktBypassManager* const FManager;
  std::string FLastClientIp GUARDED_BY(FStateLock);
  std::map<std::string, std::string> FSessions GUARDED_BY(FStateLock);
  bool FConnected GUARDED_BY(FStateLock) = false;
  bool FLocked GUARDED_BY(FStateLock) = false;
  bool FClosing GUARDED_BY(FStateLock) = false;
  std::string FLockOwner GUARDED_BY(FStateLock);
  std::string FLockClientIp GUARDED_BY(FStateLock);
  std::string FLockedBy GUARDED_BY(FStateLock);
  std::string FLockMessage GUARDED_BY(FStateLock);
  bool FBusy GUARDED_BY(FStateLock) = false;
  std::int32_t FOperationCount GUARDED_BY(FStateLock) = 0;
  TDateTime FLastActivity GUARDED_BY(FStateLock) = 0;
  std::int32_t FLastResultCode GUARDED_BY(FStateLock) = 0;
  std::string FLastResultDescription GUARDED_BY(FStateLock);
  TTaskStatus FCurrentTask GUARDED_BY(FStateLock);
  std::uint64_t FSendSequence GUARDED_BY(FStateLock) = 0;
  TKktLinkState FLinkState GUARDED_BY(FStateLock);
  // Fixed after construction (the traffic log, which locks itself, is freed by
  // the destructor).
  std::string FLogDir;
  TLogParams FLogParams;
  std::unique_ptr<TFileLogger> FTrafficLogger;
  std::string FPerfDetailPrefix;
};

}  // namespace vessor
