// The ASCII rules of letter case, trimming and hexadecimal digits, here because
// the platform layer needs them too; server/text/ builds its text helpers on
// these and is where everything above the platform layer takes them from.
// Letters are ASCII only, so UTF-8 text passes through unchanged.
// Pure functions; any thread; nothing raises.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vessor::platform {

constexpr char AsciiLowerChar(char C) {
  return (C >= 'A' && C <= 'Z') ? static_cast<char>(C - 'A' + 'a') : C;
}

constexpr char AsciiUpperChar(char C) {
  return (C >= 'a' && C <= 'z') ? static_cast<char>(C - 'a' + 'A') : C;
}

// Same length and the same letters regardless of ASCII case.
constexpr bool EqualsNoCase(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  for (std::size_t i = 0; i < A.size(); ++i)
    if (AsciiLowerChar(A[i]) != AsciiLowerChar(B[i])) return false;
  return true;
}

// Text without its leading and trailing bytes up to and including the blank.
constexpr std::string_view TrimTextView(std::string_view Text) {
  std::size_t b = 0, e = Text.size();
  while (b < e && static_cast<unsigned char>(Text[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(Text[e - 1]) <= ' ') --e;
  return Text.substr(b, e - b);
}

// 0..15, or -1 for a character that is not a hexadecimal digit.
constexpr int HexDigitValue(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  return -1;
}

enum class EHexCase { Lower, Upper };

// The two hexadecimal digits of Byte, high first.
inline void AppendHexByte(std::string& Out, std::uint8_t Byte, EHexCase Case) {
  const char* digits = Case == EHexCase::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
  Out.push_back(digits[Byte >> 4]);
  Out.push_back(digits[Byte & 0x0F]);
}

}  // namespace vessor::platform
