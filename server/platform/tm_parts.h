// TLocalTime <-> the C library's broken-down time, for the clock and time-zone
// sides of both platforms. Never fail.
#pragma once

#include <time.h>

#include "server/platform/clock.h"

namespace vessor::platform {

// Millisecond is left 0 (tm has none).
inline tm TmFromLocalTime(const TLocalTime& Time) {
  tm parts{};
  parts.tm_year = Time.Year - 1900;
  parts.tm_mon = Time.Month - 1;
  parts.tm_mday = Time.Day;
  parts.tm_hour = Time.Hour;
  parts.tm_min = Time.Minute;
  parts.tm_sec = Time.Second;
  return parts;
}

// A leap second (60) reads as 59.
inline TLocalTime LocalTimeFromTm(const tm& Parts, int Millisecond) {
  TLocalTime t;
  t.Year = Parts.tm_year + 1900;
  t.Month = Parts.tm_mon + 1;
  t.Day = Parts.tm_mday;
  t.Hour = Parts.tm_hour;
  t.Minute = Parts.tm_min;
  t.Second = Parts.tm_sec > 59 ? 59 : Parts.tm_sec;
  t.Millisecond = Millisecond;
  return t;
}

}  // namespace vessor::platform
