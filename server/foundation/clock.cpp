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

}  // namespace vessor
