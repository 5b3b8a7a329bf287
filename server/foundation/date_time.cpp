/*
 * Converts between calendar fields and a double that counts days, using integer day arithmetic for
 * the date and milliseconds for the time of day. Encoding adds a fixed offset to a day count from
 * 1970; decoding first rounds to whole milliseconds, then takes the same offset off. Encoding uses
 * its fields unchecked, and IsValidDate is the separate check for them.
 */
#include "server/foundation/date_time.h"

#include <cmath>

namespace vessor {
namespace {

// Days from 1970-01-01 for a proleptic Gregorian date (Howard Hinnant's algorithm).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as the last months of the previous year, which puts the leap day at
  // the year's end: 2024-02-29 is worked out with y = 2023.
  y -= m <= 2;
  // The shift by 399 makes the division round down for negative years too, so yoe stays within
  // 0..399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Months are numbered from March = 0, and (153 * month + 2) / 5 gives the days before them: 31
  // for April, 61 for May.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t yy = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yy + (m <= 2));
}

constexpr std::int64_t kEpochOffsetDays = 25569;  // 1899-12-30 .. 1970-01-01

}  // namespace

bool IsValidDate(int Year, int Month, int Day) {
  return Year >= 1 && Year <= 9999 && Month >= 1 && Month <= 12 && Day >= 1 &&
         Day <= DaysInMonth(Year, Month);
}

int DaysInMonth(int Year, int Month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (Month < 1 || Month > 12) return 0;
  bool leap = (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0;
  return Month == 2 && leap ? 29 : kDays[Month - 1];
}

TDateTime EncodeDateTime(int Year, int Month, int Day, int Hour, int Minute, int Second,
                         int Millisecond) {
  std::int64_t days =
      DaysFromCivil(Year, static_cast<unsigned>(Month), static_cast<unsigned>(Day)) +
      kEpochOffsetDays;
  double ms = ((Hour * 60.0 + Minute) * 60.0 + Second) * 1000.0 + Millisecond;
  return static_cast<double>(days) + ms / kMsPerDay;
}

TDateTime EncodeDateTime(const platform::TLocalTime& P) {
  return EncodeDateTime(P.Year, P.Month, P.Day, P.Hour, P.Minute, P.Second, P.Millisecond);
}

platform::TLocalTime DecodeDateTime(TDateTime Value) {
  // Whole milliseconds since 1899-12-30; negative values keep the day/time split of
  // the positive side so that times of day never come out negative.
  std::int64_t total = static_cast<std::int64_t>(std::llround(Value * kMsPerDay));
  std::int64_t day = total / 86400000;
  std::int64_t rem = total % 86400000;
  // Integer division truncates towards zero, so a negative total needs this step: -0.25 gives day
  // 0 and rem -21600000, which become day -1 and 64800000, that is 18:00 on 1899-12-29.
  if (rem < 0) {
    rem += 86400000;
    day -= 1;
  }
  platform::TLocalTime t;
  CivilFromDays(day - kEpochOffsetDays, t.Year, t.Month, t.Day);
  t.Millisecond = static_cast<int>(rem % 1000);
  rem /= 1000;
  t.Second = static_cast<int>(rem % 60);
  rem /= 60;
  t.Minute = static_cast<int>(rem % 60);
  t.Hour = static_cast<int>(rem / 60);
  return t;
}

TDateTime IncMilliseconds(TDateTime Value, std::int64_t Ms) {
  return Value + static_cast<double>(Ms) / kMsPerDay;
}

std::int64_t MillisecondsBetween(TDateTime A, TDateTime B) {
  return static_cast<std::int64_t>(std::llround((B - A) * kMsPerDay));
}

std::int64_t DateTimeToMilliseconds(TDateTime Value) {
  return static_cast<std::int64_t>(std::llround(Value * kMsPerDay));
}

}  // namespace vessor
