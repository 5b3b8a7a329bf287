#include "server/foundation/path_utils.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "server/text/text_utils.h"

namespace vessor {
namespace {

constexpr bool kNativeBackslash = std::filesystem::path::preferred_separator == '\\';

// The two delimiter rules agree on Windows; on other hosts only the folder settings
// that accept either form take '\\' as a delimiter.
TEST(PathUtilsTest, DelimiterRulesAndTrailingDelimiters) {
  EXPECT_TRUE(IsPathDelimiter('/'));
  EXPECT_TRUE(IsAnyPathDelimiter('/'));
  EXPECT_TRUE(IsAnyPathDelimiter('\\'));
  EXPECT_EQ(IsPathDelimiter('\\'), kNativeBackslash);
  EXPECT_FALSE(IsAnyPathDelimiter(':'));

  EXPECT_EQ(WithoutTrailingDelimiters("data///"), "data");
  EXPECT_EQ(WithoutTrailingDelimiters("data\\"), kNativeBackslash ? "data" : "data\\");
  EXPECT_EQ(WithoutTrailingDelimiters("/"), "");
  // One delimiter only, after trimming, in either form.
  EXPECT_EQ(TrimFolderText("  C:\\data\\ \t"), "C:\\data");
  EXPECT_EQ(TrimFolderText("data//"), "data/");
  EXPECT_EQ(TrimFolderText(" \r\n"), "");
}

TEST(PathUtilsTest, SanitizeFileNamePart) {
  const struct {
    const char* In;
    const char* Out;
  } cases[] = {
      {"COM3", "COM3"},    {"tcp://127.0.0.1:5555", "tcp_127_0_0_1_5555"},
      {"__a  b__", "a_b"}, {"..", "unknown"},
      {"", "unknown"},     {"\xD0\x9A\xD0\x9A\xD0\xA2-1", "-1"},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeFileNamePart(c.In), c.Out) << c.In;
}

TEST(TextUtilsTest, CaseRulesTouchAsciiLettersOnly) {
  EXPECT_TRUE(EqualsNoCase("Update_Firmware", "update_firmware"));
  EXPECT_FALSE(EqualsNoCase("update", "update_firmware"));
  EXPECT_FALSE(EqualsNoCase("\xD0\x9A", "\xD0\xBA"));  // Cyrillic К / к: bytes differ
  EXPECT_TRUE(EqualsNoCase("", ""));
  EXPECT_TRUE(StartsWithNoCase("FIRMWARE_quarantine", "firmware_"));
  EXPECT_FALSE(StartsWithNoCase("firm", "firmware"));
  EXPECT_EQ(UpperTrim(" com3\t"), "COM3");
  EXPECT_EQ(LowerTrim("\x01 TCP \x1f"), "tcp");
}

// TrimText drops every byte up to the blank; TrimSpaceChars only the six C
// white-space bytes, so other control bytes stay.
TEST(TextUtilsTest, TheTwoTrimRules) {
  struct {
    const char* In;
    const char* Text;
    const char* Space;
  } cases[] = {
      {" \t\r\n\v\flog\f\v\n\r\t ", "log", "log"},
      {"\x01log\x1f", "log", "\x01log\x1f"},
      {" \x01 log ", "log", "\x01 log"},
      {" \t ", "", ""},
      {"a b", "a b", "a b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimText(c.In), c.Text) << c.In;
    EXPECT_EQ(TrimSpaceChars(c.In), c.Space) << c.In;
  }
}

}  // namespace
}  // namespace vessor
