// The firmware update descriptor: field readers, formats, the parser and the
// schedule rule.
#include "server/runtime/update_firmware_types.h"

#include <climits>
#include <cmath>

#include "server/foundation/api_types.h"

namespace vessor {

namespace {

// Marked noreturn so that value-returning functions such as ParseFirmwareUpdateMode can end in it
// without a return statement.
[[noreturn]] void Fail(const std::string& Message) {
  throw ERellFirmwareUpdateParseError(Message);
}

std::string Quoted(const std::string& Text) {
  return "\"" + Text + "\"";
}

// Treats the three number kinds as one type, because the JSON library stores a parsed 5 as
// unsigned, -5 as signed and 1.5 as floating point. A request for an integer thus lets 1.5 through
// here; ReadUpdateJsonInt64 refuses it afterwards.
bool HasJsonType(const TJson& Value, TJson::value_t Type) {
  switch (Type) {
    case TJson::value_t::number_integer:
    case TJson::value_t::number_unsigned:
    case TJson::value_t::number_float:
      return Value.is_number();
    default:
      return Value.type() == Type;
  }
}

// The digits at [Pos, Pos + Count) as a number; false for anything but digits.
bool ReadDigits(const std::string& Text, std::size_t Pos, std::size_t Count, int& Value) {
  // The range is not checked against the text, so callers verify the length first. "09" gives 0,
  // then 0 * 10 + 9 = 9. With at most four digits asked for, the int cannot overflow. After a
  // false return Value holds a partial number.
  Value = 0;
  for (std::size_t i = Pos; i < Pos + Count; ++i) {
    if (Text[i] < '0' || Text[i] > '9') return false;
    Value = Value * 10 + (Text[i] - '0');
  }
  return true;
}

// Hours, minutes and seconds of "HH:mm:ss"; false when the text does not qualify.
bool ReadTimeOfDay(const std::string& Text, int& Hour, int& Minute, int& Second) {
  // The length test comes first: it makes the fixed positions below valid.
  if (Text.size() != 8 || Text[2] != ':' || Text[5] != ':') return false;
  if (!ReadDigits(Text, 0, 2, Hour) || !ReadDigits(Text, 3, 2, Minute) ||
      !ReadDigits(Text, 6, 2, Second))
    return false;
  // The end of the day cannot be written as 24:00:00, and second 60 is refused too.
  return Hour < 24 && Minute < 60 && Second < 60;
}

constexpr std::int64_t kMsPerDayInt = 86400000;

std::int64_t TimeOfDayMs(TDateTime Value) {
  const platform::TLocalTime t = DecodeDateTime(Value);
  return ((t.Hour * 60 + t.Minute) * 60 + t.Second) * 1000LL + t.Millisecond;
}

// Rounds rather than truncates, because most times of day are not exact as a binary fraction and
// truncation could lose a millisecond. "06:00:00" is 0.25 and gives 21600000.
std::int64_t FractionToMs(double Fraction) {
  return static_cast<std::int64_t>(std::llround(Fraction * kMsPerDayInt));
}

// Whether DelaySeconds have passed from ShiftClosedAt to Now. Large delays
// saturate instead of overflowing.
bool DelayPassed(TDateTime ShiftClosedAt, std::int64_t DelaySeconds, TDateTime Now) {
  // The bound is checked before the multiplication: anything above 9223372036854775 seconds
  // becomes INT64_MAX milliseconds. A delay of 600 gives 600000.
  const std::int64_t delayMs = DelaySeconds > INT64_MAX / 1000 ? INT64_MAX : DelaySeconds * 1000;
  // A delay that has passed to the exact millisecond counts as passed.
  return MillisecondsBetween(ShiftClosedAt, Now) >= delayMs;
}

}  // namespace

// ---- Field readers ---------------------------------------------------------------------------

const TJson& RequireUpdateJsonField(const TJson& Obj, const std::string& Name,
                                    TJson::value_t Type) {
  // The result refers into Obj and is valid only as long as Obj lives unchanged. A member set to
  // null is present, so it fails on its type and not as missing.
  auto it = Obj.find(Name);
  if (it == Obj.end()) Fail("Required JSON field " + Quoted(Name) + " is missing");
  if (!HasJsonType(*it, Type)) Fail("JSON field " + Quoted(Name) + " has an invalid type");
  return *it;
}

std::string ReadUpdateJsonString(const TJson& Obj, const std::string& Name) {
  return RequireUpdateJsonField(Obj, Name, TJson::value_t::string).get<std::string>();
}

bool ReadUpdateJsonBoolean(const TJson& Obj, const std::string& Name) {
  return RequireUpdateJsonField(Obj, Name, TJson::value_t::boolean).get<bool>();
}

std::int64_t ReadUpdateJsonInt64(const TJson& Obj, const std::string& Name) {
  const TJson& v = RequireUpdateJsonField(Obj, Name, TJson::value_t::number_integer);
  // Compares the exact kind, since the library's is_number_integer is true for unsigned values as
  // well. Unsigned values need the range check below: 9223372036854775807 still fits, one more
  // does not. Floating-point values match neither branch and end in the error, even a written 5.0.
  if (v.type() == TJson::value_t::number_integer) return v.get<std::int64_t>();
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  Fail("JSON field " + Quoted(Name) + " must contain an integer value");
}

std::string ReadUpdateJsonOptionalString(const TJson& Obj, const std::string& Name,
                                         const std::string& Default) {
  // Default stands in for an absent member only; a present one of the wrong type, null included,
  // still raises.
  if (Obj.find(Name) == Obj.end()) return Default;
  return ReadUpdateJsonString(Obj, Name);
}

std::int64_t ReadUpdateJsonOptionalInt64(const TJson& Obj, const std::string& Name,
                                         std::int64_t Default) {
  if (Obj.find(Name) == Obj.end()) return Default;
  return ReadUpdateJsonInt64(Obj, Name);
}

// ---- Formats ---------------------------------------------------------------------------------

bool IsIsoDateText(const std::string& Text) {
  if (Text.size() != 10 || Text[4] != '-' || Text[7] != '-') return false;
  int year = 0, month = 0, day = 0;
  if (!ReadDigits(Text, 0, 4, year) || !ReadDigits(Text, 5, 2, month) ||
      !ReadDigits(Text, 8, 2, day))
    return false;
  // Year 0000 is refused here before the calendar check, which turns down days such as February
  // 30.
  return year >= 1 && IsValidDate(year, month, day);
}

bool IsTimeOfDayText(const std::string& Text) {
  int h = 0, m = 0, s = 0;
  return ReadTimeOfDay(Text, h, m, s);
}

bool IsSha256HexText(const std::string& Text) {
  // The text is not trimmed, so one trailing blank makes 65 characters and fails.
  if (Text.size() != 64) return false;
  for (char c : Text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// Gives one of the three real modes or raises; None is not a possible result.
TRellFirmwareUpdateMode ParseFirmwareUpdateMode(const std::string& Text) {
  if (Text == "after_shift_close") return TRellFirmwareUpdateMode::AfterShiftClose;
  if (Text == "time_window") return TRellFirmwareUpdateMode::TimeWindow;
  if (Text == "immediate") return TRellFirmwareUpdateMode::Immediate;
  Fail("Unknown firmware update mode: " + Quoted(Text));
}

double ParseTimeOfDay(const std::string& Text) {
  int h = 0, m = 0, s = 0;
  if (!ReadTimeOfDay(Text, h, m, s)) Fail("Invalid time value: " + Quoted(Text));
  // Whole seconds over the seconds of a day: 12:00:00 is 43200 / 86400 = 0.5. The result is at
  // least 0 and below 1.
  return ((h * 60 + m) * 60 + s) / 86400.0;
}

// ---- The descriptor --------------------------------------------------------------------------

TRellFirmwareUpdateResponse ParseFirmwareUpdateResponse(const std::string& Text) {
  TRellFirmwareUpdateResponse r;
  // Checked before parsing so that blank text gets its own message instead of a parser error.
  if (TrimText(Text).empty()) Fail("JSON string is empty");
  TJson root;
  try {
    // Parser exceptions are turned into the descriptor's own error type, so callers have a single
    // type to catch.
    root = ParseJson(Text);
  } catch (const std::exception& e) {
    Fail(std::string("Invalid JSON: ") + e.what());
  }
  if (!root.is_object()) Fail("The root JSON value must be an object");

  // Presence and type of the root members are checked first, their content after that. A
  // descriptor with a blank version and no download_url is therefore refused for the missing URL.
  // Changing the order changes which message the caller gets.
  r.Version = ReadUpdateJsonString(root, "version");
  r.FirmwareDate = ReadUpdateJsonString(root, "firmware_date");
  r.RequiresUpdate = ReadUpdateJsonBoolean(root, "requires_update");
  r.DownloadUrl = ReadUpdateJsonString(root, "download_url");
  r.ChecksumSha256 = ReadUpdateJsonOptionalString(root, "checksum_sha256", "");

  if (TrimText(r.Version).empty()) Fail("JSON field \"version\" must not be empty");
  if (!IsIsoDateText(r.FirmwareDate))
    Fail("JSON field \"firmware_date\" must use the YYYY-MM-DD format");
  if (r.RequiresUpdate && TrimText(r.DownloadUrl).empty())
    Fail("JSON field \"download_url\" must not be empty when an update is required");
  // A blank checksum counts as none. It stays in the record as written, so a caller may receive
  // blanks and not an empty string.
  if (!TrimText(r.ChecksumSha256).empty() && !IsSha256HexText(r.ChecksumSha256))
    Fail(
        "JSON field \"checksum_sha256\" must contain exactly 64 hexadecimal characters when "
        "present");

  auto it = root.find("update_schedule");
  // Only an absent schedule is acceptable without an update. A null one is found here and fails
  // the object check below.
  if (it == root.end()) {
    if (r.RequiresUpdate) Fail("Required JSON field \"update_schedule\" is missing");
    return r;
  }
  if (!it->is_object()) Fail("JSON field \"update_schedule\" must be an object");
  const TJson& schedule = *it;
  r.HasUpdateSchedule = true;

  TRellFirmwareUpdateSchedule& s = r.Schedule;
  s.Mode = ParseFirmwareUpdateMode(ReadUpdateJsonString(schedule, "mode"));
  switch (s.Mode) {
    case TRellFirmwareUpdateMode::AfterShiftClose:
      // This mode needs the delay under its proper name; the misspelt member is not looked at.
      s.DelaySeconds = ReadUpdateJsonInt64(schedule, "delay_seconds");
      if (s.DelaySeconds < 0) Fail("JSON field \"delay_seconds\" must not be negative");
      break;
    case TRellFirmwareUpdateMode::TimeWindow: {
      s.StartTime = ReadUpdateJsonString(schedule, "start_time");
      s.EndTime = ReadUpdateJsonString(schedule, "end_time");
      // The misspelt member is what older descriptors carry; it is read (and must
      // be valid) first, and the proper one wins when both are there.
      const std::int64_t misspelt = ReadUpdateJsonOptionalInt64(schedule, "delsy_seconds", 0);
      s.DelaySeconds = ReadUpdateJsonOptionalInt64(schedule, "delay_seconds", misspelt);
      if (!IsTimeOfDayText(s.StartTime))
        Fail("JSON field \"start_time\" must use the HH:mm:ss format");
      if (!IsTimeOfDayText(s.EndTime)) Fail("JSON field \"end_time\" must use the HH:mm:ss format");
      // Tests the value that won. A misspelt -3 alone is refused under the proper name, while -3
      // next to a proper 5 gives 5.
      if (s.DelaySeconds < 0) Fail("JSON field \"delay_seconds\" must not be negative");
      break;
    }
    // Immediate needs nothing further, and other members of its schedule are ignored.
    default:
      break;
  }
  return r;
}

bool IsFirmwareUpdateScheduleSatisfied(const TRellFirmwareUpdateSchedule& Schedule,
                                       TDateTime ShiftClosedAt, TDateTime Now) {
  switch (Schedule.Mode) {
    case TRellFirmwareUpdateMode::Immediate:
      return true;
    case TRellFirmwareUpdateMode::AfterShiftClose:
      // A shift not seen closed blocks the update however small the delay is.
      return ShiftClosedAt > 0 && DelayPassed(ShiftClosedAt, Schedule.DelaySeconds, Now);
    case TRellFirmwareUpdateMode::TimeWindow: {
      // Both conditions must hold: the delay has passed and, below, the time of day lies in the
      // window. The bounds are parsed only after this, and a schedule not made by the parser can
      // raise there if its times are malformed.
      if (ShiftClosedAt <= 0 || !DelayPassed(ShiftClosedAt, Schedule.DelaySeconds, Now))
        return false;
      const std::int64_t t = TimeOfDayMs(Now);
      const std::int64_t s = FractionToMs(ParseTimeOfDay(Schedule.StartTime));
      const std::int64_t e = FractionToMs(ParseTimeOfDay(Schedule.EndTime));
      // Equal bounds mean the whole day; the comparisons below would otherwise have to treat them
      // as an empty or a full window.
      if (s == e) return true;
      if (s < e) return s <= t && t < e;
      // The window crosses midnight. For 22:00:00 to 06:00:00, 23:30:00 passes by the first test
      // (84600000 >= 79200000) and 05:59:59 by the second (21599000 < 21600000). 06:00:00 and
      // 12:00:00 pass neither.
      return t >= s || t < e;
    }
    default:
      return false;
  }
}

}  // namespace vessor
