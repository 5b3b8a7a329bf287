/*
 * Checks both hexadecimal writers, the lenient reader and the digit helpers they rest on. The
 * reader's table covers skipped characters, an odd digit count and text without digits.
 */
#include "server/text/hex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vessor {
namespace {

using TBytes = std::vector<std::uint8_t>;

TEST(HexTest, SpacedTextAndSingleBytes) {
  EXPECT_EQ(BytesToSpacedHexText(TBytes{}), "");
  EXPECT_EQ(BytesToSpacedHexText(TBytes{0x7F}), "7F");
  EXPECT_EQ(BytesToSpacedHexText(TBytes{0x00, 0xAB, 0x10}), "00 AB 10");
  // Starting from "x" shows that AppendHexByte adds to the string and leaves what was there.
  std::string out = "x";
  AppendHexByte(out, 0xC3, EHexCase::Lower);
  AppendHexByte(out, 0xC3, EHexCase::Upper);
  EXPECT_EQ(out, "xc3C3");
}

TEST(HexTest, HexBothWays) {
  struct {
    const char* Text;
    TBytes Bytes;
  } cases[] = {
      {"0a 1B 2", {0x00, 0xA1, 0xB2}}, {"", {}}, {"zz", {}}, {"FF", {0xFF}}, {"abc", {0x0A, 0xBC}},
      {"fe-01", {0xFE, 0x01}}};
  for (const auto& c : cases) EXPECT_EQ(HexTextToBytes(c.Text), c.Bytes) << c.Text;
  EXPECT_EQ(BytesToHexText({0x00, 0xAB, 0x0F}), "00AB0F");
  EXPECT_EQ(BytesToHexText({}), "");
  // The old bytes must be gone afterwards, as HexTextToBytesInto replaces its target.
  TBytes out{1, 2, 3};
  HexTextToBytesInto("FE", out);
  EXPECT_EQ(out, TBytes{0xFE});
  EXPECT_EQ(HexDigitValue('g'), -1);
  EXPECT_EQ(HexDigitValue('F'), 15);
  EXPECT_EQ(HexDigitValue('a'), 10);
}

}  // namespace
}  // namespace vessor
