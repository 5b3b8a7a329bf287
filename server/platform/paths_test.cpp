/*
 * Runs both functions on the test binary itself and compares the results with each other and with
 * the file system.
 */
#include "server/platform/paths.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "server/platform/fs_path.h"

namespace vessor::platform {
namespace {

TEST(Paths, ExecutableAndItsFolder) {
  std::string exe = ExecutablePath();
  ASSERT_FALSE(exe.empty());
  EXPECT_TRUE(Utf8Path(exe).is_absolute());
  EXPECT_TRUE(std::filesystem::is_regular_file(Utf8Path(exe)));
  // The running binary's file name must contain platform_tests, so renaming it fails here.
  EXPECT_NE(Utf8Path(exe).filename().string().find("platform_tests"), std::string::npos);
  std::string dir = ExecutableDir();
  EXPECT_EQ(Utf8Path(dir), Utf8Path(exe).parent_path());
  EXPECT_TRUE(std::filesystem::is_directory(Utf8Path(dir)));
}

}  // namespace
}  // namespace vessor::platform
