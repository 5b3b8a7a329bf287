// TKktRuntime: the access check, client and server-task locks with expiry, the
// active task record, the command exchange, the two server tasks, the status and
// the UDP announcement filter.
#include "server/foundation/errors.h"
#include "server/foundation/logger.h"
#include "server/runtime/kkt_command_exchange.h"
#include "server/runtime/kkt_driver_thread_host.h"
#include "server/runtime/kkt_runtime.h"
#include "server/text/text_utils.h"

namespace vessor {

namespace {

std::string ServerTaskOwner(const std::string& TaskId) {
  return kServerTaskOwnerPrefix + TaskId;
}

}  // namespace

// ---- Lock fields (state lock held) ------------------------------------------------------------

void TKktRuntime::ClearLock() {
  FLockOwner.clear();
  FLockClientIp.clear();
  FLockedBy.clear();
  FLockMessage.clear();
  FLockExpiresAt = 0;
  FLockExpiresTick = 0;
}

bool TKktRuntime::ClientOwnsLock(const std::string& Owner) const {
  // A client can never pass for a server task, whatever its session id says.
  return !FLockOwner.empty() && FLockOwner == Owner && !IsServerTaskLockOwner(Owner);
}

void TKktRuntime::ExpireKktLockIfDue() {
  if (FLockOwner.empty() || FLockExpiresTick == 0) return;
  if (Clock().TickMs() > FLockExpiresTick) {
    LogDebugEvent("runtime.lock.expired",
                  "kkt_id=" + FKktId + ", owner=" + LockOwnerForLog(FLockOwner));
    ClearLock();
  }
}

TLockInfo TKktRuntime::GetLockInfo() {
  ExpireKktLockIfDue();
  TLockInfo info;  // InitLockInfo's values
  info.Locked = !FLockOwner.empty();
  info.LockedBy = FLockedBy.empty() ? FLockOwner : FLockedBy;
  info.ClientIp = FLockClientIp;
  info.Message = FLockMessage;
  info.ExpiresAt = FLockExpiresAt;
  if (info.Locked) {
    const std::uint64_t now = Clock().TickMs();
    info.RemainingMs =
        FLockExpiresTick > now ? static_cast<std::int64_t>(FLockExpiresTick - now) : 0;
  }
  return info;
}

void TKktRuntime::RaiseBusy(const std::string& Operation) {
  throw EVessorException(kRpcKktBusy, "KKT is busy with server task",
                         BuildBusyErrorData("server_task", FKktId, "", Operation, false, false, "",
                                            -1, TaskStatusToJson(FActiveTask), FActiveTask.TaskId));
}

void TKktRuntime::RaiseLocked(const std::string& Message) {
  throw EKktLockedException(Message, LockInfoToJson(GetLockInfo()));
}

TLockInfo TKktRuntime::GetLockStatus() {
  TStateLockGuard state(*this);
  return GetLockInfo();
}

// ---- Access ---------------------------------------------------------------------------------

void TKktRuntime::CheckAccess(const std::string& Owner) {
  // A replacement knows its lock only once started; a device operation that finds
  // it still held is refused by the driver's readiness check.
  AwaitStartGate();
  TStateLockGuard state(*this);
  ExpireKktLockIfDue();
  if (IsKktFirmwareTaskActive()) RaiseBusy("access");
  // A client lock is not enforced on a manual-mode device.
  if (!FManaged) return;
  if (!FLockOwner.empty() && !ClientOwnsLock(Owner)) {
    if (IsServerTaskLockOwner(FLockOwner) && FActiveTask.Active) RaiseBusy("access");
    RaiseLocked("KKT is locked");
  }
}

void TKktRuntime::RefuseOtherClientLock(const std::string& Owner) {
  ExpireKktLockIfDue();
  // Unlike a device command, a change of the device itself is refused in manual
  // mode too: it would drop the lock or hand the device to another session.
  if (FLockOwner.empty() || IsServerTaskLockOwner(FLockOwner)) return;
  if (!ClientOwnsLock(Owner)) RaiseLocked("KKT is locked");
}

void TKktRuntime::CheckClientLock(const std::string& Owner) {
  // No wait for a held runtime's start: this runs under the registry's lock, and the
  // registry's own changes of a device come only after its replacement has started.
  TStateLockGuard state(*this, "runtime.client_lock.check");
  RefuseOtherClientLock(Owner);
}

TKktClientLock TKktRuntime::GetClientLock() {
  TStateLockGuard state(*this, "runtime.client_lock.get");
  ExpireKktLockIfDue();
  if (FLockOwner.empty() || IsServerTaskLockOwner(FLockOwner)) return {};
  return {FLockOwner, FLockClientIp, FLockedBy, FLockMessage, FLockExpiresAt, FLockExpiresTick};
}

void TKktRuntime::BeginRemoval(const std::string& Owner) {
  TStateLockGuard state(*this, "runtime.removal");
  // One section with the check: a lock either came before it and refuses the
  // removal, or comes after it and is refused itself.
  if (!Owner.empty()) RefuseOtherClientLock(Owner);
  FRemoving = true;
}

void TKktRuntime::CancelRemoval() {
  TStateLockGuard state(*this, "runtime.removal");
  FRemoving = false;
}

// ---- Client lock ------------------------------------------------------------------------------

void TKktRuntime::LockForClient(const std::string& Owner, const std::string& ClientIp,
                                const std::string& LockedBy, std::int32_t TimeoutMs,
                                const std::string& Message) {
  if (TimeoutMs <= 0)
    throw EVessorException(kRpcInvalidParams, "lock_timeout_ms must be greater than 0");
  AwaitStartGate();
  // The lock's answer shows the device as its first connection attempt left it.
  WaitForFirstConnectAttempt();
  TStateLockGuard state(*this);
  RefuseWhileHeld();
  if (FRemoving)
    throw EVessorException(kRpcKktBusy, "KKT registration is being changed",
                           BuildBusyErrorData("registration_change", FKktId, "", "lock", false,
                                              false, "", -1, std::nullopt, ""));
  ExpireKktLockIfDue();
  if (!FLockOwner.empty() && !ClientOwnsLock(Owner)) RaiseLocked("KKT is locked");
  // A client lock under a server task's owner text would pass for that task's lock.
  if (IsServerTaskLockOwner(Owner))
    throw EVessorException(kRpcInvalidParams, "Session id must not begin with \"" +
                                                  std::string(kServerTaskOwnerPrefix) + "\"");
  const std::string lockedBy = TrimText(LockedBy);
  FLockOwner = Owner;
  FLockClientIp = ClientIp;
  FLockedBy = lockedBy.empty() ? std::string("client") : lockedBy;
  FLockMessage = Message;
  FLockExpiresAt = Clock().Now() + static_cast<double>(TimeoutMs) / kMsPerDay;
  FLockExpiresTick = Clock().TickMs() + static_cast<std::uint64_t>(TimeoutMs);
  LogDebugEvent("runtime.lock.client", "kkt_id=" + FKktId + ", owner=" + LockOwnerForLog(Owner) +
                                           ", locked_by=" + FLockedBy + ", client_ip=" + ClientIp +
                                           ", timeout_ms=" + std::to_string(TimeoutMs) +
                                           ", message=" + EscapeLogText(Message, 512));
}

void TKktRuntime::UnlockForClient(const std::string& Owner) {
  AwaitStartGate();
  TStateLockGuard state(*this);
  RefuseWhileHeld();
  ExpireKktLockIfDue();
  if (FLockOwner.empty()) return;
  if (!ClientOwnsLock(Owner)) RaiseLocked("KKT is locked by another owner");
  LogDebugEvent("runtime.unlock.client", "kkt_id=" + FKktId + ", owner=" + LockOwnerForLog(Owner));
  ClearLock();
}

TLockInfo TKktRuntime::AdminUnlock() {
  AwaitStartGate();
  TStateLockGuard state(*this);
  RefuseWhileHeld();
  ExpireKktLockIfDue();
  if (IsKktFirmwareTaskActive()) RaiseBusy("admin_unlock");
  TLockInfo info = GetLockInfo();
  if (!FLockOwner.empty())
    LogWarn("KKT admin unlock: kkt_id=" + FKktId + ", previous_owner=" +
            LockOwnerForLog(FLockOwner) + ", previous_locked_by=" + info.LockedBy);
  ClearLock();
  return info;
}

// ---- Server-task lock -------------------------------------------------------------------------

void TKktRuntime::LockForServerTask(const std::string& TaskId, const std::string& Message) {
  const std::string owner = ServerTaskOwner(TaskId);
  AwaitStartGate();
  TStateLockGuard state(*this);
  RefuseWhileHeld();
  ExpireKktLockIfDue();
  if (IsKktFirmwareTaskActive()) RaiseBusy("server_task");
  if (!FManaged) {
    LogDebugEvent("runtime.lock.server_task.skip_manual",
                  "kkt_id=" + FKktId + ", task_id=" + TaskId);
    return;
  }
  TakeServerTaskLock(owner, "server_task", Message);
  LogDebugEvent("runtime.lock.server_task", "kkt_id=" + FKktId + ", task_id=" + TaskId +
                                                ", message=" + EscapeLogText(Message, 512));
}

void TKktRuntime::TakeServerTaskLock(const std::string& Owner, const std::string& BusyOperation,
                                     const std::string& Message) {
  if (!FLockOwner.empty() && FLockOwner != Owner) {
    if (IsServerTaskLockOwner(FLockOwner) && FActiveTask.Active) RaiseBusy(BusyOperation);
    RaiseLocked("KKT is locked");
  }
  FLockOwner = Owner;
  FLockClientIp = "127.0.0.1";
  FLockedBy = "vessor";
  FLockMessage = Message;
  FLockExpiresAt = 0;
  FLockExpiresTick = 0;
}

void TKktRuntime::UnlockServerTask(const std::string& TaskId) {
  TStateLockGuard state(*this);
  if (FLockOwner != ServerTaskOwner(TaskId)) return;
  LogDebugEvent("runtime.unlock.server_task", "kkt_id=" + FKktId + ", task_id=" + TaskId);
  ClearLock();
}

// ---- Task record -------------------------------------------------------------------------------

void TKktRuntime::PublishTaskStatus(const TTaskStatus& Task) {
  TStateLockGuard state(*this, "runtime.task_status");
  const bool sameId = FActiveTask.Active && EqualsNoCase(FActiveTask.TaskId, Task.TaskId);
  if (Task.Active) {
    const bool heldByServerTask =
        FActiveTask.Active && EqualsNoCase(FLockOwner, ServerTaskOwner(FActiveTask.TaskId));
    // A command or another task cannot overwrite the record of the task that holds
    // the device.
    if (heldByServerTask && !sameId) return;
    TTaskStatus record = Task;
    // A cancellation requested meanwhile survives the update.
    if (sameId) record.CancelRequested = Task.CancelRequested || FActiveTask.CancelRequested;
    FActiveTask = record;
  } else if (sameId) {
    InitTaskStatus(FActiveTask);
  }
}

std::string TKktRuntime::NextSendTaskId() {
  // Not the session id: that is the lock credential, and the record is shown to
  // every client.
  return "sync-send:" + std::to_string(++FSendSequence);
}

std::int32_t TKktRuntime::CancelTask(const std::string& TaskId) {
  TTaskStatus copy;
  {
    TStateLockGuard state(*this, "runtime.cancel_task.snapshot");
    copy = FActiveTask;
  }
  if (!copy.Active || !EqualsNoCase(copy.TaskId, TaskId))
    throw EVessorException(kRpcTaskNotFound, "Active task not found: " + QuoteClientText(TaskId),
                           BuildTaskErrorData("active_task", TaskId, FKktId));
  if (!EqualsNoCase(copy.TaskName, "update_firmware"))
    throw EVessorException(
        kRpcKktBusy, "Task can not be cancelled: " + QuoteClientText(TaskId),
        BuildBusyErrorData("task_not_cancellable", FKktId, "", "cancel_task", false, false, "", -1,
                           TaskStatusToJson(copy), TaskId));
  RequestTaskCancel(TaskId);
  LogInfo("Task cancellation requested: kkt_id=" + FKktId + ", task_id=" + TaskId + ", task_name=" +
          copy.TaskName + "; firmware worker will send non-blocking native cancellation request");
  return 0;
}

// ---- Command exchange
// ----------------------------------------------------------------------------

// The runtime's side of one exchange: the record is the runtime's active task, the
// device is made ready (and, in manual mode, connected for the session) under the
// I/O lock, and a close-shift frame is observed.
class TKktRuntime::TCommandSite final : public IKktCommandExchangeSite {
 public:
  TCommandSite(TKktRuntime& Runtime, const std::string& Owner) : Runtime(Runtime), Owner(Owner) {}

