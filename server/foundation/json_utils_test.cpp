#include "server/foundation/json_utils.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

namespace vessor {
namespace {

// Independent check: the JSON library refuses to dump a string that is not UTF-8.
bool IsValidUtf8(const std::string& Text) {
  try {
    (void)TJson(Text).dump();
    return true;
  } catch (const TJson::exception&) {
    return false;
  }
}

struct TRepairCase {
  const char* Name;
  std::string In;
  std::string Want;
};

TEST(Utf8RepairTest, TextRepairTable) {
  const TRepairCase cases[] = {
      {"empty", "", ""},
      {"ascii and NUL", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"two-byte kept", "\xD0\x90", "\xD0\x90"},
      {"three-byte kept", "\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"four-byte kept", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"max code point kept", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"C0 is A", "\xC0", "\xD0\x90"},
      {"FF is ya", "\xFF", "\xD1\x8F"},
      {"98 is question mark", "\x98", "?"},
      {"88 is euro", "\x88", "\xE2\x82\xAC"},
      {"B9 is numero", "\xB9", "\xE2\x84\x96"},
      {"A8 is Yo", "\xA8", "\xD0\x81"},
      {"lone continuation", "\x80", "\xD0\x82"},
      {"overlong three-byte", "\xE0\x80\x80", "\xD0\xB0\xD0\x82\xD0\x82"},
      {"overlong two-byte", "\xC1\x81", "\xD0\x91\xD0\x83"},
      {"overlong four-byte", "\xF0\x80\x80\x80", "\xD1\x80\xD0\x82\xD0\x82\xD0\x82"},
      {"surrogate", "\xED\xA0\x80", "\xD0\xBD\xC2\xA0\xD0\x82"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\xD1\x84\xD1\x92\xD0\x82\xD0\x82"},
      {"F5 never starts", "\xF5", "\xD1\x85"},
      {"cut two-byte at end", "a\xD0", "a\xD0\xA0"},
      {"cut three-byte at end", "\xE2\x82", "\xD0\xB2\xE2\x80\x9A"},
      {"cut by ASCII",
       "\xD0"
       "a",
       "\xD0\xA0"
       "a"},
      {"cp1251 word", "\xCF\xF0\xE8\xE2\xE5\xF2",
       "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
      {"valid then invalid", "\xD0\x90\xC0", "\xD0\x90\xD0\x90"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeTextToUtf8(c.In), c.Want) << c.Name;
    EXPECT_TRUE(IsValidUtf8(c.Want)) << c.Name;
  }
}

TEST(Utf8RepairTest, Cp1251TableMatchesCodePage) {
  EXPECT_EQ(Cp1251ToCodePoint(0x41), 0x41u);
  EXPECT_EQ(Cp1251ToCodePoint(0x80), 0x0402u);
  EXPECT_EQ(Cp1251ToCodePoint(0x98), 0x3Fu);
  EXPECT_EQ(Cp1251ToCodePoint(0xBF), 0x0457u);
  EXPECT_EQ(Cp1251ToCodePoint(0xC0), 0x0410u);
  EXPECT_EQ(Cp1251ToCodePoint(0xFF), 0x044Fu);
  // Every single byte comes out as valid UTF-8 of the right length.
  for (int b = 0; b < 256; ++b) {
    std::string out = NormalizeTextToUtf8(std::string(1, static_cast<char>(b)));
    EXPECT_TRUE(IsValidUtf8(out)) << b;
    EXPECT_EQ(out.size(), b < 0x80 || b == 0x98 ? 1u : (Cp1251ToCodePoint(b) < 0x800 ? 2u : 3u))
        << b;
  }
}

TEST(Utf8RepairTest, RandomBytesComeOutValidAndRepairIsIdempotent) {
  std::mt19937 rng(12345);
  for (int n = 0; n < 2000; ++n) {
    std::string in(rng() % 24, '\0');
    for (auto& ch : in) ch = static_cast<char>(rng() % 256);
    std::string out = NormalizeTextToUtf8(in);
    ASSERT_TRUE(IsValidUtf8(out)) << n;
    ASSERT_EQ(NormalizeTextToUtf8(out), out) << n;
    std::string json = NormalizeJsonTextToUtf8("\"" + in + "\"");
    ASSERT_EQ(NormalizeJsonTextToUtf8(json), json) << n;
  }
}

TEST(Utf8RepairTest, AppendUtf8Lengths) {
  const struct {
    std::uint32_t Cp;
    const char* Want;
  } cases[] = {{0x24, "$"},
               {0x7FF, "\xDF\xBF"},
               {0x800, "\xE0\xA0\x80"},
               {0xFFFF, "\xEF\xBF\xBF"},
               {0x10000, "\xF0\x90\x80\x80"},
               {0x10FFFF, "\xF4\x8F\xBF\xBF"}};
  for (const auto& c : cases) {
    std::string out;
    AppendUtf8(out, c.Cp);
    EXPECT_EQ(out, c.Want) << c.Cp;
  }
}

TEST(Utf8RepairTest, JsonTextRepairTable) {
  const TRepairCase cases[] = {
      {"escaped Cyrillic", R"(["\u0410"])", "[\"\xD0\x90\"]"},
      {"upper-case U and hex", R"("\U04101\u00e9")",
       "\"\xD0\x90"
       "1\xC3\xA9\""},
      {"escaped ASCII stays", R"("\u0041\u007f\u0022")", R"("\u0041\u007f\u0022")"},
      {"escaped backslash then u", R"("\\u0410")", R"("\\u0410")"},
      {"surrogate pair", R"("\uD83D\uDE00")", "\"\xF0\x9F\x98\x80\""},
      {"lone high stays", R"("\uD83D x \u0410")", "\"\\uD83D x \xD0\x90\""},
      {"high then ASCII escape", R"("\uD83D\u0041")", R"("\uD83D\u0041")"},
      {"lone low stays", R"("\uDE00")", R"("\uDE00")"},
      {"high, high, low", R"("\uD83D\uD83D\uDE00")", "\"\\uD83D\xF0\x9F\x98\x80\""},
      {"cut escape", R"("\u04")", R"("\u04")"},
      {"escape outside string", R"(\u0410)", R"(\u0410)"},
      {"byte outside string", "\xC0{\"a\":1}\xC0", "\xC0{\"a\":1}\xC0"},
      {"byte inside string", "{\"\xC0\":\"\xC0\"}", "{\"\xD0\x90\":\"\xD0\x90\"}"},
      {"escaped quote keeps string open", "\"a\\\"\xC0\" \xC0", "\"a\\\"\xD0\x90\" \xC0"},
      {"valid UTF-8 kept", "\"\xF0\x9F\x98\x80\xD0\x90\"", "\"\xF0\x9F\x98\x80\xD0\x90\""},
      {"stray byte after backslash", "\"\\\xC0\"", "\"\\\xD0\x90\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeJsonTextToUtf8(c.In), c.Want) << c.Name;
    EXPECT_EQ(NormalizeJsonText(c.In), c.Want) << c.Name;
  }
}

TEST(Utf8RepairTest, RepairedJsonParsesToTheSameStrings) {
  TJson doc =
      ParseJson(NormalizeJsonTextToUtf8("{\"name\":\"\xCA\xCA\xD2 \\u2116 1\\uD83D\\uDE00\"}"));
  EXPECT_EQ(doc["name"].get<std::string>(),
            "\xD0\x9A\xD0\x9A\xD0\xA2 \xE2\x84\x96 1\xF0\x9F\x98\x80");
}

TEST(Utf8RepairTest, UnicodeEscapeParser) {
  std::uint32_t cp = 0;
  std::size_t len = 0;
  ASSERT_TRUE(TryParseUnicodeEscape("x\\u0410", 1, cp, len));
  EXPECT_EQ(cp, 0x410u);
  EXPECT_EQ(len, 6u);
  ASSERT_TRUE(TryParseUnicodeEscape("\\uDBFF\\uDFFF", 0, cp, len));
  EXPECT_EQ(cp, 0x10FFFFu);
  EXPECT_EQ(len, 12u);
  EXPECT_FALSE(TryParseUnicodeEscape("\\u0410", 1, cp, len));
  EXPECT_FALSE(TryParseUnicodeEscape("\\x0410", 0, cp, len));
  EXPECT_FALSE(TryParseUnicodeEscape("\\u04G0", 0, cp, len));
  EXPECT_EQ(HexDigitValue('f'), 15);
  EXPECT_EQ(HexDigitValue('g'), -1);
}

}  // namespace
}  // namespace vessor
