#include "server/runtime/periodic_worker.h"

#include <algorithm>
#include <utility>

namespace vessor {

namespace {
// The event's wait takes 32 bits; longer waits are made of several.
constexpr std::uint64_t kMaxSingleWaitMs = 0x7fffffff;
}  // namespace

TPeriodicWorker::TPeriodicWorker(TTick Tick, TNextWait NextWaitMs, TFailure OnFailure,
                                 TOptions Options)
    : Tick(std::move(Tick)),
      NextWaitMs(std::move(NextWaitMs)),
      OnFailure(std::move(OnFailure)),
      Options(Options) {}

TPeriodicWorker::~TPeriodicWorker() {
  Terminate();
  WaitFor();
}

void TPeriodicWorker::Start() {
  Thread.Start([this](std::stop_token Stop) { Execute(Stop); });
}

void TPeriodicWorker::Wake() {
  WakeEvent.Set();
}

void TPeriodicWorker::Terminate() {
  // The request comes first, so a wait that the event ends sees it.
  Thread.RequestStop();
  WakeEvent.Set();
}

void TPeriodicWorker::WaitFor() {
  Thread.Join();
}

void TPeriodicWorker::Execute(const std::stop_token& Stop) {
  bool tick = Options.TickAtStart;
  while (!Stop.stop_requested()) {
    if (tick) RunTick();
    tick = true;
    // Read before NextWaitMs, so time moved by someone who saw what it did is
    // never lost.
    const std::uint64_t start = Options.Clock->TickMs();
    std::int64_t waitMs = 0;
    try {
      waitMs = NextWaitMs();
    } catch (const std::exception& e) {
      Report(&e);
      return;
    } catch (...) {
      Report(nullptr);
      return;
    }
    Wait(Stop, start, waitMs);
  }
}

void TPeriodicWorker::RunTick() {
  try {
    Tick();
  } catch (const std::exception& e) {
    Report(&e);
  } catch (...) {
    Report(nullptr);
  }
}

void TPeriodicWorker::Report(const std::exception* Error) {
  try {
    if (OnFailure) OnFailure(Error);
  } catch (...) {
    // Reporting is best effort; the loop must go on.
  }
}

void TPeriodicWorker::Wait(const std::stop_token& Stop, std::uint64_t StartMs,
                           std::int64_t WaitMs) {
  if (WaitMs <= 0) return;
  IClock& clock = *Options.Clock;
  const auto total = static_cast<std::uint64_t>(WaitMs);
  for (;;) {
    if (Stop.stop_requested()) return;
    const std::uint64_t now = clock.TickMs();
    const std::uint64_t elapsed = now >= StartMs ? now - StartMs : 0;
    if (elapsed >= total) return;
    // The clock decides how much time has passed; the event's waits only pace
    // the checks, so a fake clock drives the interval in tests.
    const std::uint64_t slice =
        std::min(ClockWaitSliceMs(clock, total - elapsed, Options.SliceMs), kMaxSingleWaitMs);
    if (WakeEvent.WaitFor(static_cast<std::uint32_t>(slice))) return;
  }
}

}  // namespace vessor
