// Conversion of UTC wall time to the process's local time zone.
// UtcToLocalTime may be called from any thread and never blocks. SetTimeZoneForTesting
// changes process-wide state: call it only while no other thread converts times.
#pragma once

#include <string>

#include "server/platform/clock.h"

namespace vessor::platform {

// Local wall time of the UTC moment Utc (milliseconds carried over). False when the
// moment lies outside what the operating system can convert (for example before 1970
// on Windows); Local is then untouched.
bool UtcToLocalTime(const TLocalTime& Utc, TLocalTime& Local);

// Sets the local time zone of this process from a TZ text such as "MSK-3" (UTC+3, no
// daylight saving) or "UTC0"; an empty text goes back to the system's zone. Tests use it
// to get fixed offsets.
void SetTimeZoneForTesting(const std::string& Tz);

}  // namespace vessor::platform
