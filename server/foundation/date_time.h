// Local date-times as the server stores and compares them: days since
// 1899-12-30 00:00 with the time of day as the fraction (0 = no date).
#pragma once

#include <cstdint>

#include "server/platform/clock.h"

namespace vessor {

using TDateTime = double;

inline constexpr double kMsPerDay = 86400000.0;

TDateTime EncodeDateTime(int Year, int Month, int Day, int Hour, int Minute, int Second,
                         int Millisecond);
TDateTime EncodeDateTime(const platform::TLocalTime& Parts);
// Rounds to the nearest millisecond.
platform::TLocalTime DecodeDateTime(TDateTime Value);
bool IsValidDate(int Year, int Month, int Day);
int DaysInMonth(int Year, int Month);

TDateTime IncMilliseconds(TDateTime Value, std::int64_t Ms);
// Milliseconds from A to B (B - A), rounded.
std::int64_t MillisecondsBetween(TDateTime A, TDateTime B);
// Value * 86400000, rounded to the nearest integer.
std::int64_t DateTimeToMilliseconds(TDateTime Value);

}  // namespace vessor
