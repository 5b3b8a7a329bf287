// Bytes as hexadecimal text and back. The digits of one byte are the platform
// layer's (AppendHexByte), which its own code uses too.
// Pure functions; any thread; nothing raises but std::bad_alloc.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/platform/ascii.h"

namespace vessor {

using platform::AppendHexByte;
using platform::EHexCase;
using platform::HexDigitValue;

// Two upper-case digits a byte, nothing between them ("0A1B"); empty for no bytes.
std::string BytesToHexText(const std::vector<std::uint8_t>& Bytes);
// Two upper-case digits a byte, one blank between bytes ("0A 1B"), as logs show frames.
std::string BytesToSpacedHexText(const std::vector<std::uint8_t>& Bytes);
// The bytes of the hexadecimal digits in Text, in either case; every other
// character is skipped, and an odd count of digits reads as if a "0" led them.
// No digits give no bytes.
std::vector<std::uint8_t> HexTextToBytes(const std::string& Text);
// The same into Out, which is replaced; its capacity is kept.
void HexTextToBytesInto(const std::string& Text, std::vector<std::uint8_t>& Out);

}  // namespace vessor
