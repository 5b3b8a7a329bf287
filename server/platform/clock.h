// Operating-system clocks. All functions may be called from any thread and
// never fail.
#pragma once

#include <cstdint>

namespace vessor::platform {

// Monotonic milliseconds since an arbitrary start; never goes backwards.
std::uint64_t MonotonicMs();

// Broken-down local wall time.
struct TLocalTime {
  int Year = 0;
  int Month = 0;  // 1..12
  int Day = 0;    // 1..31
  int Hour = 0;
  int Minute = 0;
  int Second = 0;
  int Millisecond = 0;
};

TLocalTime LocalNow();

// Blocks the calling thread for Ms milliseconds.
void SleepMs(std::uint32_t Ms);

}  // namespace vessor::platform
