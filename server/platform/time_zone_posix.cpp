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
  time_t secs = timegm(&parts);
  tm local{};
  if (localtime_r(&secs, &local) == nullptr) return false;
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
  if (Tz.empty())
    unsetenv("TZ");
  else
    setenv("TZ", Tz.c_str(), 1);
  tzset();
}

}  // namespace vessor::platform
