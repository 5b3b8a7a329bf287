// TKktRuntime: the gates that keep other work off a device during a firmware
// task, the task cancellation flag, and the connection tick's poll of a firmware
// quarantine.
#include "server/foundation/logger.h"
#include "server/runtime/kkt_driver_thread_host.h"
#include "server/runtime/kkt_runtime.h"
#include "server/text/text_utils.h"

namespace vessor {

namespace {

// Serves both as the quarantine poll interval and as the fallback for a connection interval of
// zero or less.
constexpr std::int32_t kQuarantineTickDelayMs = 500;

}  // namespace

// Takes no lock itself; the callers here hold the state lock. The quarantine counts as a firmware
// task, so the gate stays shut after the update has given way to it.
bool TKktRuntime::IsKktFirmwareTaskActive() const {
  return FActiveTask.Active && (EqualsNoCase(FActiveTask.TaskName, "update_firmware") ||
                                EqualsNoCase(FActiveTask.TaskName, "firmware_quarantine"));
}

bool TKktRuntime::IsFirmwareQuarantineActive() const {
  return FActiveTask.Active && EqualsNoCase(FActiveTask.TaskName, "firmware_quarantine");
}

bool TKktRuntime::IsActiveQuarantineOf(const std::string& TaskId) const {
  return IsFirmwareQuarantineActive() && EqualsNoCase(FActiveTask.TaskId, TaskId);
}

// Looks at the active task under the state lock and calls RaiseBusy while still holding it; with
// no firmware task it returns quietly.
void TKktRuntime::EnsureNoFirmwareTask(const std::string& Operation) {
  TStateLockGuard state(*this, "runtime.firmware_task.gate");
  if (IsKktFirmwareTaskActive()) RaiseBusy(Operation);
}

bool TKktRuntime::IsTaskCancelRequested(const std::string& TaskId) {
  TStateLockGuard state(*this, "runtime.task.cancel_check");
  return FActiveTask.Active && EqualsNoCase(FActiveTask.TaskId, TaskId) &&
         FActiveTask.CancelRequested;
}

// Only the call that sets the flag returns true. A wrong id, an idle device or a repeated request
// gives false and leaves the stage alone.
bool TKktRuntime::RequestTaskCancel(const std::string& TaskId) {
  TStateLockGuard state(*this, "runtime.task.cancel_requested");
  if (!FActiveTask.Active || !EqualsNoCase(FActiveTask.TaskId, TaskId) ||
      FActiveTask.CancelRequested)
    return false;
  FActiveTask.CancelRequested = true;
  // A stage starting with "timed out;" is kept, so a cancel after a timeout does not hide why the
  // task is ending.
  if (!StartsWithNoCase(FActiveTask.Stage, "timed out;")) FActiveTask.Stage = "cancel requested";
  LogDebugEvent("runtime.task.cancel_requested",
                "kkt_id=" + FKktId + ", task_id=" + TaskId + ", task_name=" + FActiveTask.TaskName);
  return true;
}

std::int32_t TKktRuntime::GetConnectionWorkerDelay(std::int32_t IntervalMs) {
  {
    TStateLockGuard state(*this);
    // The quarantine overrides the configured interval: with 3000 passed in, the worker still
    // comes back after 500 ms.
    if (IsFirmwareQuarantineActive()) return kQuarantineTickDelayMs;
  }
  return IntervalMs <= 0 ? kQuarantineTickDelayMs : IntervalMs;
}

void TKktRuntime::CleanupFirmwareConnection(const std::string& TaskId, const std::string& Reason) {
  bool managed = false;
  bool nextPiot = false;
  {
    TStateLockGuard state(*this, "runtime.firmware_connection_restore.state");
    managed = FManaged;
    // Used for the log line only; nothing is reconnected here.
    nextPiot = managed && FPiotParams.Enabled;
  }
  LogInfo("Firmware connection cleanup: disconnecting native connection: kkt_id=" + FKktId +
          ", task_id=" + TaskId + ", reason=" + Reason + ", managed=" + BoolToLogText(managed) +
          ", next_runtime_piot_enabled=" + BoolToLogText(nextPiot));
  std::int32_t code = 0;
  std::string description;
  try {
    FDriverHost->Disconnect(code, description);
  } catch (const std::exception& e) {
    // A failed disconnect is logged and turned into code -1, so the state below is marked
    // disconnected either way.
    code = -1;
    description = e.what();
    LogWarn("Firmware connection cleanup disconnect failed: kkt_id=" + FKktId +
            ", task_id=" + TaskId + ", error=" + e.what());
  }
  // A managed device is connected again by the woken worker, with its own PIoT setting.
  UpdateConnectedState(false, code, description, false);
}

// Works in three steps: check under the state lock, poll under the IO lock, then record under the
// state lock. True means the quarantine goes on; false means it was cleared or is not this task's.
// If the poll throws, FActiveTask is untouched and the quarantine stays.
bool TKktRuntime::CheckFirmwareQuarantine(const std::string& TaskId) {
  {
    TStateLockGuard state(*this, "runtime.firmware_quarantine.check");
    if (!IsActiveQuarantineOf(TaskId)) return false;
  }
  std::int32_t status = -1;
  std::string text;
  {
    TIoLockGuard io(*this, "runtime.firmware_quarantine.poll");
    EnsureDriverReady();
    std::int32_t code = 0;
    std::string description;
    FDriverHost->GetFirmwareUpdateStatus(status, text, code, description);
    // Status 1 means the updater still runs. On any other status the connection is dropped while
    // the IO lock is still held.
    if (status != 1) CleanupFirmwareConnection(TaskId, "quarantine_terminal");
  }
  bool cleared = false;
  {
    TStateLockGuard state(*this, "runtime.firmware_quarantine.update");
    // The state lock was free during the poll, so the task may have changed; a stale status must
    // not be written over another one.
    if (!IsActiveQuarantineOf(TaskId)) return false;
    FActiveTask.DriverStatus = status;
    FActiveTask.DriverStatusMessage = text;
    if (status == 1) {
      FActiveTask.Stage = "firmware quarantine active: " + text;
    } else {
      FActiveTask.Active = false;
      FActiveTask.Progress = 100;
      FActiveTask.Stage = "firmware quarantine cleared";
      if (!text.empty()) FActiveTask.Stage += ": " + text;
      FActiveTask.FinishedAt = Clock().Now();
      // Only the lock held under this task's own owner name is released; another owner's lock
      // stays.
      if (EqualsNoCase(FLockOwner, kServerTaskOwnerPrefix + TaskId)) ClearLock();
      cleared = true;
    }
  }
  LogDebugEvent("runtime.firmware_quarantine.status",
                "kkt_id=" + FKktId + ", task_id=" + TaskId + ", driver_status=" +
                    std::to_string(status) + ", message=" + EscapeLogText(text, 512));
  if (cleared) {
    LogWarn("Firmware quarantine cleared: kkt_id=" + FKktId + ", task_id=" + TaskId +
            ", driver_status=" + std::to_string(status) + ", message=" + text);
    // Wakes the worker after the state lock is released, so a managed device need not wait out its
    // interval to reconnect.
    if (FConnectionWorker) FConnectionWorker->Wake();
  }
  return !cleared;
}

}  // namespace vessor
