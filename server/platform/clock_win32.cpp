#include <windows.h>

#include "server/platform/clock.h"

namespace vessor::platform {

std::uint64_t MonotonicMs() {
  return static_cast<std::uint64_t>(GetTickCount64());
}

TLocalTime LocalNow() {
  SYSTEMTIME st{};
  GetLocalTime(&st);
  TLocalTime t;
  t.Year = st.wYear;
  t.Month = st.wMonth;
  t.Day = st.wDay;
  t.Hour = st.wHour;
  t.Minute = st.wMinute;
  t.Second = st.wSecond > 59 ? 59 : st.wSecond;
  t.Millisecond = st.wMilliseconds;
  return t;
}

void SleepMs(std::uint32_t Ms) {
  // Sleep(INFINITE) never returns; the POSIX side sleeps for the full count instead.
  Sleep(Ms == INFINITE ? INFINITE - 1 : static_cast<DWORD>(Ms));
}

}  // namespace vessor::platform
