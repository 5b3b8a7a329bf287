/*
 * Checks the parsing and membership rules of the install window with GoogleTest. Two table-driven
 * tests run their rows through TryParseHourMinute and the minute overload of IsInInstallWindow and
 * put the row's texts into the failure message; the third passes encoded local times to the
 * TDateTime overload. The tests share no state, so a new case is one more row.
 */
#include "server/runtime/driver_update_window.h"

#include <gtest/gtest.h>

namespace vessor {
namespace {

TEST(DriverUpdateWindowTest, HourMinuteTexts) {
  struct TCase {
    const char* Text;
    bool Ok;
    std::int32_t Minutes;
  } cases[] = {
      {"8:5", true, 8 * 60 + 5},
      {"08:05", true, 8 * 60 + 5},
      {"  22:00\t", true, 22 * 60},
      {"0:0", true, 0},
      {"23:59", true, 23 * 60 + 59},
      {"0023:0059", true, 23 * 60 + 59},
      {"08:00:00", false, 0},
      {"24:00", false, 0},
      {"23:60", false, 0},
      {"-1:30", false, 0},
      {"0800", false, 0},
      {":30", false, 0},
      {"8:", false, 0},
      {"8 :30", false, 0},
      {"a:b", false, 0},
      {"99999999999:00", false, 0},
      {"", false, 0},
      {"   ", false, 0},
  };
  for (const TCase& c : cases) {
    // A start value the parser cannot produce: a success that left Minutes unwritten would show,
    // even for "0:0", where 0 is expected.
    std::int32_t minutes = -7;
    EXPECT_EQ(TryParseHourMinute(c.Text, minutes), c.Ok) << '"' << c.Text << '"';
    // For refused texts only the return value is compared; the 0 in those rows is a filler.
    if (c.Ok) {
      EXPECT_EQ(minutes, c.Minutes) << c.Text;
    }
  }
}

TEST(DriverUpdateWindowTest, OpenAtTheseMinutes) {
  struct TCase {
    const char* Start;
    const char* End;
    int Hour;
    int Minute;
    bool Open;
  } cases[] = {
      // Across midnight, both ends included.
      {"22:00", "06:00", 23, 30, true},
      {"22:00", "06:00", 6, 0, true},
      {"22:00", "06:00", 6, 1, false},
      {"22:00", "06:00", 21, 59, false},
      {"22:00", "06:00", 22, 0, true},
      {"22:00", "06:00", 0, 0, true},
      // Inside one day.
      {"09:00", "18:00", 9, 0, true},
      {"09:00", "18:00", 18, 0, true},
      {"09:00", "18:00", 18, 1, false},
      {"09:00", "18:00", 8, 59, false},
      {"8:5", "8:10", 8, 5, true},
      {"8:5", "8:10", 8, 4, false},
      // Open all day: a blank end, an unreadable end, equal ends.
      {"09:00", "", 3, 0, true},
      {"", "", 3, 0, true},
      {"  ", "18:00", 20, 0, true},
      {"25:00", "06:00", 12, 0, true},
      {"08:00:00", "09:00", 12, 0, true},
      {"10:00", "10:00", 3, 0, true},
      {"10:00", " 10:0 ", 23, 59, true},
  };
  for (const TCase& c : cases) {
    // The int argument selects the minute overload: 6:01 becomes 361, one past the end at 360.
    EXPECT_EQ(IsInInstallWindow(c.Start, c.End, c.Hour * 60 + c.Minute), c.Open)
        << c.Start << "-" << c.End << " at " << c.Hour << ":" << c.Minute;
  }
}

TEST(DriverUpdateWindowTest, LocalTimeCountsToTheMinute) {
  EXPECT_TRUE(IsInInstallWindow("22:00", "06:00", EncodeDateTime(2026, 3, 5, 23, 30, 0, 0)));
  // Seconds do not matter: 06:00:59 is still 06:00.
  EXPECT_TRUE(IsInInstallWindow("22:00", "06:00", EncodeDateTime(2026, 3, 5, 6, 0, 59, 0)));
  EXPECT_FALSE(IsInInstallWindow("22:00", "06:00", EncodeDateTime(2026, 3, 5, 6, 1, 0, 0)));
  // Seconds are dropped, not rounded: 21:59:59 stays at minute 1319, one short of the start at
  // 1320.
  EXPECT_FALSE(IsInInstallWindow("22:00", "06:00", EncodeDateTime(2026, 3, 5, 21, 59, 59, 0)));
}

}  // namespace
}  // namespace vessor
