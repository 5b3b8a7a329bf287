// A thread that runs one piece of work again and again with a wait between the
// runs: the loop under the connection worker, the task scheduler, the UDP search
// broadcaster and the direct-connection cleanup. The owner supplies the tick
// (the work), the wait that follows each tick and what to do with a failed tick;
// the worker owns the thread, the stop request, the wake-up and the wait.
//
// The loop: a tick (or, with TickAtStart false, none the first time), then the
// clock is read, NextWaitMs is asked, and the worker waits until that many
// milliseconds of the clock have passed since the read, a wake-up comes or a
// stop is requested; then the next tick. NextWaitMs runs after every tick, also
// one that failed, so work that must follow each tick can go there. A wait of 0
// or less is none.
//
// Waits: on the system clock a wait is one sleep; on any other clock (a test's
// fake clock, which moves only when the test moves it) the worker reads the clock
// again every SliceMs (ClockWaitSliceMs).
//
// Threads: Start, Wake and Terminate may be called from any thread; WaitFor and
// the destructor from any thread but the worker's own (they would wait for
// themselves). The tick, NextWaitMs and OnFailure run on the worker thread only,
// one at a time.
//
// Blocking: Wake and Terminate take a short lock and return. WaitFor and the
// destructor block until the tick under way has ended; a wait in progress ends at
// once.
//
// Failures: Start raises std::runtime_error when the thread cannot be created or
// already runs. An exception from the tick goes to OnFailure (the standard
// exception, or nullptr for any other) and the loop goes on; an exception from
// OnFailure is dropped. NextWaitMs must not raise: if it does, the exception goes
// to OnFailure and the worker ends.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <stop_token>

#include "server/foundation/clock.h"
#include "server/platform/thread.h"

namespace vessor {

class TPeriodicWorker {
 public:
  using TTick = std::function<void()>;
  using TNextWait = std::function<std::int64_t()>;
  using TFailure = std::function<void(const std::exception* Error)>;

  struct TOptions {
    // true: the first tick runs as soon as the thread starts; false: after the
    // first wait.
    bool TickAtStart = true;
    // The clock the waits are measured on; it must outlive the worker.
    IClock* Clock = &SystemClock();
    // How often a wait on a clock other than the system clock reads it again.
    std::uint64_t SliceMs = 100;
  };

  // Nothing runs before Start.
  TPeriodicWorker(TTick Tick, TNextWait NextWaitMs, TFailure OnFailure, TOptions Options);
  // Terminates and waits for the thread.
  ~TPeriodicWorker();
  TPeriodicWorker(const TPeriodicWorker&) = delete;
  TPeriodicWorker& operator=(const TPeriodicWorker&) = delete;

  void Start();
  // Ends the wait in progress, or the next one when a tick is under way; wake-ups
  // before a wait merge into one.
  void Wake();
  // Asks the thread to end after the tick under way (ends a wait at once). No tick
  // starts once the thread has seen the request.
  void Terminate();
  // Blocks until the thread has ended; a no-op when it was never started.
  void WaitFor();

 private:
  void Execute(const std::stop_token& Stop);
  void RunTick();
  void Report(const std::exception* Error);
  void Wait(const std::stop_token& Stop, std::uint64_t StartMs, std::int64_t WaitMs);

  const TTick Tick;
  const TNextWait NextWaitMs;
  const TFailure OnFailure;
  const TOptions Options;
  platform::TWakeEvent WakeEvent;
  platform::TThread Thread;
};

}  // namespace vessor