  void BeginCommandTask(TTaskStatus& Task) override {
    Task.TaskId = Runtime.NextSendTaskId();
    Runtime.PublishTaskStatus(Task);
  }
  void PublishCommandTask(const TTaskStatus& Task) override { Runtime.PublishTaskStatus(Task); }
  void EndCommandTask(TTaskStatus& Task) override {
    Task.Active = false;
    Runtime.PublishTaskStatus(Task);
  }
  std::int32_t SendOverLink(const TSend& Send) override {
    TIoLockGuard io(Runtime);
    // A lock or a firmware task may have come while this request waited.
    Runtime.CheckAccess(Owner);
    Runtime.EnsureDriverReady();
    Runtime.EnsureManualConnection(Owner, "send_command");
    return Send(
        {*Runtime.FDriverHost, Runtime.FTrafficLog.get(), Runtime.FConnectionParams, nullptr});
  }
  void RecordCommandOutcome(const TBytes& Tx, const TBytes& Rx,
                            const TKktCommandOutcome& Outcome) override {
    Runtime.ObserveCloseShiftCommand(Tx, Outcome.Result);
    LogDebugEvent("runtime.send.result",
                  "kkt_id=" + Runtime.FKktId + ", owner=" + LockOwnerForLog(Owner) +
                      ", result_code=" + std::to_string(Outcome.Result) + ", driver_result_code=" +
                      std::to_string(Outcome.DriverCode) + ", rx_len=" + std::to_string(Rx.size()) +
                      ", description=" + Outcome.Description);
    Runtime.UpdateConnectedState(Outcome.Connected, Outcome.DriverCode, Outcome.Description, true);
  }

