// The firmware update descriptor: one table of descriptor texts with the exact
// refusal (or the fields read), and one table of schedules at fixed moments.
#include "server/runtime/update_firmware_types.h"

#include <gtest/gtest.h>

#include <functional>

namespace vessor {
namespace {

// Four groups of 16 digits in both letter cases, so the valid descriptor also shows that upper and
// lower case may be mixed.
const std::string kHex64 = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789ABCDEF";

// A descriptor that parses; each case changes one part of it.
TJson ValidDescriptor() {
  // The JSON library reads a braced list of pairs that start with a string as an object. That is
  // why the schedule has double braces around its single member.
  return TJson{{"version", "3.1"},          {"firmware_date", "2024-03-15"},
               {"requires_update", true},   {"download_url", "https://127.0.0.1/fw.bin"},
               {"checksum_sha256", kHex64}, {"update_schedule", {{"mode", "immediate"}}}};
}

// Each call starts from a fresh descriptor, so cases do not affect one another. The change is made
// on the JSON value and then written out as text, so the parser under test sees numbers as it
// would in a real descriptor and not as the test built them.
std::string With(const std::function<void(TJson&)>& Change) {
  TJson d = ValidDescriptor();
  Change(d);
  return d.dump();
}

// One descriptor text with its expected outcome. An Error that ends in an asterisk is compared as
// a prefix, and Check is optional for texts that parse.
struct TParseCase {
  const char* Name;
  std::string Text;
  std::string Error;  // empty: parses
  std::function<void(const TRellFirmwareUpdateResponse&)> Check = nullptr;
};

class FirmwareDescriptorParseTest : public ::testing::TestWithParam<TParseCase> {};

// An empty Error sends a case down the success branch; any other text must raise the parse error
// with that message. An exception of another type is not caught here and fails the test.
TEST_P(FirmwareDescriptorParseTest, RefusesAtTheFirstFailingRuleOrReadsTheFields) {
  const TParseCase& c = GetParam();
  if (c.Error.empty()) {
    TRellFirmwareUpdateResponse r;
    ASSERT_NO_THROW(r = ParseFirmwareUpdateResponse(c.Text)) << c.Text;
    // A case without Check asserts only that the text parses, as the blank checksum does.
    if (c.Check) c.Check(r);
    return;
  }
  try {
    ParseFirmwareUpdateResponse(c.Text);
    // Reached when nothing was thrown. FAIL records the failure and returns from the test.
    FAIL() << "parsed: " << c.Text;
  } catch (const ERellFirmwareUpdateParseError& e) {
    // Error is not empty on this branch, so back() is valid. The prefix form serves messages whose
    // tail is the parser's own wording, which the test does not pin down.
    if (c.Error.back() == '*')
      EXPECT_EQ(std::string(e.what()).rfind(c.Error.substr(0, c.Error.size() - 1), 0), 0u)
          << e.what();
    else
      EXPECT_EQ(e.what(), c.Error);
  }
}

const char* kMissingSchedule = "Required JSON field \"update_schedule\" is missing";
const char* kScheduleNotObject = "JSON field \"update_schedule\" must be an object";
const char* kChecksum =
    "JSON field \"checksum_sha256\" must contain exactly 64 hexadecimal characters when present";

// The case names become part of the test names, so they must be unique and keep to letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, FirmwareDescriptorParseTest,
    ::testing::Values(
        TParseCase{"blank", "  \t\r\n ", "JSON string is empty"},
        TParseCase{"array", "[1,2]", "The root JSON value must be an object"},
        TParseCase{"lone_brace", "{", "Invalid JSON: *"},
        TParseCase{"valid", ValidDescriptor().dump(), "",
                   [](const TRellFirmwareUpdateResponse& r) {
                     // Reads back one value of each kind: text, flag, checksum as written and
                     // schedule mode.
                     EXPECT_EQ(r.Version, "3.1");
                     EXPECT_TRUE(r.RequiresUpdate);
                     EXPECT_EQ(r.ChecksumSha256, kHex64);
                     EXPECT_TRUE(r.HasUpdateSchedule);
                     EXPECT_EQ(r.Schedule.Mode, TRellFirmwareUpdateMode::Immediate);
                   }},
        TParseCase{"february_30", With([](TJson& d) { d["firmware_date"] = "2024-02-30"; }),
                   "JSON field \"firmware_date\" must use the YYYY-MM-DD format"},
        TParseCase{"february_29_no_update", With([](TJson& d) {
                     // 2024 is a leap year, so this date is valid while February 30 above is not.
                     // With no update required the schedule may be left out.
                     d["firmware_date"] = "2024-02-29";
                     d["requires_update"] = false;
                     d.erase("update_schedule");
                   }),
                   "",
                   [](const TRellFirmwareUpdateResponse& r) {
                     EXPECT_FALSE(r.HasUpdateSchedule);
                     // The mode keeps its initial value when no schedule was read.
                     EXPECT_EQ(r.Schedule.Mode, TRellFirmwareUpdateMode::None);
                   }},
        TParseCase{"missing_url_without_update", With([](TJson& d) {
                     // The URL member must be present even without an update; requires_update only
                     // decides whether it may be blank.
                     d["requires_update"] = false;
                     d.erase("download_url");
                   }),
                   "Required JSON field \"download_url\" is missing"},
        TParseCase{"blank_url_with_update", With([](TJson& d) { d["download_url"] = "  "; }),
                   "JSON field \"download_url\" must not be empty when an update is required"},
        TParseCase{"requires_update_as_text", With([](TJson& d) { d["requires_update"] = "true"; }),
                   "JSON field \"requires_update\" has an invalid type"},
        TParseCase{"blank_version", With([](TJson& d) { d["version"] = " "; }),
                   "JSON field \"version\" must not be empty"},
        TParseCase{"update_without_schedule", With([](TJson& d) { d.erase("update_schedule"); }),
                   kMissingSchedule},
        TParseCase{"null_schedule", With([](TJson& d) { d["update_schedule"] = nullptr; }),
                   kScheduleNotObject},
        TParseCase{"null_schedule_without_update", With([](TJson& d) {
                     // Null is not the same as absent: the schedule member is found and refused,
                     // even though it could have been left out here.
                     d["requires_update"] = false;
                     d["update_schedule"] = nullptr;
                   }),
                   kScheduleNotObject},
        TParseCase{"blank_checksum_is_none", With([](TJson& d) { d["checksum_sha256"] = "   "; }),
                   ""},
        TParseCase{"checksum_trailing_blank",
                   With([](TJson& d) { d["checksum_sha256"] = kHex64 + " "; }), kChecksum},
        TParseCase{"checksum_not_hex",
                   With([](TJson& d) { d["checksum_sha256"] = std::string(64, 'g'); }), kChecksum},
        TParseCase{"capital_mode",
                   With([](TJson& d) { d["update_schedule"]["mode"] = "Immediate"; }),
                   "Unknown firmware update mode: \"Immediate\""},
        TParseCase{"after_close_without_delay", With([](TJson& d) {
                     // The misspelt name helps only in the time window mode; here the proper
                     // member is still reported as missing.
                     d["update_schedule"] = {{"mode", "after_shift_close"}, {"delsy_seconds", 5}};
                   }),
                   "Required JSON field \"delay_seconds\" is missing"},
        TParseCase{"delay_fraction", With([](TJson& d) {
                     // 1.5 passes the type check, which takes any number, and is refused when an
                     // integer is read from it. Hence the message about an integer value and not
                     // about an invalid type.
                     d["update_schedule"] = {{"mode", "after_shift_close"}, {"delay_seconds", 1.5}};
                   }),
                   "JSON field \"delay_seconds\" must contain an integer value"},
        TParseCase{"delay_two_to_the_63", R"({"version":"1","firmware_date":"2024-01-01",
            "requires_update":true,"download_url":"u",
            "update_schedule":{"mode":"after_shift_close","delay_seconds":9223372036854775808}})",
                   "JSON field \"delay_seconds\" must contain an integer value"},
        TParseCase{"delay_largest", R"({"version":"1","firmware_date":"2024-01-01",
            "requires_update":true,"download_url":"u",
            "update_schedule":{"mode":"after_shift_close","delay_seconds":9223372036854775807}})",
                   "",
                   [](const TRellFirmwareUpdateResponse& r) {
                     // The written number is 2^63 - 1, one less than in the case before, and is
                     // kept unchanged. The schedule check later saturates it when it converts
                     // seconds to milliseconds.
                     EXPECT_EQ(r.Schedule.DelaySeconds, INT64_MAX);
                   }},
        TParseCase{"delay_negative", With([](TJson& d) {
                     // A negative number is a proper integer, so it gets past the reader and is
                     // refused by the range rule.
                     d["update_schedule"] = {{"mode", "after_shift_close"}, {"delay_seconds", -1}};
                   }),
                   "JSON field \"delay_seconds\" must not be negative"},
        TParseCase{"window_misspelt_delay", With([](TJson& d) {
                     // With the misspelt member alone, its value becomes the delay.
                     d["update_schedule"] = {{"mode", "time_window"},
                                             {"start_time", "22:00:00"},
                                             {"end_time", "06:00:00"},
                                             {"delsy_seconds", 600}};
                   }),
                   "",
                   [](const TRellFirmwareUpdateResponse& r) {
                     EXPECT_EQ(r.Schedule.DelaySeconds, 600);
                     EXPECT_EQ(r.Schedule.StartTime, "22:00:00");
                   }},
        TParseCase{
            "window_both_delays", With([](TJson& d) {
              // Two different values show which one is used: the proper 5, not the misspelt 600.
              d["update_schedule"] = {{"mode", "time_window"},
                                      {"start_time", "00:00:00"},
                                      {"end_time", "23:59:59"},
                                      {"delsy_seconds", 600},
                                      {"delay_seconds", 5}};
            }),
            "",
            [](const TRellFirmwareUpdateResponse& r) { EXPECT_EQ(r.Schedule.DelaySeconds, 5); }},
        TParseCase{"window_misspelt_wrong_type", With([](TJson& d) {
                     // The misspelt member is read first, so its text value is refused even though
                     // a valid proper delay stands beside it.
                     d["update_schedule"] = {{"mode", "time_window"},
                                             {"start_time", "22:00:00"},
                                             {"end_time", "06:00:00"},
                                             {"delsy_seconds", "600"},
                                             {"delay_seconds", 5}};
                   }),
                   "JSON field \"delsy_seconds\" has an invalid type"},
        TParseCase{"window_negative_misspelt", With([](TJson& d) {
                     // The value comes from the misspelt member, but the range rule looks at the
                     // final delay and names the proper one.
                     d["update_schedule"] = {{"mode", "time_window"},
                                             {"start_time", "22:00:00"},
                                             {"end_time", "06:00:00"},
                                             {"delsy_seconds", -3}};
                   }),
                   "JSON field \"delay_seconds\" must not be negative"},
        TParseCase{"start_seven_chars", With([](TJson& d) {
                     // The hour needs its leading zero: with seven characters the text fails on
                     // length before a digit is read.
                     d["update_schedule"] = {{"mode", "time_window"},
                                             {"start_time", "9:00:00"},
                                             {"end_time", "10:00:00"}};
                   }),
                   "JSON field \"start_time\" must use the HH:mm:ss format"},
        TParseCase{"end_hour_24", With([](TJson& d) {
                     // Well formed, but the hour exceeds 23. A window up to midnight is written
                     // with the end 00:00:00, which the schedule check handles as crossing
                     // midnight.
                     d["update_schedule"] = {{"mode", "time_window"},
                                             {"start_time", "09:00:00"},
                                             {"end_time", "24:00:00"}};
                   }),
                   "JSON field \"end_time\" must use the HH:mm:ss format"},
        TParseCase{"window_without_end", With([](TJson& d) {
                     // Both times are read before either format is checked, so the absent end is
                     // what gets reported.
                     d["update_schedule"] = {{"mode", "time_window"}, {"start_time", "09:00:00"}};
                   }),
                   "Required JSON field \"end_time\" is missing"}),
    [](const ::testing::TestParamInfo<TParseCase>& I) { return std::string(I.param.Name); });

