/*
 * Checks the mapping from version numbers to Windows names with a table of boundary values, and
 * the system-information JSON against the running machine. The second test can't know the
 * machine's name or version, so it compares the cached JSON with a fresh build and with the values
 * read directly.
 */
#include "server/foundation/system_info.h"

#include <gtest/gtest.h>

#include "server/foundation/json_utils.h"

namespace vessor {
namespace {

TEST(SystemInfo, WindowsNames) {
  struct Case {
    std::uint32_t Major, Build, ProductType;
    std::string Want;
  } cases[] = {
      {10, 22000, 1, "Windows 11"},
      {10, 21999, 1, "Windows 10"},
      {10, 22631, 1, "Windows 11"},
      {6, 22000, 1, "Windows"},
      {6, 9600, 1, "Windows"},
      {10, 26100, 3, "Windows Server 2025"},
      {10, 20348, 3, "Windows Server 2022"},
      {10, 20348, 2, "Windows Server 2022"},
      {10, 17763, 3, "Windows Server 2019"},
      {10, 14393, 3, "Windows Server"},
  };
  // Major 6 with build 22000 stays plain "Windows": a workstation's build counts only from major
  // 10 up.
  for (const auto& c : cases)
    EXPECT_EQ(WindowsVersionName(c.Major, c.Build, c.ProductType), c.Want)
        << c.Major << "/" << c.Build << "/" << c.ProductType;
}

TEST(SystemInfo, JsonMembersAndCache) {
  TJson j = ParseJson(GetSystemInfoJson());
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The comparison covers order as well as names, so the JSON type has to keep members as
  // inserted.
  EXPECT_EQ(keys, (std::vector<std::string>{"os_name", "os_version", "bitness", "architecture",
                                            "target"}));
  EXPECT_EQ(j["bitness"], 64);
  EXPECT_EQ(j["architecture"], "x86_64");
  EXPECT_EQ(j["target"], "windows_x86_64");
  EXPECT_FALSE(j["os_name"].get<std::string>().empty());
  EXPECT_FALSE(j["os_version"].get<std::string>().empty());
  // Equality also rules out the cached fallback text, which has only two members.
  EXPECT_EQ(GetSystemInfoJson(), BuildSystemInfoJson());

  std::string name, version;
  GetWindowsVersionInfo(name, version);
  EXPECT_EQ(j["os_name"], name);
  EXPECT_EQ(j["os_version"], version);
}

}  // namespace
}  // namespace vessor
