#include "server/platform/environment.h"

#include <gtest/gtest.h>

namespace vessor::platform {
namespace {

TEST(EnvironmentTest, SetReadAndUnsetKeepUtf8) {
  const std::string name = "VESSOR_ENV_TEST_VALUE";
  const std::string value = "C:\\Данные\\ККТ";
  ASSERT_TRUE(SetEnv(name, value));
  EXPECT_EQ(GetEnv(name), value);
  ASSERT_TRUE(UnsetEnv(name));
  EXPECT_EQ(GetEnv(name), "");
  EXPECT_TRUE(UnsetEnv(name));  // removing a missing variable is not a failure
}

}  // namespace
}  // namespace vessor::platform
