/*
 * Turns UTC fields into seconds since 1970 and those into local fields, in the zone that TZ sets.
 */
#include <stdlib.h>
#include <time.h>

#include "server/platform/time_zone.h"
#include "server/platform/tm_parts.h"

namespace vessor::platform {

bool UtcToLocalTime(const TLocalTime& Utc, TLocalTime& Local) {
  tm parts = TmFromLocalTime(Utc);
  time_t secs = timegm(&parts);
  tm local{};
  if (localtime_r(&secs, &local) == nullptr) return false;
  Local = LocalTimeFromTm(local, Utc.Millisecond);
  return true;
}

void SetTimeZoneForTesting(const std::string& Tz) {
  if (Tz.empty())
    unsetenv("TZ");
  else
    setenv("TZ", Tz.c_str(), 1);
  // localtime_r need not look at TZ itself, so the change is applied here.
  tzset();
}

}  // namespace vessor::platform
