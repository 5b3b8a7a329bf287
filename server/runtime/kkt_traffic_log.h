// Formats of the per-device traffic log: the line form, the header block and the
// command and result lines. The file itself is a TFileLogger owned by the device
// runtime or direct connection (enabled, no rotation, no line cut, tag "VESSOR",
// raw UTF-8). Every writer here does nothing when the logger is none, so callers
// pass theirs whether or not logging is on. No state; any thread; never raises.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/foundation/api_types.h"
#include "server/foundation/clock.h"
#include "server/foundation/json_utils.h"
#include "server/foundation/logger.h"

namespace vessor {

inline constexpr const char* kTrafficLogTag = "VESSOR";

using TKktTrafficLogHeaderLines = std::vector<std::string>;

// "[dd.mm.yyyy hh:nn:ss.zzz] [Level] [VESSOR] Text", at the clock's local time
// (none: the system's).
std::string FormatTrafficLogLine(const std::string& Level, const std::string& Text,
                                 IClock* Clock = nullptr);
// Asterisks, SERVER, SYSTEM, the device line as given, METRICS (only when the
// metrics text is not blank), RUNTIME, asterisks; all at level "I".
TKktTrafficLogHeaderLines BuildTrafficLogHeaderLines(const std::string& DeviceLine,
                                                     const std::string& MetricsJson,
                                                     const std::string& RuntimeJson,
                                                     IClock* Clock = nullptr);
// "10 1E"; "<empty>" for no bytes.
std::string FormatTrafficHexBytes(const TBytes& Bytes);
// "TCP:ip:port", "COM:COM3:115200", "BTSERIAL:rfcomm0", ...
std::string FormatTrafficConnectionText(const TConnectionParams& Params);
// "v2" for protocol 1, else "v1".
std::string FormatTrafficProtocolText(const TConnectionParams& Params);
// Line breaks become blanks; trimmed.
std::string FormatTrafficOneLine(const std::string& Text);

void WriteTrafficLogLine(ILogLineSink* Logger, const std::string& Level, const std::string& Text,
                         IClock* Clock = nullptr);
// Written before the command goes to the driver host; CodeText is
// FormatKktCommandCode of the request.
void LogTrafficCommand(ILogLineSink* Logger, const TConnectionParams& Params,
                       const std::string& CodeText, const TBytes& Request, std::int32_t TimeoutMs,
                       IClock* Clock = nullptr);
// Written after the driver host returned.
void LogTrafficCommandResult(ILogLineSink* Logger, const std::string& CodeText,
                             const TBytes& Response, std::int32_t ResultCode,
                             const std::string& Description, std::int64_t ElapsedMs,
                             IClock* Clock = nullptr);

}  // namespace vessor