TEST(FirmwareDescriptorFormatTest, TimeOfDayBoundsAndMessage) {
  // 0 and one half are exact in binary, so these expectations do not hang on rounding.
  EXPECT_DOUBLE_EQ(ParseTimeOfDay("00:00:00"), 0.0);
  EXPECT_DOUBLE_EQ(ParseTimeOfDay("12:00:00"), 0.5);
  EXPECT_TRUE(IsTimeOfDayText("23:59:59"));
  EXPECT_FALSE(IsTimeOfDayText("23:60:00"));
  try {
    // The same out-of-range hour, but given straight to the function: it raises its own message
    // with the text in quotes and without a member name.
    ParseTimeOfDay("24:00:00");
    FAIL();
  } catch (const ERellFirmwareUpdateParseError& e) {
    EXPECT_STREQ(e.what(), "Invalid time value: \"24:00:00\"");
  }
}

// ---- The schedule --------------------------------------------------------------------------

struct TScheduleCase {
  // Serves as the test name, under the same rules as in the parse table.
  const char* Name;
  TRellFirmwareUpdateSchedule Schedule;
  // 0 stands for a shift that was not seen closed.
  TDateTime ShiftClosedAt;
  TDateTime Now;
  bool Expected;
};

// A fixed date in spite of the name, so the results do not depend on the day the tests run.
TDateTime Today(int H, int M, int S) {
  return EncodeDateTime(2026, 3, 5, H, M, S, 0);
}

