// The firmware update descriptor "update.json": its record, its parser and the
// check whether its schedule lets an update start.
//
// Pure functions over values: no state, no lock, no thread; callable from any
// thread. Every failure is one ERellFirmwareUpdateParseError whose message names
// the first rule that failed; nothing is partly returned.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "server/foundation/date_time.h"
#include "server/foundation/json_utils.h"

namespace vessor {

enum class TRellFirmwareUpdateMode : std::uint8_t {
  None = 0,  // no schedule read
  AfterShiftClose = 1,
  TimeWindow = 2,
  Immediate = 3,
};

struct TRellFirmwareUpdateSchedule {
  TRellFirmwareUpdateMode Mode = TRellFirmwareUpdateMode::None;
  std::int64_t DelaySeconds = 0;
  std::string StartTime;  // "HH:mm:ss" (time_window only)
  std::string EndTime;
};

struct TRellFirmwareUpdateResponse {
  std::string Version;  // as written
  std::string FirmwareDate;
  bool RequiresUpdate = false;
  std::string DownloadUrl;     // as written
  std::string ChecksumSha256;  // as written; empty when absent
  bool HasUpdateSchedule = false;
  TRellFirmwareUpdateSchedule Schedule;
};

class ERellFirmwareUpdateParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses and validates the descriptor text; raises ERellFirmwareUpdateParseError.
TRellFirmwareUpdateResponse ParseFirmwareUpdateResponse(const std::string& Text);

// Whether the schedule lets an update start at Now (local time), the shift having
// been seen closed at ShiftClosedAt (0 or less: not seen).
bool IsFirmwareUpdateScheduleSatisfied(const TRellFirmwareUpdateSchedule& Schedule,
                                       TDateTime ShiftClosedAt, TDateTime Now);

// "after_shift_close", "time_window", "immediate" (letter case included); raises
// for any other text.
TRellFirmwareUpdateMode ParseFirmwareUpdateMode(const std::string& Text);
// "HH:mm:ss" as a fraction of a day; raises `Invalid time value: "<text>"`.
double ParseTimeOfDay(const std::string& Text);

bool IsIsoDateText(const std::string& Text);    // "YYYY-MM-DD", a valid date
bool IsTimeOfDayText(const std::string& Text);  // "HH:mm:ss", in range
bool IsSha256HexText(const std::string& Text);  // exactly 64 hexadecimal digits

// Field readers of the descriptor; each raises the parse error with the member's
// name. Optional readers give Default for an absent member.
const TJson& RequireUpdateJsonField(const TJson& Obj, const std::string& Name, TJson::value_t Type);
std::string ReadUpdateJsonString(const TJson& Obj, const std::string& Name);
bool ReadUpdateJsonBoolean(const TJson& Obj, const std::string& Name);
std::int64_t ReadUpdateJsonInt64(const TJson& Obj, const std::string& Name);
std::string ReadUpdateJsonOptionalString(const TJson& Obj, const std::string& Name,
                                         const std::string& Default);
std::int64_t ReadUpdateJsonOptionalInt64(const TJson& Obj, const std::string& Name,
                                         std::int64_t Default);

}  // namespace vessor
