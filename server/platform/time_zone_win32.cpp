/*
 * Converts by way of 64-bit seconds since 1970, in the zone the C runtime takes from TZ.
 */
#include <stdlib.h>
#include <time.h>

#include "server/platform/time_zone.h"
#include "server/platform/tm_parts.h"

namespace vessor::platform {

bool UtcToLocalTime(const TLocalTime& Utc, TLocalTime& Local) {
  tm parts = TmFromLocalTime(Utc);
  __time64_t secs = _mkgmtime64(&parts);
  // -1 is the runtime's error answer, so it is never converted as a moment.
  if (secs == -1) return false;
  tm local{};
  if (_localtime64_s(&local, &secs) != 0) return false;
  Local = LocalTimeFromTm(local, Utc.Millisecond);
  return true;
}

void SetTimeZoneForTesting(const std::string& Tz) {
  _putenv_s("TZ", Tz.c_str());  // an empty value removes the variable
  _tzset();
}

}  // namespace vessor::platform
