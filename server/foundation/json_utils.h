// The JSON document type of the server and its one parse and dump entry points.
// Member order is part of every format, so objects keep insertion order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace vessor {

using TJson = nlohmann::ordered_json;

// Deeper input is refused before a document is built: copying or dumping a very
// deep document would overflow the stack.
inline constexpr int kMaxJsonDepth = 128;

// Parses Text; throws TJson::parse_error (a std::exception) on invalid JSON or
// nesting deeper than kMaxJsonDepth.
TJson ParseJson(const std::string& Text);
// False instead of throwing; Out is left discarded on failure.
bool TryParseJson(const std::string& Text, TJson& Out);
// Compact text; invalid UTF-8 in strings is replaced, never thrown.
std::string DumpJson(const TJson& Value);
// Nesting depth of the arrays and objects in Text, counted outside strings.
int JsonTextDepth(const std::string& Text);

// ---- UTF-8 repair -------------------------------------------------------------------------
// Text from devices, drivers and clients may carry bytes that are not UTF-8 (mostly
// Windows-1251). The repair keeps every well-formed UTF-8 sequence and reads each other
// byte as a Windows-1251 character, so valid UTF-8 passes unchanged and the result is
// always valid UTF-8. Pure functions; any thread.

std::string NormalizeTextToUtf8(const std::string& Text);
// Repairs the string literals of a JSON text: bytes inside strings as above, and
// \uXXXX escapes of non-ASCII code points (surrogate pairs joined) become raw UTF-8.
// Escapes of ASCII characters and lone surrogates stay escapes; bytes outside string
// literals are copied unchanged. The text need not be valid JSON.
std::string NormalizeJsonTextToUtf8(const std::string& Text);
// The same operation as NormalizeJsonTextToUtf8.
std::string NormalizeJsonText(const std::string& Text);

// Building blocks of the repair (positions are 0-based byte offsets).
bool IsUtf8Continuation(unsigned char Byte);
// True when a well-formed UTF-8 sequence (RFC 3629: no overlong forms, no surrogates,
// nothing above U+10FFFF, not cut by the end) starts at Pos; Length is its byte count.
bool Utf8SequenceLengthAt(const std::string& Text, std::size_t Pos, std::size_t& Length);
// Windows-1251; the unassigned byte 0x98 maps to '?'.
std::uint32_t Cp1251ToCodePoint(unsigned char Byte);
void AppendUtf8(std::string& Out, std::uint32_t CodePoint);
// 0..15, or -1 for a character that is not a hexadecimal digit.
int HexDigitValue(char C);
// Accepts at Pos a backslash, 'u' or 'U' and four hex digits whose value is at least
// 0x80 and not a lone surrogate (a high surrogate must be followed at once by a second
// such escape holding a low surrogate). Length is 6, or 12 for a pair.
bool TryParseUnicodeEscape(const std::string& Text, std::size_t Pos, std::uint32_t& CodePoint,
                           std::size_t& Length);

}  // namespace vessor