// The braces follow the member order of the schedule: mode, delay, start, end.
TRellFirmwareUpdateSchedule AfterClose(std::int64_t Delay) {
  return {TRellFirmwareUpdateMode::AfterShiftClose, Delay, "", ""};
}

// The delay is 0, so once a shift has closed only the time of day decides.
TRellFirmwareUpdateSchedule Window(const char* Start, const char* End) {
  return {TRellFirmwareUpdateMode::TimeWindow, 0, Start, End};
}

class FirmwareScheduleTest : public ::testing::TestWithParam<TScheduleCase> {};

// The moment is passed in as an argument and no clock is read, which lets the table test both
// sides of each limit.
TEST_P(FirmwareScheduleTest, DecidesAtAFixedNow) {
  const TScheduleCase& c = GetParam();
  EXPECT_EQ(IsFirmwareUpdateScheduleSatisfied(c.Schedule, c.ShiftClosedAt, c.Now), c.Expected);
}

// Four days before the date of Today, so a zero delay has passed in each window case that uses it.
const TDateTime kLongAgo = EncodeDateTime(2026, 3, 1, 0, 0, 0, 0);

// Cases come in pairs around a limit. With a delay of 600 s from 10:00:00, 10:09:59 is 599 s and
// fails, while 10:10:00 is exactly 600 s and passes. In window_delay_not_passed the time 23:30
// lies inside the window, but only 1800 of the 3600 s have gone by. The default schedule at the
// end has mode None and allows nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, FirmwareScheduleTest,
    ::testing::Values(
        TScheduleCase{"after_close_before_delay", AfterClose(600), Today(10, 0, 0),
                      Today(10, 9, 59), false},
        TScheduleCase{"after_close_at_delay", AfterClose(600), Today(10, 0, 0), Today(10, 10, 0),
                      true},
        TScheduleCase{"after_close_never_closed", AfterClose(600), 0, Today(23, 0, 0), false},
        TScheduleCase{"after_close_huge_delay", AfterClose(INT64_MAX), kLongAgo, Today(23, 0, 0),
                      false},
        TScheduleCase{"window_night_2330", Window("22:00:00", "06:00:00"), kLongAgo,
                      Today(23, 30, 0), true},
        TScheduleCase{"window_night_055959", Window("22:00:00", "06:00:00"), kLongAgo,
                      Today(5, 59, 59), true},
        TScheduleCase{"window_night_0600", Window("22:00:00", "06:00:00"), kLongAgo, Today(6, 0, 0),
                      false},
        TScheduleCase{"window_night_1200", Window("22:00:00", "06:00:00"), kLongAgo,
                      Today(12, 0, 0), false},
        TScheduleCase{"window_never_closed", Window("22:00:00", "06:00:00"), 0, Today(23, 30, 0),
                      false},
        TScheduleCase{"window_delay_not_passed",
                      {TRellFirmwareUpdateMode::TimeWindow, 3600, "22:00:00", "06:00:00"},
                      Today(23, 0, 0),
                      Today(23, 30, 0),
                      false},
        TScheduleCase{"window_start_equals_end", Window("08:00:00", "08:00:00"), kLongAgo,
                      Today(3, 17, 0), true},
        TScheduleCase{"window_day_inside", Window("08:00:00", "18:00:00"), kLongAgo, Today(8, 0, 0),
                      true},
        TScheduleCase{"window_day_end_excluded", Window("08:00:00", "18:00:00"), kLongAgo,
                      Today(18, 0, 0), false},
        TScheduleCase{"immediate_never_closed",
                      {TRellFirmwareUpdateMode::Immediate, 0, "", ""},
                      0,
                      Today(12, 0, 0),
                      true},
        TScheduleCase{"none", {}, kLongAgo, Today(12, 0, 0), false}),
    [](const ::testing::TestParamInfo<TScheduleCase>& I) { return std::string(I.param.Name); });

}  // namespace
}  // namespace vessor
