// Progress of a long start or stop, as the service manager is to see it.
//
// The code that runs a start or stop announces each of its bounded steps with
// the longest that step may take (IStepProgress); it knows nothing of the
// service manager. The service host hands it a TPendingProgress, which makes
// one pending report at each announcement (the step's bound is the wait hint)
// and, while the step runs within its bound, reports again about every half
// second with the same hint, so the checkpoint grows at least every second. A
// step that outruns its bound gets no more reports: the service manager then
// sees the stall for what it is.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "server/platform/mutex.h"
#include "server/platform/thread.h"
#include "server/platform/thread_annotations.h"

namespace vessor {

class IStepProgress {
 public:
  // A step begins that ends within BoundMs. Any thread; does not block for long.
  virtual void BeginStep(std::uint32_t BoundMs) = 0;

 protected:
  ~IStepProgress() = default;
};

// For callers that are not under a service manager: ignores every step.
IStepProgress& NoStepProgress();

// When the reports are due, without a thread or a clock: the caller passes the
// monotonic time in milliseconds (tests pass their own).
class TPendingSchedule {
 public:
  explicit TPendingSchedule(std::uint32_t EveryMs) : EveryMs(EveryMs) {}

  // A step with this bound begins at NowMs: returns the wait hint to report at once.
  std::uint32_t Begin(std::uint64_t NowMs, std::uint32_t BoundMs);
  // The wait hint of a report due at NowMs, or none (no step, not yet due, or
  // the step has run past its bound). A report given here counts as made.
  std::optional<std::uint32_t> Due(std::uint64_t NowMs);
  // How long from NowMs the next report may be waited for; none when no report
  // will come before the next Begin.
  std::optional<std::uint32_t> NextInMs(std::uint64_t NowMs) const;

 private:
  std::uint32_t EveryMs;
  bool Active = false;
  std::uint32_t BoundMs = 0;
  std::uint64_t DeadlineMs = 0;  // the step's start plus its bound
  std::uint64_t NextMs = 0;      // the next report's time
};

// The reports of one start or stop. Report makes one pending report with the
// wait hint given (the service host raises the checkpoint); it is called on the
// thread of BeginStep and on the reporter's own thread, never two at once.
class TPendingProgress final : public IStepProgress {
 public:
  using TReportFn = std::function<void(std::uint32_t WaitHintMs)>;
  static constexpr std::uint32_t kReportEveryMs = 500;

  // Starts the reporter thread; throws std::runtime_error when it cannot start.
  explicit TPendingProgress(TReportFn Report, std::uint32_t EveryMs = kReportEveryMs);
  // Finish.
  ~TPendingProgress();
  TPendingProgress(const TPendingProgress&) = delete;
  TPendingProgress& operator=(const TPendingProgress&) = delete;

  // Reports at once, then keeps reporting while the step is within BoundMs.
  void BeginStep(std::uint32_t BoundMs) EXCLUDES(Mutex) override;
  // Ends the reports: once it returns, Report is not called again. Not from Report.
  void Finish() EXCLUDES(Mutex);

 private:
  void Run(std::stop_token Stop) EXCLUDES(Mutex);
  void SendReport(std::uint32_t WaitHintMs) REQUIRES(Mutex);

  TReportFn Report;
  TMutex Mutex;  // the schedule, and one report at a time
  TPendingSchedule Schedule GUARDED_BY(Mutex);
  bool Finished GUARDED_BY(Mutex) = false;
  platform::TWakeEvent Wake;
  platform::TThread Thread;
};

}  // namespace vessor
