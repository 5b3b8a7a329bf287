/*
 * Pins the output of the build info functions: the text form byte for byte, the JSON form by
 * member order and values, the escaping by a table of inputs. The expected version and date are
 * literals, so they must change together with the build's values.
 */
#include "server/foundation/build_info.h"

#include <gtest/gtest.h>

#include "server/foundation/json_utils.h"

namespace vessor {
namespace {

TEST(BuildInfo, TextLines) {
  EXPECT_EQ(GetBuildInfoText(),
            "vessor 15.21.1.1295\r\ntarget=windows_x86_64\r\nplatform=windows\r\narch=x86_64\r\n"
            "mode=release\r\nbuild_date_utc=2026-08-14T06:13:12Z");
}

TEST(BuildInfo, JsonMembersInOrder) {
  const std::string text = GetBuildInfoJson();
  // No value holds a space, so one found here would come from formatting between members.
  EXPECT_EQ(text.find(' '), std::string::npos);
  TJson j = ParseJson(text);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The expected order is not alphabetical, so a JSON type that sorts its keys would fail here.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "version", "version_major", "version_minor",
                                            "version_patch", "version_build", "target", "platform",
                                            "arch", "mode", "build_date_utc"}));
  EXPECT_TRUE(j["version_build"].is_number_integer());
  EXPECT_EQ(j["version_build"], 1295);
  EXPECT_EQ(j["version_major"], 15);
  EXPECT_EQ(j["version_minor"], 21);
  EXPECT_EQ(j["version_patch"], 1);
  EXPECT_EQ(j["name"], "vessor");
  EXPECT_EQ(j["version"], "15.21.1.1295");
  EXPECT_EQ(j["build_date_utc"], "2026-08-14T06:13:12Z");
}

TEST(BuildInfo, JsonEscapeString) {
  struct Case {
    std::string In, Want;
  } cases[] = {
      {std::string(1, '\x01'), "\\u0001"},
      {std::string(1, '\x1F'), "\\u001F"},
      {std::string(1, '\0'), "\\u0000"},
      {"\t", "\\t"},
      {"\b\n\f\r", "\\b\\n\\f\\r"},
      {"a\"b\\c", "a\\\"b\\\\c"},
      {"/", "/"},
      {"\x7F\xD0\x96\xFF", "\x7F\xD0\x96\xFF"},
      {"", ""},
  };
  // Want is printed on failure to show which row broke.
  for (const auto& c : cases) EXPECT_EQ(JsonEscapeString(c.In), c.Want) << c.Want;
}

}  // namespace
}  // namespace vessor
