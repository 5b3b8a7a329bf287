// TKktRuntime: automatic firmware updates. The worker thread, the check it runs
// on each wake-up, the close-shift trigger, the pre-check of the device's shift
// and the two start paths (a legacy ".bin" after a close-shift command, a
// descriptor's image when its schedule allows).
#include "server/runtime/kkt_runtime_auto_firmware.h"

#include <climits>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <system_error>

#include "server/foundation/logger.h"
#include "server/platform/fs_path.h"
#include "server/runtime/firmware_repository.h"
#include "server/runtime/kkt_driver.h"
#include "server/runtime/kkt_driver_thread_host.h"
#include "server/runtime/kkt_runtime.h"

namespace vessor {

namespace {

// A check narrows down step by step: the gate, a due trigger or interval, the repository's
// candidate, the key of the last started update, then a start path chosen by the candidate's
// source. ObserveCloseShiftCommand feeds it from outside by leaving a pending flag and a due tick,
// which the next check reads under the state lock. Device questions are asked under the IO lock,
// and the gate is tested again once that lock is held, because the state can change during the
// wait. When UpdateFirmware returns 0 the candidate's key is remembered, and later checks skip
// that candidate.
constexpr std::uint8_t kCloseShiftCommand = 0x41;
// The pre-check passes with this mode alone; any other value counts as a shift that is not closed.
constexpr std::int32_t kShiftClosedEcrMode = 4;

// Tick + Ms, saturating: a huge interval or delay means "not in this run".
std::uint64_t TickAfterDelay(std::uint64_t Tick, std::int64_t Ms) {
  // A zero or negative delay gives Tick itself, which the "<= now" tests of the check treat as due
  // at once.
  if (Ms <= 0) return Tick;
  const auto add = static_cast<std::uint64_t>(Ms);
  // Compares with the room left above Tick, so the sum itself cannot wrap round to a small tick
  // that would look due immediately.
  return add > UINT64_MAX - Tick ? UINT64_MAX : Tick + add;
}

std::int64_t SecondsToMsSaturated(std::int64_t Seconds) {
  // The limit is 9223372036854775 seconds; multiplying anything larger by 1000 would overflow a
  // signed integer, which is undefined. A normal delay of 20 becomes 20000.
  if (Seconds > INT64_MAX / 1000) return INT64_MAX;
  if (Seconds < 0) return 0;
  return Seconds * 1000;
}

std::string FormatStamp(TDateTime Value) {
  const platform::TLocalTime t = DecodeDateTime(Value);
  char buf[32];
  // Zero-padded fields give a fixed 17 digits: 5 January 2026, 09:30:07.042 becomes
  // 20260105093007042.
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d%03d", t.Year, t.Month, t.Day, t.Hour,
                t.Minute, t.Second, t.Millisecond);
  return buf;
}

std::string FormatIsoSeconds(TDateTime Value) {
  const platform::TLocalTime t = DecodeDateTime(Value);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.Year, t.Month, t.Day, t.Hour,
                t.Minute, t.Second);
  return buf;
}

bool FileExists(const std::string& Path) {
  std::error_code ec;
  // With an error code argument a missing or unreadable path gives false instead of an exception;
  // a directory gives false too.
  return std::filesystem::is_regular_file(platform::Utf8Path(Path), ec);
}

// Deletes a downloaded copy on every way out of its attempt.
struct TTemporaryFileGuard {
  // Filled by the download through its output argument, so a path set before a failure is covered
  // as well.
  std::string Path;
  ~TTemporaryFileGuard() { TAutoFirmwareRepository::DeleteTemporaryFile(Path); }
};

}  // namespace

// ---- The worker ----------------------------------------------------------------------------

// The thread uses only what the lambdas hold, never this object, so the base's
// destructor may still wait for a check.
TAutoFirmwareWorker::TAutoFirmwareWorker(TKktRuntime& Runtime)
    : TPeriodicWorker([&Runtime] { Runtime.AutoFirmwareCheck(); },
                      // Checks follow the connection tick's wake-ups, not the clock:
                      // the wait ends with a wake-up or the stop.
                      [] { return std::numeric_limits<std::int64_t>::max(); },
                      [&Runtime](const std::exception* Error) {
                        // Error may be null, when there is no std::exception to describe; a fixed
                        // text then takes the place of the details.
                        LogError("Auto firmware worker failed: kkt_id=" + Runtime.GetKktId() +
                                 (Error ? FormatExceptionDetails(*Error)
                                        : std::string(", exception_class=unknown, "
                                                      "last_os_error=0, error=unknown")));
                      },
                      {.TickAtStart = false, .Clock = &SystemClock()}) {}

