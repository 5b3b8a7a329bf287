// Command code, its hexadecimal text and its Russian name for a raw device
// command frame, as the traffic log writes them. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "server/foundation/json_utils.h"

namespace vessor {

// One byte for 0x00..0xFD; 0xFE and 0xFF with a second byte form a two-byte code
// (0xFF01); -1 for an empty frame.
std::int32_t GetKktCommandCode(const TBytes& Frame);
// "10", "FF 01", "<empty>".
std::string FormatKktCommandCode(const TBytes& Frame);
// The table name; "Сервисная команда" for other 0xFE frames; "Неизвестная команда"
// otherwise.
std::string GetKktCommandName(const TBytes& Frame);

}  // namespace vessor
