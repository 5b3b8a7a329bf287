#include "server/text/ipv4_literal.h"

#include "server/text/hex.h"

namespace vessor {

namespace {

bool IsDecimalDigit(char C) {
  return C >= '0' && C <= '9';
}

bool IsCSpace(char C) {
  return C == ' ' || C == '\t' || C == '\n' || C == '\v' || C == '\f' || C == '\r';
}

}  // namespace

std::optional<std::uint32_t> ReadIpv4Literal(std::string_view Text) {
  // The largest value of the last number after 0, 1, 2 or 3 leading bytes.
  static constexpr std::uint64_t kLastMax[4] = {0xFFFFFFFF, 0xFFFFFF, 0xFFFF, 0xFF};
  std::uint32_t bytes = 0;
  std::size_t leading = 0;
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return k < Text.size() ? Text[k] : '\0'; };
  for (;;) {
    // Each number starts with a digit: no sign, no blank.
    if (!IsDecimalDigit(at(i))) return std::nullopt;
    unsigned base = 10;
    if (at(i) == '0') {
      base = 8;
      ++i;
      if (at(i) == 'x' || at(i) == 'X') {
        // "0x" with no hexadecimal digit after it reads as "0" followed by an "x".
        if (HexDigitValue(at(i + 1)) < 0) return std::nullopt;
        base = 16;
        ++i;
      }
    }
    std::uint64_t value = 0;
    for (;; ++i) {
      const char c = at(i);
      int digit = -1;
      if (base == 16)
        digit = HexDigitValue(c);
      else if (IsDecimalDigit(c) && static_cast<unsigned>(c - '0') < base)
        digit = c - '0';
      if (digit < 0) break;
      value = value * base + static_cast<unsigned>(digit);
      if (value > 0xFFFFFFFF) return std::nullopt;
    }
    if (at(i) != '.') {
      // A NUL ends the text as it ends a C string.
      if (i < Text.size() && Text[i] != '\0' && !IsCSpace(Text[i])) return std::nullopt;
      if (value > kLastMax[leading]) return std::nullopt;
      return bytes | static_cast<std::uint32_t>(value);
    }
    if (leading == 3 || value > 0xFF) return std::nullopt;
    bytes |= static_cast<std::uint32_t>(value) << (8 * (3 - leading));
    ++leading;
    ++i;
  }
}

std::string Ipv4ToDottedQuad(std::uint32_t Address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out.push_back('.');
    out += std::to_string((Address >> shift) & 0xFF);
  }
  return out;
}

}  // namespace vessor