// ---- The check -----------------------------------------------------------------------------

bool TKktRuntime::AutoFirmwareGateOpen() {
  // Must run before FLockOwner is read below, so that a lock past its time no longer keeps the
  // gate closed. Both callers hold the state lock here.
  ExpireKktLockIfDue();
  // Connected too: a check of a device that does not answer only costs a download.
  return !FTerminating && FManaged && FConnected && !IsKktFirmwareTaskActive() &&
         FLockOwner.empty();
}

bool TKktRuntime::AutoFirmwareRecheck(std::string_view Context) {
  // The state lock is released on return, so the answer is a snapshot. Callers that go on to talk
  // to the device already hold the IO lock, which makes the order IO lock first, state lock
  // second.
  TStateLockGuard state(*this, Context);
  return AutoFirmwareGateOpen();
}

void TKktRuntime::AutoFirmwareCheck() {
  if (!FOptions.FirmwareUpdateEnabled || !FFirmwareRepository) return;
  // Read once, so that the trigger, the interval and the next check time are all judged from the
  // same tick.
  const std::uint64_t now = Clock().TickMs();
  bool triggerReady = false;
  std::string serial;
  std::string currentDate;
  {
    TStateLockGuard state(*this, "runtime.auto_firmware.check");
    if (!AutoFirmwareGateOpen()) return;
    // A close-shift seen at tick 1000 with a delay of 20 s is due at 21000: a check at 20999 sees
    // it as not ready, one at 21000 as ready.
    triggerReady = FCloseShiftTriggerPending &&
                   (FCloseShiftTriggerDueTick == 0 || FCloseShiftTriggerDueTick <= now);
    const bool checkDue = FNextAutoFirmwareCheckTick == 0 || FNextAutoFirmwareCheckTick <= now;
    if (!triggerReady && !checkDue) return;
    serial = TrimText(FMetrics.KktSerialNumber);
    currentDate = TrimText(FMetrics.FirmwareDate);
    // Without a serial number the next check time stays put, so the check remains due and is
    // repeated at the next wake-up. A check brought by the trigger alone does not move the
    // interval either.
    if (!serial.empty() && checkDue)
      FNextAutoFirmwareCheckTick = TickAfterDelay(now, FOptions.FirmwareUpdateCheckIntervalMs);
  }
  if (serial.empty()) {
    LogWarn("Auto firmware update skipped: kkt_id=" + FKktId + ", reason=no_serial_number");
    return;
  }

  TAutoFirmwareCandidate candidate;
  if (!FFirmwareRepository->FindCandidate(serial, currentDate, candidate)) return;
  const std::string key = TAutoFirmwareRepository::GetCandidateKey(candidate);
  {
    TStateLockGuard state(*this, "runtime.auto_firmware.candidate_key");
    // An empty key never matches, so a candidate without one is not held back here.
    if (!key.empty() && key == FLastAutoFirmwareKey) {
      // The close-shift that waited for this file is used up. Left pending, a due trigger would
      // send each further wake-up through the repository search again.
      if (candidate.Source == 1) {
        FCloseShiftTriggerPending = false;
        FCloseShiftTriggerDueTick = 0;
      }
      LogDebugEvent("runtime.auto_firmware.skip",
                    "kkt_id=" + FKktId + ", reason=candidate_already_started, key=" + key);
      return;
    }
  }
  // A descriptor does not consume the close-shift trigger; that happens on the legacy path and in
  // the skip above. Any other source starts nothing.
  if (candidate.Source == 1)
    StartLegacyBinFirmware(candidate, key, serial, triggerReady);
  else if (candidate.Source == 2)
    StartUpdateJsonFirmware(candidate, key, serial);
}

