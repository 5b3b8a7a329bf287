/*
 * Exercises the decoder, validator, encoder and byte replacer of UTF-8 text against one another
 * and against an outside judge. A table of sequences at the edges of the permitted ranges goes
 * through the decoder, and the same rows drive the validator, the length lookup and, when
 * well-formed, the encoder back to the original bytes. Random strings then compare the validator
 * with the JSON library. The tests share no state, so their order is free.
 */
#include "server/text/utf8.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>

namespace vessor {
namespace {

// For a malformed row, Length is that of the longest valid start, and CodePoint is a filler that
// the loop never compares.
struct TSequenceCase {
  const char* Name;
  std::string Text;
  std::size_t Length;
  bool WellFormed;
  std::uint32_t CodePoint;
};

TEST(Utf8Test, OneStrictDecoder) {
  // E0 9F BF expects length 1 because E0 needs A0..BF next, while E2 82 expects 2 because both
  // bytes could still begin a sequence.
  const TSequenceCase cases[] = {
      {"ASCII", "A", 1, true, 0x41},
      {"smallest two-byte", "\xC2\x80", 2, true, 0x80},
      {"largest two-byte", "\xDF\xBF", 2, true, 0x7FF},
      {"smallest three-byte", "\xE0\xA0\x80", 3, true, 0x800},
      {"below the surrogates", "\xED\x9F\xBF", 3, true, 0xD7FF},
      {"above the surrogates", "\xEE\x80\x80", 3, true, 0xE000},
      {"smallest four-byte", "\xF0\x90\x80\x80", 4, true, 0x10000},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", 4, true, 0x10FFFF},
      {"overlong two-byte C0", "\xC0\xAF", 1, false, 0},
      {"overlong two-byte C1", "\xC1\xBF", 1, false, 0},
      {"overlong three-byte", "\xE0\x9F\xBF", 1, false, 0},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF", 1, false, 0},
      {"high surrogate", "\xED\xA0\x80", 1, false, 0},
      {"low surrogate", "\xED\xBF\xBF", 1, false, 0},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 1, false, 0},
      {"F5 never starts", "\xF5\x80\x80\x80", 1, false, 0},
      {"FF never starts", "\xFF", 1, false, 0},
      {"lone continuation", "\x80", 1, false, 0},
      {"two-byte cut by the end", "\xD0", 1, false, 0},
      {"three-byte cut by the end", "\xE2\x82", 2, false, 0},
      {"four-byte cut by the end", "\xF0\x9F\x98", 3, false, 0},
      {"second byte not a continuation", "\xE2\x28\xA1", 1, false, 0},
      {"third byte not a continuation", "\xE2\x82\x28", 2, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const TUtf8Sequence s = Utf8SequenceAt(c.Text, 0);
    EXPECT_EQ(s.Length, c.Length);
    EXPECT_EQ(s.WellFormed, c.WellFormed);
    if (c.WellFormed) {
      EXPECT_EQ(s.CodePoint, c.CodePoint);
    }
    // A well-formed row must hold exactly one sequence: bytes after it would break the encoder
    // comparison below.
    const bool whole = c.WellFormed && c.Length == c.Text.size();
    EXPECT_EQ(IsWellFormedUtf8(c.Text), whole);
    // The trailing "b" makes a cut sequence run into a wrong byte instead of the end; it must
    // still be rejected.
    EXPECT_EQ(IsWellFormedUtf8(std::string(40, 'a') + c.Text + "b"), c.WellFormed);
    std::size_t length = 0;
    EXPECT_EQ(Utf8SequenceLengthAt(c.Text, 0, length), c.WellFormed);
    if (c.WellFormed) {
      EXPECT_EQ(length, c.Length);
      std::string encoded;
      AppendUtf8(encoded, c.CodePoint);
      EXPECT_EQ(encoded, c.Text);
    }
  }
  std::size_t length = 0;
  EXPECT_FALSE(Utf8SequenceLengthAt("a", 1, length));
}

// The JSON library refuses to dump a string that is not UTF-8: an independent check.
TEST(Utf8Test, WellFormedExactlyWhenTheJsonLibraryAgrees) {
  // The fixed seed repeats the same strings in each run, so the n printed on failure identifies
  // one input.
  std::mt19937 rng(1251);
  // These bytes sit on range edges: F4 8F may continue to U+10FFFF, but F4 90 is already beyond
  // it.
  const char tricky[] = {'a',    '\x7F', '\x80', '\x8F', '\x90', '\x9F', '\xA0', '\xBF', '\xC0',
                         '\xC1', '\xC2', '\xDF', '\xE0', '\xED', '\xEF', '\xF0', '\xF4', '\xF5'};
  for (int n = 0; n < 20000; ++n) {
    std::string in(rng() % 12, '\0');
    for (auto& ch : in) ch = tricky[rng() % sizeof tricky];
    bool library = true;
    try {
      (void)nlohmann::json(in).dump();
    } catch (const nlohmann::json::exception&) {
      library = false;
    }
    ASSERT_EQ(IsWellFormedUtf8(in), library) << n;
  }
}

TEST(Utf8Test, EachMalformedByteBecomesOneReplacementCharacter) {
  const std::string r = "\xEF\xBF\xBD";
  EXPECT_EQ(ReplaceMalformedUtf8Bytes(""), "");
  EXPECT_EQ(ReplaceMalformedUtf8Bytes("\xD0\x81 ok"), "\xD0\x81 ok");
  // The literal is split because a hex escape would otherwise swallow the "b" as another digit.
  EXPECT_EQ(ReplaceMalformedUtf8Bytes("a\xC0\xAF"
                                      "b"),
            "a" + r + r + "b");
  // The decoder reports these two bytes as one malformed part, yet replacement counts bytes, hence
  // two characters.
  EXPECT_EQ(ReplaceMalformedUtf8Bytes("\xE2\x82"), r + r);
  EXPECT_EQ(ReplaceMalformedUtf8Bytes("\xED\xA0\x80"), r + r + r);
}

TEST(Utf8Test, AppendUtf8Lengths) {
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

}  // namespace
}  // namespace vessor
