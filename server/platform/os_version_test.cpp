/*
 * Runs ReadOsVersion on the machine at hand, so it can check only lower bounds and non-empty
 * texts, chosen by IsWindows.
 */
#include "server/platform/os_version.h"

#include <gtest/gtest.h>

namespace vessor::platform {
namespace {

TEST(OsVersion, ReadsTheRunningSystem) {
  TOsVersion v;
  ASSERT_TRUE(ReadOsVersion(v));
  if (v.IsWindows) {
    EXPECT_GE(v.Major, 5u);
    EXPECT_GT(v.Build, 0u);
    EXPECT_GE(v.ProductType, 1u);
  } else {
    EXPECT_FALSE(v.SystemName.empty());
    EXPECT_FALSE(v.Release.empty());
  }
}

}  // namespace
}  // namespace vessor::platform
