/*
 * Forwards the clock interface to the platform functions through one shared object, whose address
 * also identifies the system clock.
 */
#include "server/foundation/clock.h"

#include "server/platform/clock.h"

namespace vessor {
namespace {
class TSystemClock : public IClock {
 public:
  std::uint64_t TickMs() override { return platform::MonotonicMs(); }
  TDateTime Now() override { return EncodeDateTime(platform::LocalNow()); }
  void SleepMs(std::uint32_t Ms) override { platform::SleepMs(Ms); }
};
}  // namespace

IClock& SystemClock() {
  static TSystemClock clock;
  return clock;
}

std::uint64_t ClockWaitSliceMs(IClock& Clock, std::uint64_t RemainingMs, std::uint64_t SliceMs) {
  // Compares identity, not type: for another clock, 500 remaining with a slice of 20 gives 20.
  if (&Clock == &SystemClock()) return RemainingMs;
  return RemainingMs < SliceMs ? RemainingMs : SliceMs;
}

}  // namespace vessor
