// TKktRuntime: the connection worker and its tick, connected state and link
// markers, metrics reads and the snapshot, manual sessions, connect and
// disconnect, and the managed-mode switch.
#include <climits>

#include "server/foundation/errors.h"
#include "server/foundation/logger.h"
#include "server/runtime/kkt_driver_thread_host.h"
#include "server/runtime/kkt_runtime.h"
#include "server/runtime/kkt_runtime_auto_firmware.h"
#include "server/runtime/kkt_traffic_log.h"

namespace vessor {

// ---- Connection worker ---------------------------------------------------------------------

namespace {

// Clamps only the upper end: an interval of 3000000000 ms becomes 2147483647 instead of wrapping
// into a negative number in the narrowing cast.
std::int32_t ConnectionWorkerInterval(std::int64_t IntervalMs) {
  return IntervalMs > INT_MAX ? INT_MAX : static_cast<std::int32_t>(IntervalMs);
}

}  // namespace

// The thread uses only what the lambdas hold, never this object, so the base's
// destructor may still wait for a tick.
TConnectionWorker::TConnectionWorker(TKktRuntime& Runtime, std::int64_t IntervalMs)
    : TPeriodicWorker([&Runtime] { Runtime.ConnectionTick(); },
                      [&Runtime, interval = ConnectionWorkerInterval(IntervalMs)] {
                        // The first tick is over (its connect and first metrics read, a
                        // skip or a failure): nobody waits for it longer.
                        Runtime.MarkFirstConnectAttemptDone();
                        // The configured interval is only an input here; the runtime decides the
                        // delay before the next tick.
                        return std::int64_t{Runtime.GetConnectionWorkerDelay(interval)};
                      },
                      [](const std::exception* Error) {
                        // A null pointer stands for something thrown that was not a
                        // std::exception, so there is no text to add.
                        LogError(Error ? std::string("Connection worker error: ") + Error->what()
                                       : std::string("Connection worker error: unknown exception"));
                      },
                      // Real time: the runtime's clock serves expiries and due times only.
                      {.TickAtStart = true, .Clock = &SystemClock()}) {}

// ---- The tick ------------------------------------------------------------------------------

void TKktRuntime::ConnectionTick() {
  // A tick picks its work under the state lock and does it after letting that lock go: a
  // quarantine check, a driver release, a reconnect, or a link check with a metrics read when due.
  // Where both locks are needed, the I/O lock is taken first and the state lock is nested inside
  // it for a moment only.
  LogDebugEvent("runtime.connection_tick", "kkt_id=" + FKktId);
  bool quarantine = false;
  bool releaseDriver = false;
  std::string quarantineTaskId;
  {
    TStateLockGuard state(*this, "runtime.connection_tick.gate");
    if (FTerminating) return;
    // Quarantine is tested before the mode because a manual-mode device can be updated too. With
    // the FManaged test first, its quarantine would not be checked by any tick.
    if (IsFirmwareQuarantineActive()) {
      quarantine = true;
      // Copied while the lock is held, since the check below runs without it and FActiveTask may
      // change by then.
      quarantineTaskId = FActiveTask.TaskId;
    } else if (!FManaged && FReleaseDriverPending) {
      // In manual mode the worker has one duty left: to release the driver after the last session
      // expired.
      releaseDriver = true;
    } else if (!FManaged) {
      LogDebugEvent("runtime.connection_tick.skip", "kkt_id=" + FKktId + ", reason=managed_false");
      return;
    } else if (IsKktFirmwareTaskActive()) {
      LogDebugEvent(
          "runtime.connection_tick.skip",
          "kkt_id=" + FKktId + ", reason=firmware_update_task, task_id=" + FActiveTask.TaskId);
      return;
    }
  }
  if (quarantine) {
    CheckFirmwareQuarantine(quarantineTaskId);
    return;
  }
  if (releaseDriver) {
    ReleaseDriverOfExpiredSessions();
    return;
  }

  // From here the tick owns the device until it returns, so client connects and disconnects that
  // take the I/O lock wait for the whole of it, the metrics read included.
  TIoLockGuard io(*this, "runtime.connection_tick");
  bool connected = false;
  {
    // The mode, a firmware task or a stop may have come while this tick waited.
    TStateLockGuard state(*this, "runtime.connection_tick.recheck");
    if (FTerminating) return;
    if (!FManaged) {
      LogDebugEvent("runtime.connection_tick.skip_after_iolock",
                    "kkt_id=" + FKktId + ", reason=managed_false");
      return;
    }
    if (IsKktFirmwareTaskActive()) {
      LogDebugEvent(
          "runtime.connection_tick.skip_after_iolock",
          "kkt_id=" + FKktId + ", reason=firmware_update_task, task_id=" + FActiveTask.TaskId);
      return;
    }
    // Read only once the I/O lock is held: whoever held it before may have connected or dropped
    // the link, and an older value would choose the wrong branch below.
    connected = FConnected;
  }

  EnsureDriverReady();
  if (IsTerminating()) return;

  std::int32_t code = 0;
  std::string description;
  if (!connected) {
    const bool piot = GetKktPiotEnabled();
    const std::int32_t result =
        FDriverHost->Connect(FConnectionParams, piot, GetKktDriverLogFileName(), code, description);
    // The call's result, not the driver's own code, decides whether the link counts as up; the
    // code and text are kept for reporting.
    UpdateConnectedState(result == 0, code, description, true);
    if (result == 0) {
      if (IsTerminating()) return;
      // Metrics are read right after a successful connect, without asking whether they are due.
      // After a failed connect the tick just ends, and the next one tries again because FConnected
      // is still false.
      ReadMetrics("first_connect");
      if (IsTerminating()) return;
      // Woken only after the metrics read, so that the worker starts with the metrics that this
      // connection gave, if the read succeeded.
      if (FAutoFirmwareWorker) FAutoFirmwareWorker->Wake();
    }
    return;
  }

  std::int32_t result = 0;
  try {
    result = FDriverHost->CheckConnection(code, description);
  } catch (const std::exception& e) {
    // A check that cannot run tells nothing good about the link: count it as
    // lost, so that the next tick reconnects, and let the worker log it.
    UpdateConnectedState(false, -1, e.what(), true);
    // Rethrown after the state is stored; the tick ends here and the worker's error handler writes
    // the log line.
    throw;
  }
  // Only -1 means the link is gone; another device error keeps it.
  UpdateConnectedState(result != -1, code, description, true);
  // A result of 5, for example, leaves FConnected true but ends the tick, so metrics are not read
  // and the firmware worker is not woken. A result of -1 has already cleared FConnected, so the
  // next tick reconnects.
  if (result != 0) return;
  if (IsTerminating()) return;

  const std::uint64_t now = Clock().TickMs();
  bool due = false;
  {
    // The due time and the metrics status are written under the state lock by ReadMetrics, so they
    // are read under it too. The lock is gone again before the read, which talks to the device.
    TStateLockGuard state(*this, "runtime.connection_tick.metrics_due");
    due = !FTerminating && IsMetricsReadDue(now);
  }
  if (due) {
    if (IsTerminating()) return;
    ReadMetrics("interval");
  }
  if (IsTerminating()) return;
  // Reached on each tick with a healthy link, whether or not metrics were due, unless the runtime
  // is stopping.
  if (FAutoFirmwareWorker) FAutoFirmwareWorker->Wake();
}

// Runs after every tick, but only the first call changes anything: the flag goes from false to
// true once and stays there, so later waiters return at once.
void TKktRuntime::MarkFirstConnectAttemptDone() {
  TMutexLock lock(FFirstConnectLock);
  if (FFirstConnectAttemptDone) return;
  FFirstConnectAttemptDone = true;
  FFirstConnectCond.notify_all();
}

// Blocks until the first tick is over or the time limit passes, and does not tell the caller which
// it was. A manual or stopping runtime is not waited for, since no connect is to be expected from
// its tick.
void TKktRuntime::WaitForFirstConnectAttempt() {
  {
    TStateLockGuard state(*this, "runtime.first_connect.wait");
    if (!FManaged || FTerminating) return;
  }
  // A limit of 3000 is used as it is; 0 or a negative one becomes 15000, so the wait is bounded in
  // either case.
  const std::int32_t timeoutMs =
      FConnectionParams.ConnectionTimeoutMs > 0 ? FConnectionParams.ConnectionTimeoutMs : 15000;
  TMutexLock lock(FFirstConnectLock);
  if (FFirstConnectAttemptDone) return;
  LogDebugEvent("runtime.first_connect.wait",
                "kkt_id=" + FKktId + ", timeout_ms=" + std::to_string(timeoutMs));
  // The wait gives the lock up while it sleeps, which lets the worker set the flag. The predicate
  // is tested again after each wake-up, so a spurious one does not end the wait early.
  FFirstConnectCond.wait_for(FFirstConnectLock, std::chrono::milliseconds(timeoutMs), [this] {
    FFirstConnectLock.AssertHeld();
    return FFirstConnectAttemptDone;
  });
}

// ---- Metrics -------------------------------------------------------------------------------

bool TKktRuntime::IsMetricsReadDue(std::uint64_t Now) const {
  // Zero means that no read has been scheduled yet. With a due tick of 60000 a read is due at
  // 60000 but not at 59999. Without any metrics it is due regardless, so failed first reads are
  // repeated on each healthy tick and do not wait for the interval. The caller holds the state
  // lock.
  return FNextMetricsTick == 0 || FNextMetricsTick <= Now || !FMetricsStatus.HasMetrics;
}

// Expects the I/O lock to be held by the caller. A std::exception from the driver does not leave
// this method: it becomes -1 with its text, while a device error is returned as its own code. Both
// count as a failed attempt and both schedule the next read.
std::int32_t TKktRuntime::ReadMetrics(const std::string& Reason, std::string* Description) {
  // Taken before the read, so success and failure are dated by the start of the attempt, however
  // long the device needs.
  const TDateTime attemptAt = Clock().Now();
  std::int32_t result = 0;
  TKKTMetrics metrics;
  InitKKTMetrics(metrics);
  bool success = false;
  try {
    FDriverHost->ReadMetrics(metrics);
    result = metrics.LastResultCode;
    if (Description) *Description = metrics.LastResultDescription;
    TStateLockGuard state(*this);
    if (result == 0) {
      ApplyMetricsReadSuccess(metrics, attemptAt);
      success = true;
    } else {
      ApplyMetricsReadFailure(attemptAt, result, metrics.LastResultDescription);
    }
    // The interval runs from the end of the read: one that finishes at tick 104000 with an
    // interval of 60000 makes the next due at 164000, even if it took several seconds.
    FNextMetricsTick =
        Clock().TickMs() + static_cast<std::uint64_t>(FOptions.MetricsReadIntervalMs);
  } catch (const std::exception& e) {
    // Unwinding has already released the state lock of the try block, so the handler can take it
    // again.
    result = -1;
    success = false;
    if (Description) *Description = e.what();
    {
      TStateLockGuard state(*this);
      ApplyMetricsReadFailure(attemptAt, -1, e.what());
      FNextMetricsTick =
          Clock().TickMs() + static_cast<std::uint64_t>(FOptions.MetricsReadIntervalMs);
    }
    LogWarn("KKT metrics read failed: kkt_id=" + FKktId + ", reason=" + Reason +
            ", error=" + e.what());
  }

  // Saving happens outside the state lock, so slow storage does not block status readers. A failed
  // save is only logged: the metrics in memory stay current and the method still returns 0.
  if (success && FMetricsStorage) {
    try {
      FMetricsStorage->SaveMetrics(FKktId, metrics, attemptAt);
      // Skipped when the save throws, since both calls share the try block.
      RefreshTrafficLogHeader();
    } catch (const std::exception& e) {
      LogWarn("Can not save KKT metrics snapshot: kkt_id=" + FKktId + ", error=" + e.what());
    }
  }
  LogDebugEvent("runtime.metrics_read.result", "kkt_id=" + FKktId + ", reason=" + Reason +
                                                   ", result_code=" + std::to_string(result));
  return result;
}

// Needs the state lock held by the caller. It is the one place that marks the metrics as
// "current", and it moves the success time and the attempt time together.
void TKktRuntime::ApplyMetricsReadSuccess(const TKKTMetrics& Metrics, TDateTime At) {
  FMetrics = Metrics;
  FMetricsStatus.HasMetrics = true;
  FMetricsStatus.Source = "current";
  FMetricsStatus.LastSuccessAt = At;
  FMetricsStatus.LastAttemptAt = At;
  FMetricsStatus.LastAttemptSuccess = true;
  FMetricsStatus.LastErrorCode = 0;
  FMetricsStatus.LastErrorDescription.clear();
  FLastResultCode = Metrics.LastResultCode;
  FLastResultDescription = Metrics.LastResultDescription;
  WriteKktTrafficLogHeader();
}

void TKktRuntime::ApplyMetricsReadFailure(TDateTime At, std::int32_t Code,
                                          const std::string& Description) {
  // The last good metrics and their success time are left alone. They are only relabelled: "cache"
  // when there are some, "none" when no read or snapshot has ever supplied them.
  FMetricsStatus.Source = FMetricsStatus.HasMetrics ? "cache" : "none";
  FMetricsStatus.LastAttemptAt = At;
  FMetricsStatus.LastAttemptSuccess = false;
  FMetricsStatus.LastErrorCode = Code;
  FMetricsStatus.LastErrorDescription = Description;
  FLastResultCode = Code;
  FLastResultDescription = Description;
  WriteKktTrafficLogHeader();
}

void TKktRuntime::LoadKktMetricsSnapshot() {
  // Storage is optional; without it the runtime starts with no metrics until the first successful
  // read.
  if (!FMetricsStorage) return;
  try {
    TStoredKktMetrics stored;
    if (FMetricsStorage->LoadMetrics(FKktId, stored)) {
      FMetrics = stored.Metrics;
      FMetricsStatus.HasMetrics = true;
      // Source "cache" with an attempt time of 0 tells a reader that these values come from
      // storage and that this runtime has not asked the device yet. FNextMetricsTick is not
      // touched, so a loaded snapshot does not put off the first read.
      FMetricsStatus.Source = "cache";
      FMetricsStatus.LastSuccessAt = stored.SavedAt;
      FMetricsStatus.LastAttemptAt = 0;
      FMetricsStatus.LastAttemptSuccess = false;
      FMetricsStatus.LastErrorCode = 0;
      FMetricsStatus.LastErrorDescription.clear();
      LogDebugEvent("runtime.metrics_snapshot.loaded",
                    "kkt_id=" + FKktId + ", saved_at=" + DateTimeToIsoText(stored.SavedAt));
    }
  } catch (const std::exception& e) {
    // A snapshot that cannot be loaded is no reason to stop: the device can still supply the
    // metrics later.
    LogWarn("Can not load KKT metrics snapshot: kkt_id=" + FKktId + ", error=" + e.what());
  }
}

// ---- Connected state -------------------------------------------------------------------------

void TKktRuntime::UpdateConnectedState(bool Connected, std::int32_t Code,
                                       const std::string& Description, bool Track) {
  // Stores the link state together with the code and text that explain it, so a reader under the
  // state lock sees all three from one event.
  TKktLinkMarker marker = TKktLinkMarker::None;
  {
    TStateLockGuard state(*this);
    FConnected = Connected;
    FLastResultCode = Code;
    FLastResultDescription = Description;
    // Track is false where the server drops or replaces the link on purpose, for a driver release
    // or a firmware update. The marker then stays None, so such a change is not noted as a link
    // loss.
    if (Track)
      marker = FLinkState.Note(Connected);
    else
      FLinkState.Untrack();
    LogDebugEvent("runtime.connected_state", "kkt_id=" + FKktId +
                                                 ", connected=" + BoolToLogText(Connected) +
                                                 ", result_code=" + std::to_string(Code) +
                                                 ", result_description=" + Description);
  }
  // Markers go to the file logger outside the state lock.
  if (auto line = KktLinkMarkerLine(marker)) WriteTrafficMarker(line->Level, line->Text);
}

bool TKktRuntime::GetKktPiotEnabled() {
  TStateLockGuard state(*this, "runtime.piot_enabled");
  // PIOT is used only in managed mode: with Enabled set on a manual device the answer is still
  // false.
  return FManaged && FPiotParams.Enabled;
}

// ---- Client connect and disconnect ----------------------------------------------------------

std::int32_t TKktRuntime::Connect(const std::string& Session, const std::string& ClientIp) {
  LogDebugEvent("runtime.connect.call", "kkt_id=" + FKktId + ", session=" +
                                            LockOwnerForLog(Session) + ", client_ip=" + ClientIp);
  // Checked twice. This first check refuses a client without making it wait for the device; the
  // second is needed because another client may have taken the lock during the wait for I/O.
  CheckAccess(Session);
  TIoLockGuard io(*this, "runtime.connect");
  CheckAccess(Session);
  bool manual = false;
  {
    TStateLockGuard state(*this);
    manual = !FManaged;
    // Attached before the driver is touched, so a failed connect leaves the session attached until
    // it disconnects or expires. Because the I/O lock is held, a pending driver release either
    // finished before this or will see the new session.
    if (manual) RememberManualSession(Session, ClientIp);
  }
  EnsureDriverReady();
  std::int32_t code = 0;
  std::string description;
  const bool piot = GetKktPiotEnabled();
  const std::int32_t result =
      FDriverHost->Connect(FConnectionParams, piot, GetKktDriverLogFileName(), code, description);
  UpdateConnectedState(result == 0, code, description, true);
  LogDebugEvent("runtime.connect.result", "kkt_id=" + FKktId + ", manual=" + BoolToLogText(manual) +
                                              ", session=" + LockOwnerForLog(Session) +
                                              ", result_code=" + std::to_string(result) +
                                              ", driver_result_code=" + std::to_string(code) +
                                              ", description=" + description);
  // The call's result is returned; the driver's own code is kept in the state and the log only.
  return result;
}

std::int32_t TKktRuntime::EnsureManualConnection(const std::string& Owner,
                                                 const std::string& Operation) {
  // Takes no I/O lock itself, so the caller must hold it around this call and the operation that
  // follows. Managed devices are left to the connection worker: for them this returns 0 without
  // connecting.
  bool manual = false;
  bool wasConnected = false;
  {
    TStateLockGuard state(*this);
    if (FTerminating)
      throw EVessorException(
          kRpcNoConnection, "KKT runtime is terminating",
          BuildNoConnectionErrorData("runtime_terminating", FKktId, "", Operation, -1,
                                     "KKT runtime is terminating", -1, nullptr));
    manual = !FManaged;
    wasConnected = FConnected;
    if (manual) RememberManualSession(Owner, "");
  }
  // A manual device that is already connected only gets its session recorded. FConnected is the
  // last known state here, not a fresh check of the link.
  if (!manual || wasConnected) return 0;

  LogDebugEvent(
      "runtime.manual.auto_connect.call",
      "kkt_id=" + FKktId + ", owner=" + LockOwnerForLog(Owner) + ", operation=" + Operation);
  std::int32_t code = 0;
  std::string description;
  // PIOT is passed as false because only manual mode gets this far, where GetKktPiotEnabled would
  // give false as well.
  const std::int32_t result =
      FDriverHost->Connect(FConnectionParams, false, GetKktDriverLogFileName(), code, description);
  UpdateConnectedState(result == 0, code, description, true);
  LogDebugEvent("runtime.manual.auto_connect.result",
                "kkt_id=" + FKktId + ", owner=" + LockOwnerForLog(Owner) +
                    ", operation=" + Operation + ", result_code=" + std::to_string(result) +
                    ", driver_result_code=" + std::to_string(code) +
                    ", description=" + description);
  // Thrown only after the failure has been stored and logged, so the status shows the same reason
  // that the caller gets.
  if (result != 0)
    throw EVessorException(kRpcNoConnection, "No connection with KKT",
                           BuildNoConnectionErrorData("connect_failed", FKktId, "", Operation,
                                                      result, description, -1, nullptr));
  return 0;
}

std::int32_t TKktRuntime::Disconnect(const std::string& Session) {
  LogDebugEvent("runtime.disconnect.call",
                "kkt_id=" + FKktId + ", session=" + LockOwnerForLog(Session));
  CheckAccess(Session);
  TIoLockGuard io(*this, "runtime.disconnect");
  CheckAccess(Session);
  bool last = false;
  std::size_t count = 0;
  {
    TStateLockGuard state(*this);
    // In managed mode the link belongs to the server, so a client's disconnect is accepted with 0
    // and changes nothing.
    if (FManaged) {
      LogDebugEvent("runtime.disconnect.noop_managed",
                    "kkt_id=" + FKktId + ", session=" + LockOwnerForLog(Session) +
                        ", connected=" + BoolToLogText(FConnected));
      return 0;
    }
    // With sessions A and B attached, A's disconnect leaves one and the driver stays; B's leaves
    // none and the driver goes. The check is on what remains, so an unknown session also releases
    // the driver when nobody else is attached.
    last = DetachManualSession(Session);
    count = FManualSessions.size();
  }
  if (!last) {
    LogDebugEvent("runtime.disconnect.detach_only",
                  "kkt_id=" + FKktId + ", session=" + LockOwnerForLog(Session) +
                      ", attached_count=" + std::to_string(count));
    return 0;
  }
  // Nothing to disconnect, yet the state is still set to disconnected, so a stale FConnected does
  // not outlive the last session.
  if (!FDriverHost || !FDriverHost->IsDriverCreated()) {
    UpdateConnectedState(false, 0, "Driver is not created", false);
    LogDebugEvent("runtime.disconnect.result",
                  "kkt_id=" + FKktId + ", result_code=0, driver_created=false, manual=true");
    return 0;
  }
  const std::int32_t result = DisconnectAndDestroyDriver("manual_disconnect_last_session");
  LogDebugEvent("runtime.disconnect.result", "kkt_id=" + FKktId +
                                                 ", result_code=" + std::to_string(result) +
                                                 ", manual=true, last_session_detached=true");
  return result;
}

void TKktRuntime::DisconnectSession(const std::string& Session, const TOptional<TConnectionParams>&,
                                    TKKTStatus& Status) {
  // The result code is dropped here; the caller learns the outcome from the status filled in
  // afterwards.
  Disconnect(Session);
  GetStatus(Status);
}

// ---- Manual sessions ---------------------------------------------------------------------------

void TKktRuntime::RememberManualSession(const std::string& Session, const std::string& ClientIp) {
  // A blank session is not recorded, so an unnamed caller cannot keep the driver open.
  if (TrimText(Session).empty()) return;
  // The key is the untrimmed string, so detaching needs exactly the same text. Attaching again
  // only replaces the stored address; it does not count twice.
  FManualSessions[Session] = ClientIp;
}

// The caller holds the state lock. Leaving also gives up the device lock if this session owns it,
// so a departed client does not block others. The answer is true when no session is left, even if
// this call removed nothing.
bool TKktRuntime::DetachManualSession(const std::string& Session) {
  if (!TrimText(Session).empty()) {
    FManualSessions.erase(Session);
    if (ClientOwnsLock(Session)) {
      ClearLock();
      LogDebugEvent("runtime.manual.lock.released_by_detach",
                    "kkt_id=" + FKktId + ", session=" + LockOwnerForLog(Session));
    }
  }
  return FManualSessions.empty();
}

// Detaches at once but leaves the driver to the connection worker, so the caller does not wait for
// the I/O lock behind a slow device operation.
void TKktRuntime::ReleaseExpiredSessions(const std::vector<std::string>& Sessions) {
  bool wake = false;
  {
    TStateLockGuard state(*this, "runtime.sessions_expired");
    bool detached = false;
    for (const std::string& session : Sessions) {
      // Unknown sessions are passed over, and so is a name listed twice: the second time it is
      // already gone.
      if (FManualSessions.count(session) == 0) continue;
      DetachManualSession(session);
      detached = true;
      LogDebugEvent("runtime.manual.session_expired",
                    "kkt_id=" + FKktId + ", session=" + LockOwnerForLog(session) +
                        ", attached_count=" + std::to_string(FManualSessions.size()));
    }
    // Requires that this call detached something; an empty session list alone does not ask for a
    // release.
    if (detached && !FManaged && FManualSessions.empty()) {
      FReleaseDriverPending = true;
      wake = true;
    }
  }
  // The flag is already set, so the woken tick finds it. The wake-up is sent without the state
  // lock, which the tick needs first.
  if (wake && FConnectionWorker) FConnectionWorker->Wake();
}

void TKktRuntime::ReleaseDriverOfExpiredSessions() {
  TIoLockGuard io(*this, "runtime.sessions_expired.release");
  {
    // A session may have attached again while this waited.
    TStateLockGuard state(*this);
    // All conditions are checked again, since the mode, a new session, a stop or a firmware task
    // may have come while this waited for I/O.
    const bool release = FReleaseDriverPending && !FManaged && FManualSessions.empty() &&
                         !FTerminating && !IsKktFirmwareTaskActive();
    // Cleared even when the release is refused: whatever made it needless also cancels the
    // request, and a later expiry sets it again.
    FReleaseDriverPending = false;
    if (!release) return;
  }
  // Still under the I/O lock, so a client that connects now waits until the old driver is gone and
  // then prepares its own.
  const std::int32_t result = DisconnectAndDestroyDriver("manual_sessions_expired");
  LogDebugEvent("runtime.manual.sessions_expired.release",
                "kkt_id=" + FKktId + ", result_code=" + std::to_string(result));
}

std::int32_t TKktRuntime::GetManualSessionCount() {
  TStateLockGuard state(*this);
  return static_cast<std::int32_t>(FManualSessions.size());
}

EKktSessionHold TKktRuntime::SessionHold(const std::string& Session) {
  TStateLockGuard state(*this);
  // Done first, so a lock whose time has run out is not reported as held. Owning the lock outranks
  // being attached when both are true.
  ExpireKktLockIfDue();
  if (ClientOwnsLock(Session)) return EKktSessionHold::Locked;
  return FManualSessions.count(Session) > 0 ? EKktSessionHold::Attached : EKktSessionHold::None;
}

// ---- Driver release and managed mode ----------------------------------------------------------

std::int32_t TKktRuntime::DisconnectAndDestroyDriver(const std::string& Reason) {
  // Callers hold the I/O lock. Without a driver these starting values are the outcome: result 0,
  // and a text that says why nothing was done.
  std::int32_t result = 0;
  std::int32_t code = 0;
  std::string description = "Driver is not created";
  if (FDriverHost && FDriverHost->IsDriverCreated()) {
    try {
      result = FDriverHost->DisconnectAndDestroy(code, description);
    } catch (const std::exception& e) {
      // The failure is turned into -1 rather than passed on, so the state below is still set to
      // disconnected.
      result = -1;
      code = -1;
      description = e.what();
      LogWarn("KKT driver disconnect/destroy failed: kkt_id=" + FKktId + ", reason=" + Reason +
              ", error=" + e.what());
    }
    LogDebugEvent("runtime.driver.destroy",
                  "kkt_id=" + FKktId + ", reason=" + Reason +
                      ", owner_thread=true, disconnect_result_code=" + std::to_string(result));
  }
  UpdateConnectedState(false, code, description, false);
  return result;
}

std::int32_t TKktRuntime::SetManagedMode(bool Managed, const std::string& Owner) {
  // The new mode stays even if the driver work after it fails; the return value then carries that
  // failure.
  LogDebugEvent("runtime.set_managed_mode.call",
                "kkt_id=" + FKktId + ", managed=" + BoolToLogText(Managed));
  EnsureNoFirmwareTask("set_managed_mode");
  AwaitStartGate();
  {
    TStateLockGuard state(*this);
    RefuseWhileHeld();
    // Checked where the mode changes, so that no lock can come between.
    if (!Owner.empty()) RefuseOtherClientLock(Owner);
    // Changed before the I/O lock is taken, so a tick that is already waiting for the device sees
    // the new mode in its second check and backs off.
    FManaged = Managed;
    // The switch itself decides about the driver now.
    FReleaseDriverPending = false;
    // Work planned for managed mode is dropped, as are sessions left from an earlier manual
    // period, which would otherwise keep the driver open later.
    if (!Managed) {
      FCloseShiftTriggerPending = false;
      FCloseShiftTriggerDueTick = 0;
      FManualSessions.clear();
    }
    WriteKktTrafficLogHeader();
  }
  std::int32_t result = 0;
  if (!Managed) {
    // Waits for a running device operation to end before the driver is destroyed. Clients then
    // bring it back by connecting.
    TIoLockGuard io(*this);
    result = DisconnectAndDestroyDriver("managed_false");
  } else {
    result = ConnectAndReadMetrics();
  }
  LogDebugEvent("runtime.set_managed_mode.result", "kkt_id=" + FKktId +
                                                       ", managed=" + BoolToLogText(Managed) +
                                                       ", result_code=" + std::to_string(result));
  return result;
}

std::int32_t TKktRuntime::ConnectAndReadMetrics() {
  LogDebugEvent("runtime.connect_read_metrics.call", "kkt_id=" + FKktId);
  // Asked before and after the wait for I/O: first to refuse quickly, then because a firmware
  // update may have begun meanwhile.
  EnsureNoFirmwareTask("connect_read_metrics");
  TIoLockGuard io(*this);
  EnsureNoFirmwareTask("connect_read_metrics");
  EnsureDriverReady();
  std::int32_t code = 0;
  std::string description;
  const bool piot = GetKktPiotEnabled();
  std::int32_t result =
      FDriverHost->Connect(FConnectionParams, piot, GetKktDriverLogFileName(), code, description);
  UpdateConnectedState(result == 0, code, description, true);
  // The metrics result replaces the connect result, so 0 means that both steps worked. If only the
  // read fails, its code is returned while the link stays marked as connected.
  if (result == 0) result = ReadMetrics("connect_read_metrics");
  LogDebugEvent("runtime.connect_read_metrics.result",
                "kkt_id=" + FKktId + ", result_code=" + std::to_string(result) +
                    ", driver_result_code=" + std::to_string(code) +
                    ", description=" + description);
  return result;
}

}  // namespace vessor
