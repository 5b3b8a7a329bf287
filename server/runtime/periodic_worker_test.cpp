#include "server/runtime/periodic_worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vessor {
namespace {

constexpr std::int64_t kHourMs = 3600000;
constexpr std::uint32_t kBoundMs = 10000;

// What the worker did, seen from the test thread. Every wait is bounded.
class TProbe {
 public:
  void NoteTick() {
    Note([this] { ++Ticks; });
  }
  void NoteNextWait() {
    Note([this] { ++NextWaits; });
  }
  void NoteFailure(const std::exception* Error) {
    Note([&] { Failures.push_back(Error ? Error->what() : "<other>"); });
  }
  bool WaitForTicks(int Count) {
    return WaitUntil([&] { return Ticks >= Count; });
  }
  bool WaitForNextWaits(int Count) {
    return WaitUntil([&] { return NextWaits >= Count; });
  }
  int TickCount() {
    std::lock_guard<std::mutex> lock(Mutex);
    return Ticks;
  }
  std::vector<std::string> FailureTexts() {
    std::lock_guard<std::mutex> lock(Mutex);
    return Failures;
  }

 private:
  template <typename F>
  void Note(F Change) {
    {
      std::lock_guard<std::mutex> lock(Mutex);
      Change();
    }
    Cond.notify_all();
  }
  template <typename F>
  bool WaitUntil(F Done) {
    std::unique_lock<std::mutex> lock(Mutex);
    return Cond.wait_for(lock, std::chrono::milliseconds(kBoundMs), Done);
  }

