// TKktRuntime: the firmware update task. It keeps the calling thread for the
// whole update, holds the I/O lock only for the start and for each poll, and
// leaves the device in a firmware quarantine when a cancellation never takes
// effect.
#include <climits>
#include <filesystem>
#include <system_error>

#include "server/foundation/errors.h"
#include "server/foundation/logger.h"
#include "server/platform/fs_path.h"
#include "server/runtime/kkt_driver_thread_host.h"
#include "server/runtime/kkt_runtime.h"

namespace vessor {

namespace {

// The status is polled more often once a cancellation is pending, so its end is noticed sooner.
constexpr std::uint32_t kPollIntervalMs = 500;
constexpr std::uint32_t kCancelPollIntervalMs = 150;

// Zero seconds are ZeroSeconds.
std::int64_t SecondsToMs(std::int64_t Seconds, std::int64_t ZeroSeconds) {
  // With a default of 600, an input of 0 gives 600000 and an input of 5 gives 5000. Negative
  // values are not replaced: -5 becomes -5000, a limit that has passed from the start.
  if (Seconds == 0) Seconds = ZeroSeconds;
  // Saturates instead of overflowing for absurd settings.
  if (Seconds > INT64_MAX / 1000) return INT64_MAX;
  if (Seconds < INT64_MIN / 1000) return INT64_MIN;
  return Seconds * 1000;
}

bool FirmwareFileExists(const std::string& FileName) {
  // The error_code overloads keep file system errors from throwing; a path whose existence cannot
  // be checked is reported as missing.
  std::error_code ec;
  const std::filesystem::path path = platform::Utf8Path(FileName);
  if (!std::filesystem::exists(path, ec) || ec) return false;
  // A directory with that name is not a firmware file.
  return !std::filesystem::is_directory(path, ec);
}

// The task's result for a driver status, and whether the status is terminal. A
// status 2 after a cancellation counts as cancelled (0) only when a client asked
// for it: an update the server itself stopped did not do what was asked of it.
std::int32_t FirmwareStatusToResult(std::int32_t Status, bool TimedOut, bool CancelRequested,
                                    bool CancelledByServerStop, bool& Terminal) {
  // Status 1 alone means that the updater is still working; any other value, known or not, ends
  // the polling.
  Terminal = Status != 1;
  switch (Status) {
    case 1:
      return 1;
    case 0:
      // The device says the update is in: that is success even after the time limit.
      return 0;
    case 2:
      // The time limit is tested before the cancellation, because a time-out requests one itself
      // and would otherwise pass for a client's. Status 2 thus gives -1 after a time-out or a
      // server stop, 0 for a client's request, and 2 when nobody asked.
      if (TimedOut) return -1;
      if (CancelRequested) return CancelledByServerStop ? -1 : 0;
      return 2;
    default:
      // Other codes go through unchanged, so the task reports the value the driver gave.
      return Status;
  }
}

std::uint64_t TicksSince(std::uint64_t Now, std::uint64_t Start) {
  // The values are unsigned: for a Now of 90 and a Start of 100, plain subtraction would give a
  // huge number and pass any limit at once. Here it gives 0.
  return Now >= Start ? Now - Start : 0;
}

}  // namespace

// The state of one update. It lives on the stack of UpdateFirmware and is passed by reference from
// step to step, so it needs no lock. Other threads see only what PublishTaskStatus hands over, and
// their cancel requests come back through IsTaskCancelRequested.
struct TKktRuntime::TFirmwareRun {
  std::string TaskId;
  std::string FileName;
  std::int32_t UpdateType = 0;
  std::string Source;
  // The working copy of the task record; a change becomes visible only when it is published.
  TTaskStatus Task;

  // The seconds are the configured values, used for messages. The milliseconds, where a zero has
  // been replaced by the default, are what the checks compare.
  std::int64_t TimeoutSec = 0;
  std::int64_t CancelTimeoutSec = 0;
  std::int64_t TimeoutMs = 0;
  std::int64_t CancelTimeoutMs = 0;
  std::string TimeoutText;
  std::string CancelTimeoutText;
  std::uint64_t StartTick = 0;

  std::int32_t Result = -1;
  std::int32_t DriverStatus = -1;
  std::string StatusText;
  // Kept apart from StatusText, which each poll overwrites; it explains a failure when the driver
  // gave no status text.
  std::string StartMessage;
  std::int32_t DriverCode = 0;
  std::string DriverDescription;

