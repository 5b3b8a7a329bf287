// The clock the server's timers and expiries read. Production code uses
// SystemClock(); tests hand a TFakeClock to the objects whose timing they check,
// so that no test sleeps to pass time.
#pragma once

#include <atomic>
#include <cstdint>

#include "server/foundation/date_time.h"
#include "server/platform/mutex.h"
#include "server/platform/thread_annotations.h"

namespace vessor {

class IClock {
 public:
  virtual ~IClock() = default;
  virtual std::uint64_t TickMs() = 0;  // monotonic milliseconds
  virtual TDateTime Now() = 0;         // local wall time
  virtual void SleepMs(std::uint32_t Ms) = 0;
};

IClock& SystemClock();

// How long a thread that waits for RemainingMs of Clock may sleep before it reads
// the clock again: all of it on the system clock, at most SliceMs on any other
// (a fake clock moves only when a test moves it).
std::uint64_t ClockWaitSliceMs(IClock& Clock, std::uint64_t RemainingMs, std::uint64_t SliceMs);

// Time moves only when the test moves it; SleepMs advances the clock at once.
class TFakeClock : public IClock {
 public:
  explicit TFakeClock(TDateTime StartNow = EncodeDateTime(2026, 3, 5, 12, 0, 0, 0),
                      std::uint64_t StartTick = 1000000)
      : NowValue(StartNow), Tick(StartTick) {}
  std::uint64_t TickMs() override { return Tick.load(); }
  TDateTime Now() override {
    TMutexLock lock(Mutex);
    return NowValue;
  }
  void SleepMs(std::uint32_t Ms) override { Advance(Ms); }
  void Advance(std::int64_t Ms) {
    TMutexLock lock(Mutex);
    NowValue = IncMilliseconds(NowValue, Ms);
    Tick += static_cast<std::uint64_t>(Ms);
  }
  void SetNow(TDateTime Value) {
    TMutexLock lock(Mutex);
    NowValue = Value;
  }

 private:
  TMutex Mutex;
  TDateTime NowValue GUARDED_BY(Mutex);
  std::atomic<std::uint64_t> Tick;
};

}  // namespace vessor