  std::mutex Mutex;
  std::condition_variable Cond;
  int Ticks = 0;
  int NextWaits = 0;
  std::vector<std::string> Failures;
};

// Runs Call on another thread and tells whether it returned within the bound,
// so that a worker that does not end fails the test instead of hanging it.
template <typename F>
bool ReturnsInTime(F Call) {
  auto done = std::async(std::launch::async, Call);
  return done.wait_for(std::chrono::milliseconds(kBoundMs)) == std::future_status::ready;
}

TPeriodicWorker MakeWorker(TProbe& Probe, std::int64_t WaitMs, TPeriodicWorker::TOptions Options,
                           TPeriodicWorker::TTick Tick = {}) {
  if (!Tick) Tick = [&Probe] { Probe.NoteTick(); };
  return TPeriodicWorker(
      std::move(Tick),
      [&Probe, WaitMs] {
        Probe.NoteNextWait();
        return WaitMs;
      },
      [&Probe](const std::exception* Error) { Probe.NoteFailure(Error); }, Options);
}

TEST(PeriodicWorker, StopEndsAWaitAtOnceAndNoTickFollows) {
  TProbe probe;
  TPeriodicWorker worker = MakeWorker(probe, kHourMs, {});
  worker.Start();
  ASSERT_TRUE(probe.WaitForNextWaits(1));  // the first tick is over, the hour's wait begins
  EXPECT_TRUE(ReturnsInTime([&] {
    worker.Terminate();
    worker.WaitFor();
  }));
  EXPECT_EQ(probe.TickCount(), 1);
}

TEST(PeriodicWorker, DestructorDuringAWaitReturns) {
  TProbe probe;
  std::unique_ptr<TPeriodicWorker> worker(new TPeriodicWorker(MakeWorker(probe, kHourMs, {})));
  worker->Start();
  ASSERT_TRUE(probe.WaitForNextWaits(1));
  EXPECT_TRUE(ReturnsInTime([&] { worker.reset(); }));
}

TEST(PeriodicWorker, WakeEndsTheWaitBeforeItsDeadline) {
  TProbe probe;
  TPeriodicWorker worker = MakeWorker(probe, kHourMs, {});
  worker.Start();
  ASSERT_TRUE(probe.WaitForNextWaits(1));
  worker.Wake();
  EXPECT_TRUE(probe.WaitForTicks(2));
  worker.Wake();
  EXPECT_TRUE(probe.WaitForTicks(3));
}

TEST(PeriodicWorker, WakeDuringATickEndsTheNextWait) {
  TProbe probe;
  std::promise<void> inTick;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  bool first = true;
  TPeriodicWorker worker = MakeWorker(probe, kHourMs, {}, [&] {
    if (first) {
      first = false;
      inTick.set_value();
      released.wait_for(std::chrono::milliseconds(kBoundMs));
    }
    probe.NoteTick();
  });
  worker.Start();
  ASSERT_EQ(inTick.get_future().wait_for(std::chrono::milliseconds(kBoundMs)),
            std::future_status::ready);
  worker.Wake();  // latched: the wait after this tick ends at once
  release.set_value();
  EXPECT_TRUE(probe.WaitForTicks(2));
}

// A failing tick is reported with its exception (nullptr for a non-standard one)
// and the loop goes on.
TEST(PeriodicWorker, FailingTicksAreReportedAndTheLoopGoesOn) {
  TProbe probe;
  int calls = 0;
  TPeriodicWorker worker = MakeWorker(probe, kHourMs, {}, [&] {
    ++calls;
    probe.NoteTick();
    if (calls == 1) throw std::runtime_error("device gone");
    if (calls == 2) throw 42;
  });
  worker.Start();
  ASSERT_TRUE(probe.WaitForNextWaits(1));
  worker.Wake();
  ASSERT_TRUE(probe.WaitForNextWaits(2));
  worker.Wake();
  ASSERT_TRUE(probe.WaitForTicks(3));
  ASSERT_TRUE(probe.WaitForNextWaits(3));
  EXPECT_EQ(probe.FailureTexts(), (std::vector<std::string>{"device gone", "<other>"}));
}

TEST(PeriodicWorker, FailingNextWaitIsReportedAndEndsTheWorker) {
  TProbe probe;
  TPeriodicWorker worker([&] { probe.NoteTick(); },
                         []() -> std::int64_t { throw std::logic_error("no interval"); },
                         [&](const std::exception* Error) { probe.NoteFailure(Error); }, {});
  worker.Start();
  ASSERT_TRUE(probe.WaitForTicks(1));
  EXPECT_TRUE(ReturnsInTime([&] { worker.WaitFor(); }));
  EXPECT_EQ(probe.TickCount(), 1);
  EXPECT_EQ(probe.FailureTexts(), (std::vector<std::string>{"no interval"}));
}

// On a fake clock the wait lasts until the clock has moved by the interval,
// counted from before NextWaitMs was asked; the worker reads it every slice.
TEST(PeriodicWorker, FakeClockDrivesTheWait) {
  TProbe probe;
  TFakeClock clock;
  TPeriodicWorker worker = MakeWorker(probe, 1000, {.Clock = &clock, .SliceMs = 5});
  worker.Start();
  ASSERT_TRUE(probe.WaitForNextWaits(1));
  clock.Advance(999);
  // Several slices: a worker that did not honour the clock would tick here.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(probe.TickCount(), 1);
  clock.Advance(1);
  EXPECT_TRUE(probe.WaitForTicks(2));
}

TEST(PeriodicWorker, WithoutTickAtStartTheFirstTickFollowsTheFirstWait) {
  TProbe probe;
  TFakeClock clock;
  TPeriodicWorker worker =
      MakeWorker(probe, 1000, {.TickAtStart = false, .Clock = &clock, .SliceMs = 5});
  worker.Start();
  ASSERT_TRUE(probe.WaitForNextWaits(1));
  EXPECT_EQ(probe.TickCount(), 0);
  clock.Advance(1000);
  EXPECT_TRUE(probe.WaitForTicks(1));
  EXPECT_TRUE(probe.WaitForNextWaits(2));
}

TEST(PeriodicWorker, StopBeforeStartOrWithoutStartIsHarmless) {
  TProbe probe;
  TPeriodicWorker never = MakeWorker(probe, kHourMs, {});
  never.Terminate();
  never.WaitFor();
  EXPECT_EQ(probe.TickCount(), 0);
}

}  // namespace
}  // namespace vessor
