// The daily time window in which the driver-update installer may be started.
// Pure functions of their arguments; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "server/foundation/date_time.h"

namespace vessor {

// "H:M" (surrounding blanks ignored, hour 0-23, minute 0-59, each part a
// decimal integer of any length) gives true and the minutes since midnight:
// "8:5" is 08:05. "08:00:00" is refused.
bool TryParseHourMinute(const std::string& Text, std::int32_t& Minutes);

// Whether MinuteOfDay (hour * 60 + minute) lies in the window from Start to End,
// both ends included. A blank or unreadable start or end, or equal ends, leave
// the window open all day; a start after the end wraps past midnight.
bool IsInInstallWindow(const std::string& Start, const std::string& End, std::int32_t MinuteOfDay);
// The same for the hour and minute of a local time.
bool IsInInstallWindow(const std::string& Start, const std::string& End, TDateTime Now);

}  // namespace vessor
