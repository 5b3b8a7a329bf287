#include "server/platform/service_progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "server/testing/wait.h"

namespace vessor {
namespace {

// The schedule on a clock of the test's own: a report at each step's start,
// then every 500 ms while the step is within its bound, none past it.
TEST(PendingScheduleTest, ReportsEveryHalfSecondWithinTheStepsBoundOnly) {
  TPendingSchedule s(500);
  EXPECT_FALSE(s.Due(1000).has_value());  // no step yet
  EXPECT_FALSE(s.NextInMs(1000).has_value());
  EXPECT_EQ(s.Begin(1000, 2000), 2000u);
  struct TLook {
    std::uint64_t Now;
    std::optional<std::uint32_t> Hint;
  };
  const std::vector<TLook> looks = {{1000, std::nullopt}, {1499, std::nullopt}, {1500, 2000u},
                                    {1600, std::nullopt}, {2100, 2000u},        {2950, 2000u},
                                    {3000, std::nullopt},  // the bound has passed
                                    {3500, std::nullopt}, {9000, std::nullopt}};
  for (const TLook& l : looks) {
    SCOPED_TRACE(l.Now);
    EXPECT_EQ(s.Due(l.Now), l.Hint);
  }
  EXPECT_FALSE(s.NextInMs(9000).has_value());
  // A new step starts its own bound and cadence.
  EXPECT_EQ(s.Begin(10000, 15000), 15000u);
  EXPECT_EQ(s.NextInMs(10000), 500u);
  EXPECT_EQ(s.NextInMs(10200), 300u);
  EXPECT_FALSE(s.Due(10200).has_value());
  EXPECT_EQ(s.Due(10700), 15000u);
  EXPECT_EQ(s.NextInMs(10700), 500u);
  // A late look (a loaded machine) reports once and goes on from there.
  EXPECT_EQ(s.Due(13000), 15000u);
  EXPECT_FALSE(s.Due(13100).has_value());
  EXPECT_EQ(s.NextInMs(13100), 400u);
  EXPECT_EQ(s.NextInMs(14000), 0u);
}

// The reporter on its own thread: what the service host would send.
class PendingProgressTest : public ::testing::Test {
 protected:
  std::size_t Count(std::uint32_t Hint) {
    std::lock_guard<std::mutex> lock(Mutex);
    std::size_t n = 0;
    for (std::uint32_t h : Hints) n += h == Hint ? 1 : 0;
    return n;
  }
  std::vector<std::uint32_t> Taken() {
    std::lock_guard<std::mutex> lock(Mutex);
    return Hints;
  }
  TPendingProgress::TReportFn Recorder() {
    return [this](std::uint32_t Hint) {
      std::lock_guard<std::mutex> lock(Mutex);
      Hints.push_back(Hint);
    };
  }

  std::mutex Mutex;
  std::vector<std::uint32_t> Hints;
};

TEST_F(PendingProgressTest, EachStepReportsAtOnceThenAgainWhileItRunsAndNothingAfterFinish) {
  TPendingProgress progress(Recorder(), 10);
  EXPECT_TRUE(Taken().empty());  // nothing before the first step
  progress.BeginStep(3600000);
  EXPECT_EQ(Taken(), std::vector<std::uint32_t>{3600000u});  // on the caller's thread
  ASSERT_TRUE(WaitUntil([&] { return Count(3600000) >= 4; }, std::chrono::seconds(60)));
  progress.BeginStep(7200000);
  EXPECT_EQ(Taken().back(), 7200000u);
  ASSERT_TRUE(WaitUntil([&] { return Count(7200000) >= 3; }, std::chrono::seconds(60)));
  progress.Finish();
  const std::vector<std::uint32_t> atFinish = Taken();
  // The first step's reports, then only the second's.
  std::size_t i = 0;
  while (i < atFinish.size() && atFinish[i] == 3600000u) ++i;
  for (; i < atFinish.size(); ++i) EXPECT_EQ(atFinish[i], 7200000u) << i;
  progress.BeginStep(1000);  // ignored once finished
  progress.Finish();
  EXPECT_EQ(Taken(), atFinish);
}

TEST_F(PendingProgressTest, AStepPastItsBoundIsReportedNoMore) {
  TPendingProgress progress(Recorder(), 10);
  progress.BeginStep(50);
  // Its bound passes while the reporter runs; reports then stop for good.
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::size_t before = Count(50);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return Count(50) == before;
      },
      std::chrono::seconds(60)));
  const std::size_t settled = Count(50);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(Count(50), settled);
  // A new step is reported again.
  progress.BeginStep(3600000);
  ASSERT_TRUE(WaitUntil([&] { return Count(3600000) >= 2; }, std::chrono::seconds(60)));
}

}  // namespace
}  // namespace vessor
