#include "server/text/json_escape.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace vessor {
namespace {

std::string Escaped(const std::string& Text, EJsonEscape Rule) {
  std::string out;
  AppendJsonEscaped(out, Text, Rule);
  return out;
}

// The library's form is pinned to the library itself by the JSON writer's tests;
// here the two rules side by side.
TEST(JsonEscapeTest, TheTwoRules) {
  const struct {
    std::string In, Dump, BuildInfo;
  } cases[] = {
      {"", "", ""},
      {"plain", "plain", "plain"},
      {"\b\t\n\f\r\"\\/", "\\b\\t\\n\\f\\r\\\"\\\\/", "\\b\\t\\n\\f\\r\\\"\\\\/"},
      {std::string("\0\x1F\x7F", 3), "\\u0000\\u001f\x7F", "\\u0000\\u001F\x7F"},
      {"\xD0\x96", "\xD0\x96", "\xD0\x96"},
      {"\xFF", "\xEF\xBF\xBD", "\xFF"},
      {"\xE2\x82", "\xEF\xBF\xBD", "\xE2\x82"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", "\xC0\xAF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Escaped(c.In, EJsonEscape::LibraryDump), c.Dump) << c.Dump;
    EXPECT_EQ(Escaped(c.In, EJsonEscape::BuildInfo), c.BuildInfo) << c.BuildInfo;
  }
}

// The length without the text: the same count for any bytes, in words of
// eight and across them.
TEST(JsonEscapeTest, TheLengthIsTheEscapedTextsLength) {
  std::mt19937 random(7);
  const std::string pieces[] = {"a",    "\"",       "\\",   "\n",       "\x01",
                                "\x7F", "\xD0\x96", "\xFF", "\xE2\x82", "\xF0\x9F\x98\x80",
                                "%25",  "01234567"};
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    const int n = static_cast<int>(random() % 40);
    for (int k = 0; k < n; ++k) text += pieces[random() % std::size(pieces)];
    for (const EJsonEscape rule : {EJsonEscape::LibraryDump, EJsonEscape::BuildInfo})
      EXPECT_EQ(JsonEscapedLength(text, rule), Escaped(text, rule).size()) << text;
  }
}

}  // namespace
}  // namespace vessor