  // How far the run got, in order; the closing sequence follows from it.
  enum class EPhase {
    // The names matter for cleanup: from Prepared on, the connection must be cleaned up and the
    // worker woken, while Begun has only the lock and the task record to give back.
    Idle,         // nothing taken yet
    Begun,        // the device's lock and its active task are this run's
    Prepared,     // the runtime connection has been handed to the update
    Running,      // the native updater has started
    Quarantined,  // a cancellation never became terminal: the quarantine keeps the device
    Ended,        // the device has been given back
  };
  EPhase Phase = EPhase::Idle;

  // The cancellation, which may meet the time limit and a server stop in any mix.
  bool TimedOut = false;
  // A copy of the shared cancel flag, refreshed on each pass of the polling loop and once more at
  // the end.
  bool CancelRequested = false;
  // Set only after the driver accepted the cancellation. Until then each poll tries again, and
  // afterwards it is not sent twice.
  bool CancelSent = false;
  // This task asked for the cancellation itself because the runtime stops.
  bool CancelledByServerStop = false;
  bool CancelWaitBegun = false;
  std::uint64_t CancelWaitTick = 0;

  bool TimeoutPassed(std::uint64_t Now) const {
    // Counted from before the device is taken, so time spent waiting for the lock or the I/O uses
    // up the limit too. Reaching it exactly counts as passed.
    return static_cast<std::int64_t>(TicksSince(Now, StartTick)) >= TimeoutMs;
  }
};

// ---- The task ------------------------------------------------------------------------------

std::int32_t TKktRuntime::UpdateFirmwareManual(const std::string& TaskId,
                                               const std::string& FileName,
                                               std::int32_t UpdateType) {
  return UpdateFirmware(TaskId, FileName, UpdateType, "manual");
}

// The closing sequence of a run that did not end in quarantine, once, whichever
// way UpdateFirmware leaves: the device is given back, then the connection
// worker is woken when the run had taken the runtime connection.
class TKktRuntime::TFirmwareClosing {
 public:
  // Holds references only, so the run has to be declared before this object and thereby outlive
  // it.
  TFirmwareClosing(TKktRuntime& Runtime, TFirmwareRun& Run) : Runtime(Runtime), Run(Run) {}
  // The wake-up comes after Close: a tick that ran while the firmware task was still active would
  // skip its work, and the reconnect would wait for the next interval.
  ~TFirmwareClosing() {
    Close();
    if (WakeWorker && Runtime.FConnectionWorker) Runtime.FConnectionWorker->Wake();
  }
  // A copy would carry its own wake-up flag and end the same run a second time.
  TFirmwareClosing(const TFirmwareClosing&) = delete;
  TFirmwareClosing& operator=(const TFirmwareClosing&) = delete;

  // Gives the device back now; the wake-up waits for the end of the scope.
  void Close() noexcept {
    using EPhase = TFirmwareRun::EPhase;
    // A quarantined device is kept on purpose. The Ended test makes the destructor harmless after
    // an explicit Close, while the wake-up noted earlier is still sent.
    if (Run.Phase == EPhase::Quarantined || Run.Phase == EPhase::Ended) return;
    // Has to be read before EndFirmwareTask, which overwrites the phase with Ended.
    if (Run.Phase == EPhase::Prepared || Run.Phase == EPhase::Running) WakeWorker = true;
    Runtime.EndFirmwareTask(Run);
  }

