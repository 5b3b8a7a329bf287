/*
 * Reads the system's monotonic and real-time clocks and cuts their nanoseconds down to whole
 * milliseconds.
 */
#include <time.h>

#include <chrono>
#include <thread>

#include "server/platform/clock.h"
#include "server/platform/tm_parts.h"

namespace vessor::platform {

std::uint64_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // 5 s and 250999999 ns give 5250: the fraction is cut, not rounded.
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

TLocalTime LocalNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  time_t secs = ts.tv_sec;
  tm parts{};
  // Fills this call's own tm; localtime's shared static buffer would not suit several threads.
  localtime_r(&secs, &parts);
  return LocalTimeFromTm(parts, static_cast<int>(ts.tv_nsec / 1000000));
}

void SleepMs(std::uint32_t Ms) { std::this_thread::sleep_for(std::chrono::milliseconds(Ms)); }

}  // namespace vessor::platform
