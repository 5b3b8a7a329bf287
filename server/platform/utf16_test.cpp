// UTF-8 <-> UTF-16 through the system against the C++ library's own conversion
// (std::filesystem's, in fs_path.h) for well-formed text, and malformed input as
// Windows converts it (Windows builds only).
#ifdef _WIN32

#include "server/platform/utf16.h"

#include <gtest/gtest.h>

#include <string>

#include "server/platform/fs_path.h"

namespace vessor::platform {
namespace {

TEST(Utf16Test, WellFormedTextMatchesTheLibraryBothWays) {
  const char* const texts[] = {
      "COM3",
      // "Касса №1: смена закрыта"
      "\xD0\x9A\xD0\xB0\xD1\x81\xD1\x81\xD0\xB0 \xE2\x84\x96"
      "1: \xD1\x81\xD0\xBC\xD0\xB5\xD0\xBD\xD0\xB0 \xD0\xB7\xD0\xB0\xD0\xBA\xD1\x80\xD1\x8B\xD1\x82"
      "\xD0\xB0",
      "\xD0\x81\xD0\xBB\xD0\xBA\xD0\xB0 \xE2\x82\xBD",  // "Ёлка ₽"
      "a\xF0\x9F\x98\x80z",                             // beyond the BMP: a surrogate pair
  };
  for (const std::string text : texts) {
    const std::wstring wide = Utf8ToUtf16(text);
    EXPECT_EQ(wide, Utf8ToWide(text)) << text;
    EXPECT_EQ(Utf16ToUtf8(wide), text) << text;
    EXPECT_EQ(Utf16ToUtf8(wide), WideToUtf8(wide)) << text;
  }
  const std::string withNul("a\0b", 3);
  EXPECT_EQ(Utf8ToUtf16(withNul), std::wstring(L"a\0b", 3));
  EXPECT_EQ(Utf16ToUtf8(std::wstring(L"a\0b", 3)), withNul);
}

TEST(Utf16Test, EmptyTextStaysEmpty) {
  EXPECT_EQ(Utf8ToUtf16(""), L"");
  EXPECT_EQ(Utf16ToUtf8(L""), "");
}

TEST(Utf16Test, MalformedInputBecomesTheReplacementCharacter) {
  EXPECT_EQ(Utf8ToUtf16("a\xFF"
                        "b"),
            L"a\xFFFD"
            L"b");
  EXPECT_EQ(Utf8ToUtf16("\xD0"), L"\xFFFD");  // a sequence cut short
  EXPECT_EQ(Utf16ToUtf8(std::wstring(L"a") + static_cast<wchar_t>(0xD800) + L"b"),
            "a\xEF\xBF\xBD"
            "b");
}

}  // namespace
}  // namespace vessor::platform

#endif