 private:
  TKktRuntime& Runtime;
  TFirmwareRun& Run;
  bool WakeWorker = false;
};

std::int32_t TKktRuntime::UpdateFirmware(const std::string& TaskId, const std::string& FileName,
                                         std::int32_t UpdateType, const std::string& Source) {
  TFirmwareRun run;
  run.TaskId = TaskId;
  run.FileName = FileName;
  run.UpdateType = UpdateType;
  run.Source = TrimText(Source);
  // A blank source is treated as a manual start; the value is used in log lines only.
  if (run.Source.empty()) run.Source = "manual";
  run.TimeoutSec = FOptions.FirmwareUpdateTimeoutSec;
  run.CancelTimeoutSec = FOptions.FirmwareCancelTimeoutSec;
  const std::string n = std::to_string(run.TimeoutSec);
  const std::string m = std::to_string(run.CancelTimeoutSec);

  LogDebugEvent("runtime.update_firmware.call",
                "kkt_id=" + FKktId + ", task_id=" + TaskId + ", source=" + run.Source +
                    ", file=" + FileName + ", update_type=" + std::to_string(UpdateType) +
                    ", timeout_sec=" + n + ", cancel_timeout_sec=" + m);

  // Checked before anything is taken, so a wrong path is refused without disturbing the device or
  // its connection.
  if (!FirmwareFileExists(FileName))
    throw EVessorException(kRpcInvalidParams,
                           "Firmware file not found: " + QuoteClientText(FileName));

  run.TimeoutMs = SecondsToMs(run.TimeoutSec, BuiltInConfigDefaults().FirmwareUpdateTimeoutSec);
  run.CancelTimeoutMs =
      SecondsToMs(run.CancelTimeoutSec, BuiltInConfigDefaults().FirmwareCancelTimeoutSec);
  run.TimeoutText = "Firmware update timeout after " + n + " sec";
  run.CancelTimeoutText = "Firmware cancellation timeout after " + m +
                          " sec; native updater is still running; firmware quarantine remains "
                          "active";
  // The time limit starts here, ahead of the waits for the start gate and the I/O lock.
  run.StartTick = Clock().TickMs();

  InitTaskStatus(run.Task);
  run.Task.Active = true;
  run.Task.TaskId = TaskId;
  run.Task.TaskName = "update_firmware";
  run.Task.Progress = 0;
  run.Task.Stage = "starting";
  run.Task.StartedAt = Clock().Now();

  // In place before the first step that can throw. If the device is refused, the phase is still
  // Idle and closing does nothing; after that, every way out gives the device back unless it is in
  // quarantine.
  TFirmwareClosing closing(*this, run);
  // Only a native start that failed within the time limit takes the short way out. A time-out or a
  // cancellation before the start goes through the normal finish, where the polling returns at
  // once.
  if (!StartFirmwareRun(run)) return FailFirmwareStart(run, closing);
  PollFirmwareRun(run);
  return FinishFirmwareRun(run, closing);
}

bool TKktRuntime::StartFirmwareRun(TFirmwareRun& Run) {
  BeginFirmwareTask(Run.TaskId, "Firmware update in progress", Run.Task);
  // Set only after the device was really taken. If the call above throws, the phase stays Idle and
  // the cleanup leaves the other holder's task alone.
  Run.Phase = TFirmwareRun::EPhase::Begun;

  // The start, under the I/O lock for this step only.
  bool cancelledBeforeStart = false;
  {
    TIoLockGuard io(*this, "runtime.update_firmware.start");
    // Read once, so that the choice of branch and the reason recorded in it agree even if a stop
    // arrives in between.
    const bool terminating = IsTerminating();
    // The wait for the I/O lock may have used up the whole limit. The updater is then not started,
    // and status 2 is filled in here without asking the driver.
    if (Run.TimeoutPassed(Clock().TickMs())) {
      Run.TimedOut = true;
      Run.Result = -1;
      Run.DriverStatus = 2;
      Run.StatusText = Run.TimeoutText;
    } else if (terminating || IsTaskCancelRequested(Run.TaskId)) {
      cancelledBeforeStart = true;
      Run.DriverStatus = 2;
      if (terminating) {
        // Nothing was updated: a stop must not pass for a completed task.
        Run.CancelledByServerStop = true;
        Run.Result = -1;
        Run.StatusText = "Firmware update cancelled before native start: server stopping";
      } else {
        // The client got what it asked for, so this counts as success with nothing updated.
        Run.Result = 0;
        Run.StatusText = "Firmware update cancelled before native start";
      }
    } else {
      Run.Result = StartNativeFirmwareUpdate(Run);
      // A failed start leaves the phase at Prepared, because the runtime connection was given up
      // all the same and has to be cleaned up.
      if (Run.Result == 0) Run.Phase = TFirmwareRun::EPhase::Running;
    }
  }

  // A time-out found before the start has a result of -1 and falls through to the next check,
  // which sees the same limit passed and also returns true.
  if (Run.Phase == TFirmwareRun::EPhase::Running || cancelledBeforeStart || Run.Result == 0)
    return true;
  // A start that failed after the time limit is the time-out's failure.
  if (Run.TimeoutPassed(Clock().TickMs())) {
    Run.TimedOut = true;
    return true;
  }
  return false;
}

std::int32_t TKktRuntime::FailFirmwareStart(TFirmwareRun& Run, TFirmwareClosing& Closing) {
  Run.Task.Stage = "failed to start firmware update";
  // Progress is 100 because the task is over, not because it worked; the result code tells the
  // difference.
  Run.Task.Progress = 100;
  Run.Task.ResultCode = Run.Result;
  Run.Task.ResultDescription = Run.StartMessage;
  Run.Task.DriverStatus = Run.DriverStatus;
  Run.Task.DriverStatusMessage = Run.StartMessage;
  Run.Task.FinishedAt = Clock().Now();
  // Published while the record is still this task's; Close publishes it once more as inactive and
  // then unlocks the device.
  PublishTaskStatus(Run.Task);
  LogWarn("Firmware update failed to start: kkt_id=" + FKktId + ", task_id=" + Run.TaskId +
          ", source=" + Run.Source + ", file=" + Run.FileName +
          ", result_code=" + std::to_string(Run.Result) + ", description=" + Run.StartMessage);
  Closing.Close();
  // After the connection cleanup, which writes its own result: the task's
  // failure is what its caller reports.
  SetFirmwareLastResult(Run);
  return Run.Result;
}

void TKktRuntime::PollFirmwareRun(TFirmwareRun& Run) {
  // A run that was cancelled or timed out before the start already has its result, and there is no
  // updater to ask.
  if (Run.Phase != TFirmwareRun::EPhase::Running) return;
  const std::string& taskId = Run.TaskId;
  const std::string n = std::to_string(Run.TimeoutSec);
  const std::string m = std::to_string(Run.CancelTimeoutSec);
  Run.DriverStatus = 1;
  for (;;) {
    // Fires once per run. It does not stop the update by itself: it raises the same cancel request
    // that a client would, and the loop goes on until the driver reports an end.
    if (!Run.TimedOut && Run.TimeoutPassed(Clock().TickMs())) {
      Run.TimedOut = true;
      RequestTaskCancel(taskId);
      LogWarn("Firmware update timeout reached: kkt_id=" + FKktId + ", task_id=" + taskId +
              ", timeout_sec=" + n +
              "; requesting native cancellation and keeping KKT busy until terminal status");
    }
    // The stop is tested first, so no cancellation is requested while the server runs normally.
    // After a time-out the flag stays false, and the time limit remains the reported reason.
    if (IsTerminating() && RequestTaskCancel(taskId) && !Run.TimedOut)
      Run.CancelledByServerStop = true;
    // Read once per pass, so the poll, the published progress and the result below all use the
    // same answer.
    Run.CancelRequested = IsTaskCancelRequested(taskId);
    // The wait starts when the request is first seen, not when the driver accepts it. A driver
    // that keeps refusing the cancellation therefore still ends in quarantine instead of being
    // polled forever.
    if (Run.CancelRequested && !Run.CancelWaitBegun) {
      Run.CancelWaitBegun = true;
      Run.CancelWaitTick = Clock().TickMs();
      LogInfo("Firmware cancellation wait started: kkt_id=" + FKktId + ", task_id=" + taskId +
              ", cancel_timeout_sec=" + m);
    }

    try {
      PollFirmwareUpdateStatus(Run);
    } catch (const std::exception& e) {
      // The updater may still run: a poll that cannot read the status counts as
      // running, so the device is kept until a status is read or the
      // cancellation times out into quarantine.
      Run.DriverStatus = 1;
      Run.StatusText = std::string("Firmware status poll failed: ") + e.what();
      LogWarn("Firmware status poll failed: kkt_id=" + FKktId + ", task_id=" + taskId +
              ", error=" + e.what());
    }
    PublishFirmwareProgress(Run);
    LogDebugEvent("runtime.update_firmware.status",
                  "kkt_id=" + FKktId + ", task_id=" + taskId + ", source=" + Run.Source +
                      ", driver_status=" + std::to_string(Run.DriverStatus) +
                      ", cancel_requested=" + BoolToLogText(Run.CancelRequested) +
                      ", cancel_sent=" + BoolToLogText(Run.CancelSent) +
                      ", timed_out=" + BoolToLogText(Run.TimedOut) +
                      ", message=" + EscapeLogText(Run.StatusText, 512));

    bool terminal = false;
    // Worked out anew on each pass; while the driver reports 1 the result is also 1 and the loop
    // continues.
    Run.Result = FirmwareStatusToResult(Run.DriverStatus, Run.TimedOut, Run.CancelRequested,
                                        Run.CancelledByServerStop, terminal);
    // Tested before the cancellation limit, so an end that arrives late still counts and saves the
    // device from quarantine.
    if (terminal) return;

    // With a limit of 60000 and a wait begun at tick 100000, the first pass at 160000 or later
    // gives up.
    if (Run.CancelRequested && Run.CancelWaitBegun &&
        static_cast<std::int64_t>(TicksSince(Clock().TickMs(), Run.CancelWaitTick)) >=
            Run.CancelTimeoutMs) {
      // This phase makes the closing step leave the device lock and the active task in place,
      // because the updater may still be writing to the device.
      Run.Phase = TFirmwareRun::EPhase::Quarantined;
      Run.Result = -1;
      // After a time-out the text names both limits, since the update first overran its own and
      // then the cancellation's.
      if (Run.TimedOut)
        Run.CancelTimeoutText = Run.TimeoutText +
                                "; native cancellation did not become terminal within " + m +
                                " sec; firmware quarantine remains active";
      LogError("Firmware cancellation timeout: kkt_id=" + FKktId + ", task_id=" + taskId +
               ", cancel_timeout_sec=" + m + ", driver_status=" + std::to_string(Run.DriverStatus) +
               ", cancel_sent=" + BoolToLogText(Run.CancelSent) +
               ", message=" + EscapeLogText(Run.StatusText, 512) +
               "; task will fail but KKT quarantine will remain active");
      return;
    }
    // No lock is held while sleeping, so other threads can use the I/O lock between polls.
    Clock().SleepMs(Run.CancelRequested ? kCancelPollIntervalMs : kPollIntervalMs);
  }
}

std::int32_t TKktRuntime::FinishFirmwareRun(TFirmwareRun& Run, TFirmwareClosing& Closing) {
  // Read again because a cancellation before the native start has not been copied into the run
  // yet. Without this, such a task would be reported as finished instead of cancelled.
  Run.CancelRequested = IsTaskCancelRequested(Run.TaskId);
  FinishFirmwareTask(Run);

  if (Run.Phase == TFirmwareRun::EPhase::Quarantined) {
    // The closing object sends no wake-up for a quarantined run, so it is sent here. The next tick
    // then starts checking the quarantine.
    if (FConnectionWorker) FConnectionWorker->Wake();
    LogWarn("Firmware task transferred to quarantine cleanup: kkt_id=" + FKktId +
            ", task_id=" + Run.TaskId + ", reason=" + Run.CancelTimeoutText);
  }
  // Before the last result is set: the connection cleanup writes its own.
  Closing.Close();
  SetFirmwareLastResult(Run);
  if (Run.Result == 0)
    LogInfo("Firmware update finished: kkt_id=" + FKktId + ", task_id=" + Run.TaskId +
            ", source=" + Run.Source + ", file=" + Run.FileName + ", stage=" + Run.Task.Stage +
            ", description=" + Run.Task.ResultDescription);
  else
    LogWarn("Firmware update failed: kkt_id=" + FKktId + ", task_id=" + Run.TaskId + ", source=" +
            Run.Source + ", file=" + Run.FileName + ", result_code=" + std::to_string(Run.Result) +
            ", description=" + Run.Task.ResultDescription);
  return Run.Result;
}

void TKktRuntime::SetFirmwareLastResult(const TFirmwareRun& Run) {
  {
    TStateLockGuard state(*this, "runtime.update_firmware.last_result");
    FLastResultCode = Run.Task.ResultCode;
    FLastResultDescription = Run.Task.ResultDescription;
  }
  // Called after the state lock is released. The cancelled mark comes from comparing the stage
  // text, so the word set in FinishFirmwareTask and this one must stay the same.
  SetServerTaskResult(Run.TaskId, Run.Task.ResultCode, Run.Task.ResultDescription,
                      Run.Task.Stage == "cancelled");
}

void TKktRuntime::EndFirmwareTask(TFirmwareRun& Run) {
  using EPhase = TFirmwareRun::EPhase;
  // A refused begin has nothing to give back and must not touch another's record.
  if (Run.Phase == EPhase::Idle || Run.Phase == EPhase::Ended) return;
  // A run that only reached Begun has not touched the runtime connection, so it has nothing to
  // clean up on the device.
  if (Run.Phase == EPhase::Prepared || Run.Phase == EPhase::Running ||
      Run.Phase == EPhase::Quarantined) {
    try {
      TIoLockGuard io(*this, "runtime.update_firmware.connection_cleanup");
      // Whatever the last poll said, the task is over: the host takes other
      // requests again, the disconnect below among them.
      try {
        // Has its own handler, so a failure to leave the exclusive mode does not skip the
        // connection cleanup after it.
        FDriverHost->EndFirmwareExclusive();
      } catch (const std::exception& e) {
        LogWarn("Firmware exclusive mode end failed: kkt_id=" + FKktId + ", task_id=" + Run.TaskId +
                ", error=" + e.what());
      }
      CleanupFirmwareConnection(Run.TaskId, "task_finished");
    } catch (const std::exception& e) {
      LogError("Firmware connection cleanup failed: kkt_id=" + FKktId + ", task_id=" + Run.TaskId +
               ", error=" + e.what());
    }
  }
  // Separate from the connection cleanup: a device that cannot be cleaned up must not stay locked
  // by a task that is over.
  try {
    // A copy is marked inactive. It is published before the unlock, since afterwards the device
    // may belong to another task.
    TTaskStatus done = Run.Task;
    done.Active = false;
    PublishTaskStatus(done);
    UnlockServerTask(Run.TaskId);
  } catch (const std::exception& e) {
    LogError("Firmware task cleanup failed: kkt_id=" + FKktId + ", task_id=" + Run.TaskId +
             ", error=" + e.what());
  }
  // A second call finds nothing to undo.
  Run.Phase = EPhase::Ended;
}

// ---- Steps ---------------------------------------------------------------------------------

void TKktRuntime::BeginFirmwareTask(const std::string& TaskId, const std::string& Message,
                                    const TTaskStatus& Task) {
  // Waited for before the state lock is taken, so that a long wait does not block others that need
  // the state.
  AwaitStartGate();
  TStateLockGuard state(*this, "runtime.firmware_task.begin");
  RefuseWhileHeld();
  // A lock whose time is up is dropped first, so it does not stand in the way of the update.
  ExpireKktLockIfDue();
  // A manual-mode device is taken the same way: the update owns the connection.
  TakeServerTaskLock(kServerTaskOwnerPrefix + TaskId, "update_firmware", Message);
  // Set under the same hold of the state lock as the device lock, so no other thread sees one
  // without the other.
  FActiveTask = Task;
  LogDebugEvent("runtime.firmware_task.begin", "kkt_id=" + FKktId + ", task_id=" + TaskId +
                                                   ", message=" + EscapeLogText(Message, 512));
}

std::int32_t TKktRuntime::StartNativeFirmwareUpdate(TFirmwareRun& Run) {
  // Set before the first driver call, so that an exception halfway through still leads to the
  // cleanup and to the worker's wake-up.
  Run.Phase = TFirmwareRun::EPhase::Prepared;
  Run.DriverStatus = -1;
  Run.StatusText.clear();
  Run.StartMessage.clear();

  std::int32_t result = PrepareFirmwareConnection(Run);
  if (result != 0) {
    // Status 2 is filled in here because the updater was not reached; the driver's description
    // from the failed connect becomes the reason.
    Run.DriverStatus = 2;
    Run.StatusText = Run.DriverDescription;
    Run.StartMessage = Run.DriverDescription;
    return result;
  }

  const std::int32_t method = SelectFirmwareUpdateMethod(Run.UpdateType);
  LogInfo("Firmware update method selected: kkt_id=" + FKktId + ", task_id=" + Run.TaskId +
          ", source=" + Run.Source + ", update_type=" + std::to_string(Run.UpdateType) +
          ", update_firmware_method=" + std::to_string(method));

  // Published before the native call, which may take long, so a client that watches the task sees
  // that the start has begun.
  Run.Task.Stage = "starting firmware update";
  Run.Task.Progress = 5;
  PublishTaskStatus(Run.Task);
  LogInfo("Firmware native start entering: kkt_id=" + FKktId + ", task_id=" + Run.TaskId);

  const std::uint64_t t = GetTickMs();
  result = FDriverHost->StartFirmwareUpdate(Run.FileName, method, Run.DriverStatus, Run.StatusText,
                                            Run.DriverCode, Run.DriverDescription);
  const std::uint64_t elapsed = ElapsedMs(t);
  // Done whether or not the start succeeded: the runtime's own connection is gone in both cases,
  // and the state must not claim a link that others could try to use.
  UpdateConnectedState(false, Run.DriverCode, "Firmware update owns connection", false);
  LogInfo("Firmware native start returned: kkt_id=" + FKktId + ", task_id=" + Run.TaskId +
          ", result_code=" + std::to_string(result) + ", driver_result_code=" +
          std::to_string(Run.DriverCode) + ", elapsed_ms=" + std::to_string(elapsed));

  Run.Task.DriverStatus = Run.DriverStatus;
  Run.Task.DriverStatusMessage = Run.StatusText;
  PublishTaskStatus(Run.Task);
  // Taken from the driver's description rather than its status text; FailFirmwareStart reports
  // this message.
  Run.StartMessage = Run.DriverDescription;
  return result;
}

std::int32_t TKktRuntime::PrepareFirmwareConnection(TFirmwareRun& Run) {
  // Replaces the runtime connection with a new one that has PIOT off, whatever the configured
  // setting is. It runs under the I/O lock that StartFirmwareRun holds.
  EnsureDriverReady();

  LogInfo("Firmware connection prepare: disconnecting runtime connection: kkt_id=" + FKktId +
          ", task_id=" + Run.TaskId);
  {
    std::int32_t code = 0;
    std::string description;
    try {
      FDriverHost->Disconnect(code, description);
    } catch (const std::exception& e) {
      // The state is corrected before the exception goes on, since the link cannot be relied on
      // after a failed disconnect.
      UpdateConnectedState(false, -1, e.what(), false);
      throw;
    }
    // A disconnect that returns an error code does not stop the update; only the connect that
    // follows decides.
    UpdateConnectedState(false, code, description, false);
  }

  LogInfo("Firmware connection prepare: connecting with PiotEnabled=false: kkt_id=" + FKktId +
          ", task_id=" + Run.TaskId);
  // The code and text go into the run, so a refusal here can be reported as the reason why the
  // start failed.
  const std::int32_t result = FDriverHost->Connect(
      FConnectionParams, false, GetKktDriverLogFileName(), Run.DriverCode, Run.DriverDescription);
  UpdateConnectedState(result == 0, Run.DriverCode, Run.DriverDescription, false);
  LogInfo("Firmware connection prepare result: kkt_id=" + FKktId + ", task_id=" + Run.TaskId +
          ", result_code=" + std::to_string(result) +
          ", driver_result_code=" + std::to_string(Run.DriverCode) +
          ", piot_enabled=false, description=" + Run.DriverDescription);
  return result;
}

std::int32_t TKktRuntime::SelectFirmwareUpdateMethod(std::int32_t UpdateType) {
  // A type named by the caller is used as the method unchanged; detection is only for the auto
  // value.
  if (UpdateType != kAutoDetectUpdateType) return UpdateType;
  std::int32_t connectionType = -1;
  {
    TStateLockGuard state(*this, "runtime.firmware_method");
    // What the device reported comes first; the registered connection type is used only when the
    // metrics hold no value.
    connectionType = FMetrics.KktConnectionType;
    // The registration is fixed for the life of the runtime.
    if (connectionType < 0 && LowerTrim(FConnectionParams.ConnectionType) == "tcp")
      connectionType = 0;
  }
  if (connectionType < 0) return 0;
  // Type 0 gives method 1 and any higher type gives method 0. With no reported type, a "tcp"
  // registration counts as type 0 and so gives 1, while another registration has already returned
  // 0 above.
  const std::int32_t method = connectionType == 0 ? 1 : 0;
  LogInfo("Firmware update method auto-detected: kkt_id=" + FKktId + ", kkt_connection_type=" +
          std::to_string(connectionType) + ", update_firmware_method=" + std::to_string(method));
  return method;
}

void TKktRuntime::PollFirmwareUpdateStatus(TFirmwareRun& Run) {
  // Cleared first, so text from the previous poll is not published again as if it were new.
  Run.StatusText.clear();
  Run.DriverDescription.clear();
  // Decided before the wait for I/O; a request that arrives during the wait is sent by the next
  // poll.
  const bool sendCancel = Run.CancelRequested && !Run.CancelSent;
  if (sendCancel)
    LogInfo("Firmware cancel: waiting for I/O lock: kkt_id=" + FKktId + ", task_id=" + Run.TaskId);
  const std::uint64_t waitStart = GetTickMs();
  // Held for the cancellation and the status read together, so no other device operation comes
  // between them.
  TIoLockGuard io(*this, "runtime.update_firmware.poll");
  if (sendCancel)
    LogInfo("Firmware cancel: I/O lock acquired: kkt_id=" + FKktId + ", task_id=" + Run.TaskId +
            ", wait_ms=" + std::to_string(ElapsedMs(waitStart)));
  // Not the terminating check: a stopping runtime must still cancel and watch
  // its update, or the device would be torn down mid-flash.
  EnsureDriverCreated();

  if (sendCancel) {
    LogInfo("Firmware cancel: entering native CancelFirmwareUpdate: kkt_id=" + FKktId +
            ", task_id=" + Run.TaskId);
    const std::uint64_t t = GetTickMs();
    const std::int32_t r = FDriverHost->CancelFirmwareUpdate(Run.DriverCode, Run.DriverDescription);
    LogInfo("Firmware cancel: native CancelFirmwareUpdate returned: kkt_id=" + FKktId +
            ", task_id=" + Run.TaskId + ", result_code=" + std::to_string(r) +
            ", driver_result_code=" + std::to_string(Run.DriverCode) +
            ", elapsed_ms=" + std::to_string(ElapsedMs(t)));
    // A refusal is not an error of the poll: CancelSent stays false, the status is still read, and
    // the next pass tries again.
    if (r == 0) {
      Run.CancelSent = true;
      // The time-out is named first, because a server stop may come on top of it.
      const std::string reason = Run.TimedOut      ? "timeout"
                                 : IsTerminating() ? "server_stop"
                                                   : "client_request";
      LogInfo("Firmware cancel request sent: kkt_id=" + FKktId + ", task_id=" + Run.TaskId +
              ", reason=" + reason);
    } else {
      LogWarn("Firmware cancel request failed: kkt_id=" + FKktId + ", task_id=" + Run.TaskId +
              ", result_code=" + std::to_string(r) + ", description=" + Run.DriverDescription);
    }
  }

  LogDebugEvent("runtime.update_firmware.status.enter",
                "kkt_id=" + FKktId + ", task_id=" + Run.TaskId);
  const std::uint64_t t = GetTickMs();
  // Overwrites the code and description left by the cancellation, which have been logged by then.
  FDriverHost->GetFirmwareUpdateStatus(Run.DriverStatus, Run.StatusText, Run.DriverCode,
                                       Run.DriverDescription);
  LogDebugEvent("runtime.update_firmware.status.returned",
                "kkt_id=" + FKktId + ", task_id=" + Run.TaskId +
                    ", driver_status=" + std::to_string(Run.DriverStatus) +
                    ", driver_result_code=" + std::to_string(Run.DriverCode) +
                    ", elapsed_ms=" + std::to_string(ElapsedMs(t)));
}

void TKktRuntime::PublishFirmwareProgress(TFirmwareRun& Run) {
  TTaskStatus& task = Run.Task;
  task.DriverStatus = Run.DriverStatus;
  task.DriverStatusMessage = Run.StatusText;
  task.CancelRequested = Run.CancelRequested;
  // A fixed middle value; the driver's status gives no percentage to show.
  task.Progress = 50;
  task.ResultDescription = Run.StatusText;
  // The special stages apply only while the updater still runs. A terminal status goes to the last
  // branch, and FinishFirmwareTask then sets the final fields.
  if (Run.TimedOut && Run.DriverStatus == 1) {
    task.Stage = "timed out; firmware cleanup pending: " + Run.StatusText;
    task.ResultCode = -1;
    task.ResultDescription = Run.TimeoutText;
  } else if (Run.CancelRequested && Run.DriverStatus == 1) {
    task.Stage = "cancelling: " + Run.StatusText;
    task.ResultCode = 0;
  } else {
    // With no text from the driver, a running update shows as "firmware update status=1".
    task.Stage = Run.StatusText.empty()
                     ? "firmware update status=" + std::to_string(Run.DriverStatus)
                     : Run.StatusText;
  }
  PublishTaskStatus(task);
}

void TKktRuntime::FinishFirmwareTask(TFirmwareRun& Run) {
  // The order of the branches is the order of precedence: quarantine, then the time limit unless
  // the update succeeded after all, then success, a server stop, and other failures.
  TTaskStatus& task = Run.Task;
  task.Progress = 100;
  task.FinishedAt = Clock().Now();
  task.DriverStatus = Run.DriverStatus;
  task.DriverStatusMessage = Run.StatusText;
  task.CancelRequested = Run.CancelRequested;
  if (Run.Phase == TFirmwareRun::EPhase::Quarantined) {
    Run.Result = -1;
    // The record stays active under another name, so the device keeps counting as busy. The finish
    // time goes back to 0 because the quarantine is not over.
    task.Active = true;
    task.TaskName = "firmware_quarantine";
    task.Stage = "firmware quarantine active: cancellation timeout";
    task.ResultCode = -1;
    task.ResultDescription = Run.CancelTimeoutText;
    task.FinishedAt = 0;
  } else if (Run.TimedOut && Run.Result != 0) {
    // The driver's own code is replaced: an update that fails with 5 after the limit is reported
    // as -1 with the time-out text.
    Run.Result = -1;
    task.Stage = "failed";
    task.ResultCode = -1;
    task.ResultDescription = Run.TimeoutText;
  } else if (Run.Result == 0) {
    // Both conditions are needed. If the client cancelled but the device still completed with
    // status 0, the update is in and the stage is "finished".
    task.Stage = Run.CancelRequested && Run.DriverStatus == 2 ? "cancelled" : "finished";
    task.ResultCode = 0;
    task.ResultDescription = Run.StatusText;
  } else if (Run.CancelledByServerStop && Run.DriverStatus == 2) {
    // Shown as cancelled but with a result of -1, so a stop by the server is not taken for a
    // success.
    task.Stage = "cancelled";
    task.ResultCode = Run.Result;
    task.ResultDescription = Run.StatusText;
  } else {
    task.Stage = "failed";
    task.ResultCode = Run.Result;
    // Takes the first text that is not empty: the last status, then the message from the start,
    // then a line built from the result code.
    task.ResultDescription =
        !Run.StatusText.empty() ? Run.StatusText
        : !Run.StartMessage.empty()
            ? Run.StartMessage
            : "Firmware update failed with result_code=" + std::to_string(Run.Result);
  }
  PublishTaskStatus(task);
}

}  // namespace vessor
