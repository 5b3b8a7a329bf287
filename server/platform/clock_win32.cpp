#include <time.h>
#include <windows.h>

#include "server/platform/clock.h"
#include "server/platform/tm_parts.h"

namespace vessor::platform {

std::uint64_t MonotonicMs() {
  return static_cast<std::uint64_t>(GetTickCount64());
}

// Local time through the C runtime, as on POSIX: it honours TZ the same way as
// UtcToLocalTime (time_zone.h), so both agree even when TZ is set.
TLocalTime LocalNow() {
  FILETIME ft{};
  GetSystemTimeAsFileTime(&ft);
  ULARGE_INTEGER ticks{};  // 100 ns units since 1601-01-01 UTC
  ticks.LowPart = ft.dwLowDateTime;
  ticks.HighPart = ft.dwHighDateTime;
  constexpr std::uint64_t kTicksPerSecond = 10000000u;
  constexpr std::uint64_t kSecondsFrom1601To1970 = 11644473600u;
  std::uint64_t totalMs = ticks.QuadPart / 10000u;
  __time64_t secs =
      static_cast<__time64_t>(ticks.QuadPart / kTicksPerSecond - kSecondsFrom1601To1970);
  tm parts{};
  TLocalTime t;
  if (_localtime64_s(&parts, &secs) != 0) {
    // Cannot happen for the current time; fall back to the system's own view.
    SYSTEMTIME st{};
    GetLocalTime(&st);
    t.Year = st.wYear;
    t.Month = st.wMonth;
    t.Day = st.wDay;
    t.Hour = st.wHour;
    t.Minute = st.wMinute;
    t.Second = st.wSecond > 59 ? 59 : st.wSecond;
    t.Millisecond = st.wMilliseconds;
    return t;
  }
  return LocalTimeFromTm(parts, static_cast<int>(totalMs % 1000u));
}

void SleepMs(std::uint32_t Ms) {
  // Sleep(INFINITE) never returns; the POSIX side sleeps for the full count instead.
  Sleep(Ms == INFINITE ? INFINITE - 1 : static_cast<DWORD>(Ms));
}

}  // namespace vessor::platform
