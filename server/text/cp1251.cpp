/*
 * Converts text between Windows-1251 and UTF-8 one character at a time, with the Unicode code
 * point as the step between. Both directions share kHigh: reading indexes it by byte, writing
 * searches it for the code point, so a change to one entry changes both. Input that has no
 * counterpart becomes "?" and the conversion goes on.
 */
#include "server/text/cp1251.h"

#include "server/text/utf8.h"

namespace vessor {
namespace {

// Bytes 0x80 to 0xBF; zero marks the unassigned 0x98.
constexpr std::uint16_t kHigh[64] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,  // 88
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0x0000, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,  // 98
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,  // A0
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,  // A8
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,  // B0
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,  // B8
};

char CodePointToCp1251(std::uint32_t Cp) {
  if (Cp < 0x80) return static_cast<char>(Cp);
  // The letters run in the same order in both sets, so an offset is enough: U+0416 gives 0xC0 + 6
  // = 0xC6.
  if (Cp >= 0x0410 && Cp <= 0x044F) return static_cast<char>(0xC0 + (Cp - 0x0410));
  for (int i = 0; i < 64; ++i)
    if (kHigh[i] != 0 && kHigh[i] == Cp) return static_cast<char>(0x80 + i);
  return '?';
}

}  // namespace

std::uint32_t Cp1251ToCodePoint(unsigned char Byte) {
  if (Byte < 0x80) return Byte;
  if (Byte >= 0xC0) return Byte + 0x350u;
  const std::uint32_t cp = kHigh[Byte - 0x80];
  return cp != 0 ? cp : '?';
}

std::string Cp1251ToUtf8(std::string_view Text) {
  std::string out;
  out.reserve(Text.size() * 2);
  for (char c : Text) AppendUtf8(out, Cp1251ToCodePoint(static_cast<unsigned char>(c)));
  return out;
}

std::string Utf8ToCp1251(std::string_view Text) {
  std::string out;
  out.reserve(Text.size());
  for (std::size_t i = 0; i < Text.size();) {
    const TUtf8Sequence s = Utf8SequenceAt(Text, i);
    if (s.WellFormed) {
      out.push_back(CodePointToCp1251(s.CodePoint));
      i += s.Length;
    } else {
      out.push_back('?');
      ++i;
    }
  }
  return out;
}

}  // namespace vessor