void TKktRuntime::ObserveCloseShiftCommand(const TBytes& Frame, std::int32_t Result) {
  // With updates off nothing is locked or logged. Frame.empty() has to be tested before Frame[0]
  // is read, and a close-shift the device refused (non-zero Result) arms nothing.
  if (!FOptions.FirmwareUpdateEnabled || !FFirmwareRepository ||
      FFirmwareRepository->GetRootDir().empty() || Result != 0 || Frame.empty() ||
      Frame[0] != kCloseShiftCommand)
    return;
  const std::uint64_t due = TickAfterDelay(
      Clock().TickMs(), SecondsToMsSaturated(FOptions.FirmwareUpdateAfterCloseShiftDelaySec));
  {
    TStateLockGuard state(*this, "runtime.auto_firmware.close_shift");
    // A second close-shift before the first is consumed overwrites the due tick, so the delay
    // counts from the latest one.
    FCloseShiftTriggerPending = true;
    FCloseShiftTriggerDueTick = due;
  }
  LogInfo("Auto firmware update scheduled after close shift: kkt_id=" + FKktId +
          ", delay_sec=" + std::to_string(FOptions.FirmwareUpdateAfterCloseShiftDelaySec));
}

// ---- Pre-check and schedule ----------------------------------------------------------------

bool TKktRuntime::AutoFirmwarePrecheck(TDateTime& ShiftClosedAt) {
  // Cleared first, so the caller gets 0 on each path that returns false.
  ShiftClosedAt = 0;
  if (!FDriverHost || !FDriverHost->IsDriverCreated()) {
    LogError("Auto firmware update skipped: kkt_id=" + FKktId + ", reason=driver_not_created");
    return false;
  }
  std::int32_t mode = 0;
  std::int32_t code = 0;
  std::string description;
  // On a non-zero result the mode is not evaluated and the recorded close time stays as it was;
  // the failure is kept as the runtime's last result.
  const std::int32_t result = FDriverHost->GetEcrStatus(mode, code, description);
  if (result != 0) {
    {
      TStateLockGuard state(*this, "runtime.auto_firmware.precheck.result");
      FLastResultCode = result;
      FLastResultDescription = description;
    }
    LogWarn("Auto firmware update skipped: kkt_id=" + FKktId +
            ", reason=get_ecr_status_failed, result_code=" + std::to_string(result) +
            ", driver_result_code=" + std::to_string(code) + ", description=" + description);
    return false;
  }
  {
    TStateLockGuard state(*this, "runtime.auto_firmware.precheck.shift");
    if (mode == kShiftClosedEcrMode) {
      // The time is recorded at the first sight of the closed shift and then kept. If it is seen
      // closed at 21:00 and again at 21:05, the schedule still counts from 21:00; a fresh time at
      // each check would keep a delay from ever running out.
      if (FShiftClosedAt <= 0) FShiftClosedAt = Clock().Now();
      ShiftClosedAt = FShiftClosedAt;
    } else {
      // Forgets the old close, so that the next closed shift gets its own time.
      FShiftClosedAt = 0;
    }
  }
  if (mode != kShiftClosedEcrMode) {
    LogInfo("Auto firmware update skipped: kkt_id=" + FKktId +
            ", reason=shift_not_closed, ecr_mode=" + std::to_string(mode));
    return false;
  }
  LogInfo("Auto firmware update precheck passed: kkt_id=" + FKktId +
          ", shift_closed_at=" + FormatShortDateLongTime(ShiftClosedAt));
  return true;
}

bool TKktRuntime::IsUpdateJsonScheduleAllowed(const TRellFirmwareUpdateResponse& Descriptor) {
  const TRellFirmwareUpdateSchedule& s = Descriptor.Schedule;
  // Immediate mode returns before the device is asked, so it does not need a closed shift. For the
  // other modes the caller must hold the IO lock and have made the driver ready.
  if (s.Mode == TRellFirmwareUpdateMode::Immediate) return true;
  TDateTime closedAt = 0;
  if (!AutoFirmwarePrecheck(closedAt)) return false;
  if (IsFirmwareUpdateScheduleSatisfied(s, closedAt, Clock().Now())) return true;
  LogInfo("Auto firmware update.json schedule not satisfied: kkt_id=" + FKktId +
          ", mode=" + std::to_string(static_cast<int>(s.Mode)) + ", shift_closed_at=" +
          FormatIsoSeconds(closedAt) + ", delay_seconds=" + std::to_string(s.DelaySeconds) +
          ", start_time=" + s.StartTime + ", end_time=" + s.EndTime);
  return false;
}

// ---- The start paths -----------------------------------------------------------------------

std::string TKktRuntime::AutoFirmwareTaskId(const std::string& Prefix) {
  return Prefix + FKktId + ":" + FormatStamp(Clock().Now());
}

void TKktRuntime::MarkAutoFirmwareStarted(const std::string& Key) {
  TStateLockGuard state(*this, "runtime.auto_firmware.mark_started");
  // One key is held: starting another candidate replaces it. During termination the old key stays.
  if (!FTerminating) FLastAutoFirmwareKey = Key;
}

