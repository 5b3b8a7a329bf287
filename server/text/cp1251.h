// Windows-1251, the Cyrillic code page of the devices, drivers and Windows
// systems both programs serve. One table for both: the byte 0x98, which the
// code page leaves unassigned, reads as "?" and no character is written as it.
// Pure functions; any thread; nothing raises but std::bad_alloc.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vessor {

// Bytes below 0x80 are themselves, 0xC0..0xFF are U+0410..U+044F, 0x80..0xBF
// follow the code page's table; 0x98 gives "?" (U+003F).
std::uint32_t Cp1251ToCodePoint(unsigned char Byte);
// Windows-1251 text as UTF-8.
std::string Cp1251ToUtf8(std::string_view Text);
// UTF-8 text in Windows-1251: a character the code page lacks, and each byte
// that starts no well-formed UTF-8 sequence, becomes "?".
std::string Utf8ToCp1251(std::string_view Text);

}  // namespace vessor