 private:
  TKktRuntime& Runtime;
  const std::string& Owner;
};

std::int32_t TKktRuntime::SendCommand(const std::string& Owner, const TBytes& Tx, TBytes& Rx,
                                      std::int32_t ResponseTimeoutMs, std::string* Description) {
  Rx.clear();
  LogDebugEvent("runtime.send.call",
                "kkt_id=" + FKktId + ", owner=" + LockOwnerForLog(Owner) +
                    ", tx_len=" + std::to_string(Tx.size()) +
                    ", response_timeout_ms=" + std::to_string(ResponseTimeoutMs));
  // Refused at once when locked, before anything is published or queued.
  CheckAccess(Owner);
  WaitForFirstConnectAttempt();
  TCommandSite site(*this, Owner);
  return RunKktCommandExchange(site, Clock(), Tx, Rx, ResponseTimeoutMs, Description);
}

// ---- Server tasks
// ---------------------------------------------------------------------------------

std::int32_t TKktRuntime::RunServerTask(const std::string& TaskId, const std::string& TaskName,
                                        const std::string& BusyMessage,
                                        const std::string& WorkStage,
                                        const std::function<std::int32_t(TTaskStatus&)>& Work) {
  LockForServerTask(TaskId, BusyMessage);

  TTaskStatus task;
  InitTaskStatus(task);
  task.Active = true;
  task.TaskId = TaskId;
  task.TaskName = TaskName;
  task.Progress = 0;
  task.Stage = "started";
  task.StartedAt = Clock().Now();
  PublishTaskStatus(task);

  auto finish = [&] {
    task.Active = false;
    PublishTaskStatus(task);
    UnlockServerTask(TaskId);
  };
  // Published before the lock is given back: whoever reports the task reads its
  // own outcome, not what a later exchange wrote as the last result.
  auto record = [&] {
    SetServerTaskResult(TaskId, task.ResultCode, task.ResultDescription, false);
  };
  std::int32_t result = 0;
  try {
    TIoLockGuard io(*this);
    EnsureDriverReady();
    task.Stage = WorkStage;
    task.Progress = 50;
    PublishTaskStatus(task);
    result = Work(task);
    task.Progress = 100;
    task.FinishedAt = Clock().Now();
    PublishTaskStatus(task);
    record();
  } catch (...) {
    finish();
    throw;
  }
  finish();
  return result;
}

void TKktRuntime::SetServerTaskResult(const std::string& TaskId, std::int32_t Code,
                                      const std::string& Description, bool Cancelled) {
  TStateLockGuard state(*this, "runtime.server_task.result");
  FLastServerTaskId = TaskId;
  FLastServerTaskResultCode = Code;
  FLastServerTaskResultDescription = Description;
  FLastServerTaskCancelled = Cancelled;
}

bool TKktRuntime::GetServerTaskResult(const std::string& TaskId, std::int32_t& Code,
                                      std::string& Description, bool* Cancelled) {
  TStateLockGuard state(*this, "runtime.server_task.result");
  if (FLastServerTaskId.empty() || !EqualsNoCase(FLastServerTaskId, TaskId)) return false;
  Code = FLastServerTaskResultCode;
  Description = FLastServerTaskResultDescription;
  if (Cancelled) *Cancelled = FLastServerTaskCancelled;
  return true;
}

std::int32_t TKktRuntime::WriteTables(const std::string& TaskId, const std::string& FileName) {
  LogDebugEvent("runtime.write_tables.call",
                "kkt_id=" + FKktId + ", task_id=" + TaskId + ", file=" + FileName);
  return RunServerTask(
      TaskId, "write_tables", "Tables write in progress", "writing tables", [&](TTaskStatus& Task) {
        std::int32_t driverCode = 0;
        std::string description;
        const std::int32_t result = FDriverHost->WriteTables(FileName, driverCode, description);
        Task.Stage = "finished";
        Task.ResultCode = driverCode;
        Task.ResultDescription = description;
        return result;
      });
}

std::int32_t TKktRuntime::CollectMetrics(const std::string& TaskId) {
  LogDebugEvent("runtime.collect_metrics.call", "kkt_id=" + FKktId + ", task_id=" + TaskId);
  return RunServerTask(TaskId, "collect_metrics", "Metrics collection in progress",
                       "reading metrics", [&](TTaskStatus& Task) {
                         FIoLock.AssertHeld();  // Work runs under the I/O lock
                         std::string description;
                         const std::int32_t result =
                             ReadMetrics("manual_collect_metrics", &description);
                         if (result == 0) {
                           Task.Stage = "finished";
                           Task.ResultDescription = "Metrics collected";
                         } else {
                           Task.Stage = "failed";
                           Task.ResultDescription = description;
                         }
                         Task.ResultCode = result;
                         return result;
                       });
}

// ---- Status
// -----------------------------------------------------------------------------------------

TKKTStatus TKktRuntime::GetStatus() {
  TKKTStatus status;
  WriteStatus(status, true);
  return status;
}

void TKktRuntime::GetStatus(TKKTStatus& Status) {
  WriteStatus(Status, false);
}

TKktDeviceLabel TKktRuntime::GetDeviceLabel() const {
  return {.Bypass = false, .KktId = FKktId, .ConnectionKey = {}};
}

void TKktRuntime::WriteStatus(TKKTStatus& Status, bool Fresh) {
  // The registration never changes, so it is copied before the state lock: the
  // lock is held only while the fields other threads write are read.
  Status.Id = FKktId;
  Status.Name = FName;
  Status.ConnectionScope = "registered";
  Status.ConnectionParams = FConnectionParams;
  Status.PiotParams = FPiotParams;
  Status.LogParams = FLogParams;
  TStateLockGuard state(*this);
  Status.Connected = FConnected;
  Status.RuntimeMode = FManaged ? "managed" : "manual";
  Status.ManagedStatus = MakeManagedStatus(FManaged);
  Status.Metrics = FMetrics;
  Status.MetricsStatus = FMetricsStatus;
  Status.LockStatus = GetLockInfo();
  if (FActiveTask.Active) {
    Status.CurrentTask = FActiveTask;
    Status.Busy = true;
    Status.BusyReason =
        EqualsNoCase(FActiveTask.TaskName, "firmware_quarantine") ? "firmware_quarantine" : "task";
  } else if (!Fresh) {
    // InitTaskStatus's values, copied over the old ones without a new record.
    static const TTaskStatus kIdleTask{};
    Status.CurrentTask = kIdleTask;
    Status.Busy = false;
    Status.BusyReason.clear();
  }
  Status.LastResultCode = FLastResultCode;
  Status.LastResultDescription = FLastResultDescription;
}

bool TKktRuntime::GetUdpSearchBroadcastInfo(TUdpSearchBroadcastInfo& Info) {
  Info = TUdpSearchBroadcastInfo();
  TStateLockGuard state(*this);
  if (!FManaged || !FConnected) return false;
  if (!FMetricsStatus.HasMetrics || !FMetricsStatus.LastAttemptSuccess) return false;
  if (LowerTrim(FConnectionParams.ConnectionType) != "tcp") return false;
  const std::string serial = TrimText(FMetrics.KktSerialNumber);
  if (serial.empty()) return false;
  const std::string ip = TrimText(FConnectionParams.IpAddress.GetValueOrDefault(std::string()));
  if (ip.empty()) return false;
  const std::int32_t port = FConnectionParams.TcpPort.GetValueOrDefault(0);
  if (port <= 0) return false;
  Info.KktId = FKktId;
  Info.SerialNumber = serial;
  Info.IpAddress = ip;
  Info.Port = port;
  return true;
}

}  // namespace vessor