void TKktRuntime::StartLegacyBinFirmware(const TAutoFirmwareCandidate& Candidate,
                                         const std::string& Key, const std::string& Serial,
                                         bool TriggerReady) {
  const std::string& bin = Candidate.BinFile;
  if (!TriggerReady) {
    LogDebugEvent(
        "runtime.auto_firmware.skip",
        "kkt_id=" + FKktId + ", reason=legacy_bin_waits_for_close_shift_trigger, file=" + bin);
    return;
  }
  {
    TStateLockGuard state(*this, "runtime.auto_firmware.consume_trigger");
    // Consumed before the file and the device are examined, so a failure further down is not
    // retried until the next successful close-shift.
    FCloseShiftTriggerPending = false;
    FCloseShiftTriggerDueTick = 0;
  }
  if (TrimText(bin).empty() || !FileExists(bin)) {
    LogInfo("Auto firmware update skipped: kkt_id=" + FKktId + ", serial=" + Serial +
            ", reason=no_new_firmware");
    return;
  }
  {
    TIoLockGuard io(*this, "runtime.auto_firmware.precheck");
    // Waiting for the IO lock can take a while, and a client lock, another firmware task or a lost
    // connection may have appeared meanwhile. EnsureDriverReady has to precede the pre-check,
    // which refuses to run without a created driver.
    if (!AutoFirmwareRecheck("runtime.auto_firmware.precheck.recheck")) return;
    EnsureDriverReady();
    TDateTime closedAt = 0;
    if (!AutoFirmwarePrecheck(closedAt)) return;
  }
  const std::string taskId = AutoFirmwareTaskId("auto-fw:");
  LogInfo("Auto firmware update starting: kkt_id=" + FKktId + ", file=" + bin +
          ", timeout_sec=" + std::to_string(FOptions.FirmwareUpdateTimeoutSec));
  if (UpdateFirmware(taskId, bin, kAutoDetectUpdateType, "auto_local_file") == 0)
    MarkAutoFirmwareStarted(Key);
}

void TKktRuntime::StartUpdateJsonFirmware(const TAutoFirmwareCandidate& Candidate,
                                          const std::string& Key, const std::string& Serial) {
  const TRellFirmwareUpdateResponse& d = Candidate.UpdateJson;
  if (!d.RequiresUpdate) return;
  // The gate and the schedule come before the download: a device whose shift
  // stays open would otherwise fetch the image at every check.
  if (!AutoFirmwareRecheck("runtime.auto_firmware.download_gate")) return;
  // The block ends before the download, so the IO lock is not held while the image is being
  // fetched.
  if (d.Schedule.Mode != TRellFirmwareUpdateMode::Immediate) {
    TIoLockGuard io(*this, "runtime.auto_firmware.schedule");
    if (!AutoFirmwareRecheck("runtime.auto_firmware.schedule.recheck")) return;
    EnsureDriverReady();
    if (!IsUpdateJsonScheduleAllowed(d)) return;
  }

  // Declared at function level, so the copy still exists while UpdateFirmware runs.
  TTemporaryFileGuard file;
  if (!FFirmwareRepository->DownloadUpdateJsonFirmware(d, Serial, file.Path, Candidate.RetryKey))
    return;
  {
    // Asked a second time because the download takes time: the shift may have been opened or the
    // allowed hours may have ended since the first answer.
    TIoLockGuard io(*this, "runtime.auto_firmware.schedule");
    if (!AutoFirmwareRecheck("runtime.auto_firmware.schedule.recheck")) return;
    EnsureDriverReady();
    if (!IsUpdateJsonScheduleAllowed(d)) return;
  }
  const std::string taskId = AutoFirmwareTaskId("auto-fw-json:");
  LogInfo("Auto firmware update starting from update.json: kkt_id=" + FKktId +
          ", update_json=" + Candidate.UpdateJsonFile + ", downloaded_file=" + file.Path +
          ", timeout_sec=" + std::to_string(FOptions.FirmwareUpdateTimeoutSec));
  // On a non-zero result the key is not stored, so a later check may pick the same descriptor and
  // download it again.
  if (UpdateFirmware(taskId, file.Path, kAutoDetectUpdateType, "auto_update_json") == 0)
    MarkAutoFirmwareStarted(Key);
}

}  // namespace vessor
