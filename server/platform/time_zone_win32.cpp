#include <stdlib.h>
#include <time.h>

#include "server/platform/time_zone.h"

namespace vessor::platform {

bool UtcToLocalTime(const TLocalTime& Utc, TLocalTime& Local) {
  tm parts{};
  parts.tm_year = Utc.Year - 1900;
  parts.tm_mon = Utc.Month - 1;
  parts.tm_mday = Utc.Day;
  parts.tm_hour = Utc.Hour;
  parts.tm_min = Utc.Minute;
  parts.tm_sec = Utc.Second;
  __time64_t secs = _mkgmtime64(&parts);
  if (secs == -1) return false;
  tm local{};
  if (_localtime64_s(&local, &secs) != 0) return false;
  Local.Year = local.tm_year + 1900;
  Local.Month = local.tm_mon + 1;
  Local.Day = local.tm_mday;
  Local.Hour = local.tm_hour;
  Local.Minute = local.tm_min;
  Local.Second = local.tm_sec > 59 ? 59 : local.tm_sec;
  Local.Millisecond = Utc.Millisecond;
  return true;
}

void SetTimeZoneForTesting(const std::string& Tz) {
  _putenv_s("TZ", Tz.c_str());  // an empty value removes the variable
  _tzset();
}

}  // namespace vessor::platform
