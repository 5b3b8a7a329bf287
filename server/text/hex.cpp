/*
 * Turns bytes into upper-case hexadecimal text and reads such text back leniently. Reading takes
 * two passes: the first counts the digits, which settles both the reservation and how they pair,
 * and the second builds the bytes.
 */
#include "server/text/hex.h"

namespace vessor {

std::string BytesToHexText(const std::vector<std::uint8_t>& Bytes) {
  std::string out;
  out.reserve(Bytes.size() * 2);
  for (std::uint8_t b : Bytes) AppendHexByte(out, b, EHexCase::Upper);
  return out;
}

std::string BytesToSpacedHexText(const std::vector<std::uint8_t>& Bytes) {
  std::string out;
  out.reserve(Bytes.size() * 3);
  for (std::size_t i = 0; i < Bytes.size(); ++i) {
    if (i > 0) out.push_back(' ');
    AppendHexByte(out, Bytes[i], EHexCase::Upper);
  }
  return out;
}

void HexTextToBytesInto(const std::string& Text, std::vector<std::uint8_t>& Out) {
  Out.clear();
  std::size_t count = 0;
  for (char c : Text)
    if (HexDigitValue(c) >= 0) ++count;
  Out.reserve((count + 1) / 2);
  // -1 means no high digit is waiting. An odd count starts with a zero waiting, so "abc" gives 0A
  // BC.
  int high = count % 2 != 0 ? 0 : -1;
  for (char c : Text) {
    const int v = HexDigitValue(c);
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      Out.push_back(static_cast<std::uint8_t>(high * 16 + v));
      high = -1;
    }
  }
}

std::vector<std::uint8_t> HexTextToBytes(const std::string& Text) {
  std::vector<std::uint8_t> out;
  HexTextToBytesInto(Text, out);
  return out;
}

}  // namespace vessor
