#include "server/platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "server/platform/clock.h"

namespace vessor::platform {
namespace {

TEST(ThreadTest, RunsBodyWithLargeStackAndStopsOnRequest) {
  std::promise<std::uint64_t> tid;
  std::atomic<bool> sawStop{false};
  TThread thread;
  thread.Start([&](std::stop_token stop) {
    // A 2 MiB local array would overflow a default-sized stack on some platforms.
    volatile char big[2 * 1024 * 1024];
    big[0] = 1;
    big[sizeof(big) - 1] = big[0];
    tid.set_value(CurrentThreadId());
    while (!stop.stop_requested()) SleepMs(1);
    sawStop = true;
  });
  auto f = tid.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_NE(f.get(), CurrentThreadId());
  thread.RequestStop();
  ASSERT_TRUE(thread.WaitFor(10000));
  thread.Join();
  EXPECT_TRUE(sawStop);
  EXPECT_FALSE(thread.Joinable());
}

TEST(ThreadTest, WakeEventIsLatched) {
  TWakeEvent ev;
  ev.Set();
  EXPECT_TRUE(ev.WaitFor(0));
  EXPECT_FALSE(ev.WaitFor(0));
  TThread setter;
  setter.Start([&](std::stop_token) { ev.Set(); });
  EXPECT_TRUE(ev.WaitFor(10000));
}

TEST(ClockTest, MonotonicNeverGoesBackAndLocalTimeIsSane) {
  auto a = MonotonicMs();
  SleepMs(2);
  EXPECT_GE(MonotonicMs(), a);
  auto t = LocalNow();
  EXPECT_GE(t.Year, 2000);
  EXPECT_GE(t.Month, 1);
  EXPECT_LE(t.Month, 12);
  EXPECT_LE(t.Millisecond, 999);
}

}  // namespace
}  // namespace vessor::platform
