#include "server/text/cp1251.h"

#include <gtest/gtest.h>

#include <string>

#include "server/text/utf8.h"

namespace vessor {
namespace {

// Bytes 0x80 to 0xBF as the code page's chart shows them; 0x98 is unassigned
// and reads as "?", 0xA0 is the no-break space and 0xAD the soft hyphen.
const char kHighRow[] =
    "ЂЃ‚ѓ„…†‡€‰Љ‹ЊЌЋЏ"
    "ђ‘’“”•–—?™љ›њќћџ"
    "\u00A0ЎўЈ¤Ґ¦§Ё©Є«¬\u00AD®Ї"
    "°±Ііґµ¶·ё№є»јЅѕї";

TEST(Cp1251Test, EveryByteBothWays) {
  std::string high;
  for (int b = 0x80; b <= 0xBF; ++b) high += static_cast<char>(b);
  EXPECT_EQ(Cp1251ToUtf8(high), kHighRow);
  std::string letters;
  for (int b = 0xC0; b <= 0xFF; ++b) letters += static_cast<char>(b);
  EXPECT_EQ(Cp1251ToUtf8(letters),
            "АБВГДЕЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯабвгдежзийклмнопрстуфхцчшщъыьэюя");
  for (int b = 0; b <= 0xFF; ++b) {
    SCOPED_TRACE(b);
    const std::string byte(1, static_cast<char>(b));
    const std::string utf8 = Cp1251ToUtf8(byte);
    EXPECT_TRUE(IsWellFormedUtf8(utf8));
    std::string one;
    AppendUtf8(one, Cp1251ToCodePoint(static_cast<unsigned char>(b)));
    EXPECT_EQ(utf8, one);
    if (b < 0x80) {
      EXPECT_EQ(utf8, byte);
    }
    // The unassigned byte reads as "?", which is written back as "?".
    EXPECT_EQ(Utf8ToCp1251(utf8), b == 0x98 ? "?" : byte);
  }
}

TEST(Cp1251Test, WhatTheCodePageLacksAndMalformedUtf8BecomeQuestionMarks) {
  const struct {
    const char* Name;
    std::string Utf8, Cp1251;
  } cases[] = {
      {"text", "Ёё №€ Яя abc", "\xA8\xB8 \xB9\x88 \xDF\xFF abc"},
      {"not in the code page", "日€\xF0\x9F\x98\x80", "?\x88?"},
      {"U+0098 has no byte", "\xC2\x98", "?"},
      {"overlong slash", "\xC0\xAF", "??"},
      {"overlong three-byte", "\xE0\x80\xAF", "???"},
      {"surrogate", "\xED\xA0\x80", "???"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "????"},
      {"F5 lead", "\xF5\x80\x80\x80", "????"},
      {"cut by the end", "a\xD0", "a?"},
      {"cut by ASCII", "\xE2\x82z", "??z"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Utf8ToCp1251(c.Utf8), c.Cp1251) << c.Name;
}

}  // namespace
}  // namespace vessor
