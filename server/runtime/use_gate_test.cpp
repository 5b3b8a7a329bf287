#include "server/runtime/use_gate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "server/testing/wait.h"

namespace vessor {
namespace {

constexpr std::chrono::seconds kBound{10};

TEST(UseGateTest, CountsUsesUntilClosedAndRefusesAReleaseWithoutAUse) {
  TUseGate gate;
  EXPECT_FALSE(gate.Release());
  ASSERT_TRUE(gate.TryAcquire());
  ASSERT_TRUE(gate.TryAcquire());
  EXPECT_EQ(gate.ActiveUses(), 2);

  gate.Close("unregister");
  std::string reason;
  EXPECT_FALSE(gate.TryAcquire(&reason));
  EXPECT_EQ(reason, "unregister");
  EXPECT_FALSE(gate.TryAcquire());
  EXPECT_EQ(gate.ActiveUses(), 2);  // the uses held stay until given back

  EXPECT_TRUE(gate.Release());
  EXPECT_TRUE(gate.Release());
  EXPECT_FALSE(gate.Release());
  EXPECT_EQ(gate.ActiveUses(), 0);
}

// The last release ends the wait; a long wait is reported with the uses still held.
TEST(UseGateTest, WaitEndsWithTheLastReleaseAndReportsALongWait) {
  TUseGate gate;
  ASSERT_TRUE(gate.TryAcquire());
  ASSERT_TRUE(gate.TryAcquire());
  std::promise<void> reported;
  std::int32_t reportedUses = 0;
  bool once = false;
  auto waiter = std::async(std::launch::async, [&] {
    gate.WaitUntilUnused(1, [&](std::int32_t Uses, std::uint64_t) {
      if (once) return;
      once = true;
      reportedUses = Uses;
      reported.set_value();
    });
  });
  auto report = reported.get_future();
  ASSERT_TRUE(IsReady(report, kBound));
  EXPECT_EQ(reportedUses, 2);
  ASSERT_TRUE(gate.Release());
  EXPECT_FALSE(IsReady(waiter, std::chrono::milliseconds(20)));
  ASSERT_TRUE(gate.Release());
  ASSERT_TRUE(IsReady(waiter, kBound));

  // Without a use the wait returns at once, with no report.
  gate.WaitUntilUnused(1000, [](std::int32_t, std::uint64_t) { ADD_FAILURE(); });
}

// The caller's answer ends the wait with the use still held; a release after it
// is still counted.
TEST(UseGateTest, AWaitEndsWhenItsCallerStopsIt) {
  TUseGate gate;
  ASSERT_TRUE(gate.TryAcquire());
  int asked = 0;
  EXPECT_FALSE(gate.WaitUntilUnusedWhile(1, [&](std::int32_t Uses, std::uint64_t) {
    EXPECT_EQ(Uses, 1);
    return ++asked < 3;
  }));
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(gate.ActiveUses(), 1);
  EXPECT_TRUE(gate.Release());
  EXPECT_TRUE(gate.WaitUntilUnusedWhile(1, [](std::int32_t, std::uint64_t) { return false; }));
}

}  // namespace
}  // namespace vessor
