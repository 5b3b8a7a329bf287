// The stand-in's ANSI code page: Windows-1251.
#include "pppservice/platform/ansi_code_page.h"

#include <cstdint>

namespace quellmark::platform {

namespace {

// Bytes 0x80 to 0xBF; 0xC0 to 0xFF are U+0410 to U+044F in order. Zero: unassigned.
constexpr std::uint16_t kHigh[64] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409,
    0x2039, 0x040A, 0x040C, 0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x0000, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, 0x00A0,
    0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB,
    0x00AC, 0x00AD, 0x00AE, 0x0407, 0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6,
    0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457};

char FromCodePoint(std::uint32_t Cp) {
  if (Cp < 0x80) return static_cast<char>(Cp);
  if (Cp >= 0x0410 && Cp <= 0x044F) return static_cast<char>(0xC0 + (Cp - 0x0410));
  for (int i = 0; i < 64; ++i)
    if (kHigh[i] != 0 && kHigh[i] == Cp) return static_cast<char>(0x80 + i);
  return '?';
}

void AppendUtf8(std::string& Out, std::uint32_t Cp) {
  if (Cp < 0x80) {
    Out += static_cast<char>(Cp);
  } else if (Cp < 0x800) {
    Out += static_cast<char>(0xC0 | (Cp >> 6));
    Out += static_cast<char>(0x80 | (Cp & 0x3F));
  } else {
    Out += static_cast<char>(0xE0 | (Cp >> 12));
    Out += static_cast<char>(0x80 | ((Cp >> 6) & 0x3F));
    Out += static_cast<char>(0x80 | (Cp & 0x3F));
  }
}

}  // namespace

std::string Utf8ToAnsi(const std::string& Utf8) {
  std::string out;
  out.reserve(Utf8.size());
  std::size_t i = 0;
  while (i < Utf8.size()) {
    const auto b = static_cast<unsigned char>(Utf8[i]);
    std::size_t len = b < 0x80         ? 1
                      : (b >> 5) == 6  ? 2
                      : (b >> 4) == 14 ? 3
                      : (b >> 3) == 30 ? 4
                                       : 0;
    std::uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    bool ok = len > 0 && i + len <= Utf8.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto c = static_cast<unsigned char>(Utf8[i + k]);
      if ((c & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (!ok) {
      out += '?';
      ++i;
      continue;
    }
    out += FromCodePoint(cp);
    i += len;
  }
  return out;
}

std::string AnsiToUtf8(const std::string& Ansi) {
  std::string out;
  out.reserve(Ansi.size() * 2);
  for (char ch : Ansi) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x80)
      out += ch;
    else if (b >= 0xC0)
      AppendUtf8(out, 0x0410 + (b - 0xC0));
    else if (kHigh[b - 0x80] != 0)
      AppendUtf8(out, kHigh[b - 0x80]);
    else
      out += '?';
  }
  return out;
}

}  // namespace quellmark::platform
