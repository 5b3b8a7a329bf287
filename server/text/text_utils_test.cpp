#include "server/text/text_utils.h"

#include <gtest/gtest.h>

namespace vessor {
namespace {

TEST(TextUtilsTest, AsciiCaseOnly) {
  EXPECT_TRUE(EqualsNoCase("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(EqualsNoCase("abc", "abcd"));
  EXPECT_FALSE(EqualsNoCase("a[", "A{"));  // '[' and '{' are not one letter in two cases
  EXPECT_FALSE(EqualsNoCase("Ж", "ж"));    // Cyrillic letters are not ASCII
  EXPECT_TRUE(StartsWithNoCase("HTTP/1.1", "http/"));
  EXPECT_FALSE(StartsWithNoCase("HT", "http"));
  EXPECT_EQ(AsciiLower("ABC Жж xyz"), "abc Жж xyz");
  EXPECT_EQ(AsciiUpper("abc Жж XYZ@["), "ABC Жж XYZ@[");
}

TEST(TextUtilsTest, Trimming) {
  EXPECT_EQ(TrimText(" \t\x01 a b \r\n"), "a b");
  EXPECT_EQ(TrimTextView("\x7F x \x7F"), "\x7F x \x7F");
  EXPECT_EQ(TrimSpaceChars("\x01 a \v"), "\x01 a");
  EXPECT_TRUE(IsBlankText(" \t\x1F"));
  EXPECT_FALSE(IsBlankText(" . "));
  EXPECT_EQ(LowerTrim("  AbC "), "abc");
  EXPECT_EQ(UpperTrim("  AbC "), "ABC");
}

}  // namespace
}  // namespace vessor
