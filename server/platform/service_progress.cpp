/*
 * Turns announced steps into repeated progress reports. BeginStep records the step in the
 * schedule, reports on the caller's thread and wakes the reporter, whose loop asks the schedule
 * whether a report is due and how long to sleep. One mutex covers the schedule, the finished flag
 * and the report call itself, so a report for an old step cannot follow the first one for a new
 * step.
 */
#include "server/platform/service_progress.h"

#include "server/platform/clock.h"

namespace vessor {

namespace {

class TNoStepProgress final : public IStepProgress {
 public:
  void BeginStep(std::uint32_t) override {}
};

// How long the reporter sleeps while no step runs; a new step wakes it anyway.
constexpr std::uint32_t kIdleWaitMs = 60000;

}  // namespace

IStepProgress& NoStepProgress() {
  static TNoStepProgress none;
  return none;
}

std::uint32_t TPendingSchedule::Begin(std::uint64_t NowMs, std::uint32_t Bound) {
  Active = true;
  BoundMs = Bound;
  DeadlineMs = NowMs + Bound;
  NextMs = NowMs + EveryMs;
  return BoundMs;
}

// The bound is tested before the cadence, so nothing is reported at the deadline itself: a step
// begun at 1000 with bound 2000 gives none at 3000 and goes inactive.
std::optional<std::uint32_t> TPendingSchedule::Due(std::uint64_t NowMs) {
  if (!Active) return std::nullopt;
  if (NowMs >= DeadlineMs) {
    Active = false;
    return std::nullopt;
  }
  if (NowMs < NextMs) return std::nullopt;
  // Counted from now, not from the missed time, so a late look yields one report instead of a
  // burst.
  NextMs = NowMs + EveryMs;
  return BoundMs;
}

std::optional<std::uint32_t> TPendingSchedule::NextInMs(std::uint64_t NowMs) const {
  if (!Active) return std::nullopt;
  return NextMs > NowMs ? static_cast<std::uint32_t>(NextMs - NowMs) : 0;
}

TPendingProgress::TPendingProgress(TReportFn Report, std::uint32_t EveryMs)
    : Report(std::move(Report)), Schedule(EveryMs) {
  // Started in the body, once every member that Run uses has been constructed.
  Thread.Start([this](std::stop_token Stop) { Run(Stop); });
}

TPendingProgress::~TPendingProgress() {
  Finish();
}

void TPendingProgress::BeginStep(std::uint32_t BoundMs) {
  {
    TMutexLock lock(Mutex);
    if (Finished) return;
    SendReport(Schedule.Begin(platform::MonotonicMs(), BoundMs));
  }
  // Cuts short a sleep that was computed for the previous step or for idling.
  Wake.Set();
}

void TPendingProgress::SendReport(std::uint32_t WaitHintMs) {
  // A failed report must not end the reports that follow.
  try {
    Report(WaitHintMs);
  } catch (...) {
  }
}

void TPendingProgress::Finish() {
  {
    TMutexLock lock(Mutex);
    Finished = true;
  }
  Thread.RequestStop();
  Wake.Set();
  Thread.Join();
}

void TPendingProgress::Run(std::stop_token Stop) {
  while (!Stop.stop_requested()) {
    std::optional<std::uint32_t> wait;
    {
      TMutexLock lock(Mutex);
      if (Finished) return;
      const std::uint64_t now = platform::MonotonicMs();
      if (const std::optional<std::uint32_t> hint = Schedule.Due(now)) SendReport(*hint);
      wait = Schedule.NextInMs(now);
    }
    // Sleeps without the mutex, or BeginStep and Finish would block for the whole wait.
    Wake.WaitFor(wait ? *wait : kIdleWaitMs);
  }
}

}  // namespace vessor
