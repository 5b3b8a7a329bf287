/*
 * Turns the two ends of the window into minutes since midnight and tests a minute of the day
 * against them. The TDateTime overload reduces a local time to hour and minute and hands over to
 * the minute overload, which runs TryParseHourMinute on both ends. Nothing is kept between calls.
 */
#include "server/runtime/driver_update_window.h"

#include "server/foundation/api_types.h"

namespace vessor {

namespace {
// A decimal integer with an optional sign; anything else (and values too large
// to matter) is -1, which no range check accepts.
std::int32_t DecimalOrMinusOne(const std::string& Text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < Text.size() && (Text[i] == '+' || Text[i] == '-')) negative = Text[i++] == '-';
  // Reached for an empty text and for a lone sign, so "8:" and ":30" fail the range checks.
  if (i == Text.size()) return -1;
  std::int64_t value = 0;
  for (; i < Text.size(); ++i) {
    if (Text[i] < '0' || Text[i] > '9') return -1;
    value = value * 10 + (Text[i] - '0');
    // Stopping here keeps value far from overflow however long the digits run; leading zeros do
    // not count towards it.
    if (value > 1000000) return -1;
  }
  return static_cast<std::int32_t>(negative ? -value : value);
}
}  // namespace

bool TryParseHourMinute(const std::string& Text, std::int32_t& Minutes) {
  const std::string text = TrimText(Text);
  if (text.empty()) return false;
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  const std::int32_t hour = DecimalOrMinusOne(text.substr(0, colon));
  const std::int32_t minute = DecimalOrMinusOne(text.substr(colon + 1));
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59) return false;
  Minutes = hour * 60 + minute;
  return true;
}

bool IsInInstallWindow(const std::string& Start, const std::string& End, std::int32_t MinuteOfDay) {
  std::int32_t start = 0;
  std::int32_t end = 0;
  if (!TryParseHourMinute(Start, start) || !TryParseHourMinute(End, end) || start == end)
    return true;
  if (start < end) return start <= MinuteOfDay && MinuteOfDay <= end;
  // From 22:00 (1320) to 06:00 (360), minute 1410 passes the first test, 360 the second, and 361
  // neither.
  return MinuteOfDay >= start || MinuteOfDay <= end;
}

bool IsInInstallWindow(const std::string& Start, const std::string& End, TDateTime Now) {
  const platform::TLocalTime parts = DecodeDateTime(Now);
  return IsInInstallWindow(Start, End, parts.Hour * 60 + parts.Minute);
}

}  // namespace vessor
