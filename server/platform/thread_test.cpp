#include "server/platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>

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

// The per-thread wake of pooled threads: a post is latched, posts before a wait
// count as one, a wait without a post ends by its time limit, and a post from
// another thread ends a sleeping wait.
struct TWakeWordCase {
  const char* Name;
  int PostsBefore;        // posts before the first wait
  bool PostWhileWaiting;  // another thread posts during the first wait
  std::uint32_t WaitMs;   // the first wait's limit
  bool FirstSeesPost;
  bool SecondSeesPost;  // a second wait of 0 ms right after
};

class WakeWordTest : public ::testing::TestWithParam<TWakeWordCase> {};

TEST_P(WakeWordTest, WaitSeesWhatWasPosted) {
  const TWakeWordCase& c = GetParam();
  TWakeWord wake;
  for (int i = 0; i < c.PostsBefore; ++i) wake.Post();
  TThread poster;
  std::atomic<bool> posted{false};
  if (c.PostWhileWaiting)
    poster.Start([&](std::stop_token) {
      SleepMs(20);
      posted = true;
      wake.Post();
    });
  EXPECT_EQ(wake.WaitFor(c.WaitMs), c.FirstSeesPost);
  if (c.PostWhileWaiting) {
    ASSERT_TRUE(poster.WaitFor(10000));
    EXPECT_TRUE(posted.load());
  }
  EXPECT_EQ(wake.WaitFor(0), c.SecondSeesPost);
  // Whatever came before, the word is empty now and takes the next post.
  wake.Post();
  EXPECT_TRUE(wake.WaitFor(10000));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WakeWordTest,
    ::testing::Values(TWakeWordCase{"NothingPostedTimesOutAtOnce", 0, false, 0, false, false},
                      TWakeWordCase{"NothingPostedTimesOut", 0, false, 20, false, false},
                      TWakeWordCase{"PostedBeforeIsLatched", 1, false, 0, true, false},
                      TWakeWordCase{"PostsBeforeCountAsOne", 3, false, 10000, true, false},
                      TWakeWordCase{"PostWhileSleepingWakes", 0, true, 10000, true, false}),
    [](const ::testing::TestParamInfo<TWakeWordCase>& I) { return std::string(I.param.Name); });

// Posts racing waits that time out: none is lost for good, as the pool needs
// (its state under the lock says what holds, a post only makes it look).
TEST(WakeWordRaceTest, PostsRacingShortWaitsAreNeverLost) {
  TWakeWord wake;
  std::atomic<bool> seen{false};
  TThread waiter;
  waiter.Start([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (wake.WaitFor(1)) seen = true;
    }
  });
  for (int i = 0; i < 200; ++i) {
    seen = false;
    wake.Post();
    for (int j = 0; j < 10000 && !seen.load(); ++j) SleepMs(1);
    ASSERT_TRUE(seen.load()) << "post " << i;
  }
  waiter.RequestStop();
  ASSERT_TRUE(waiter.WaitFor(10000));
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
