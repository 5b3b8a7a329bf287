#include "server/foundation/lock_guard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace vessor {
namespace {

using namespace std::chrono_literals;

// Whether another owner could take the lock now (taken and let go at once). A probe
// of the lock's state, which the thread-safety analysis does not follow.
bool LockIsFree(TMutex& Mutex) NO_THREAD_SAFETY_ANALYSIS {
  if (!Mutex.try_lock()) return false;
  Mutex.unlock();
  return true;
}

TEST(LockWaitTest, DetailIsBuiltOnlyForALongWait) {
  struct TCase {
    const char* Name;
    std::chrono::milliseconds Sleep;
    bool Reported;
  };
  const TCase cases[] = {{"no wait", 0ms, false}, {"long wait", 120ms, true}};
  for (const TCase& c : cases) {
    int details = 0;
    const std::uint64_t waited = MeasureLockWait(
        "perf.test.lock.wait", [&] { std::this_thread::sleep_for(c.Sleep); },
        [&] {
          ++details;
          return std::string("context=test, ");
        });
    EXPECT_EQ(details, c.Reported ? 1 : 0) << c.Name;
    EXPECT_EQ(waited >= kLockWaitPerfThresholdMs, c.Reported) << c.Name;
  }
}

TEST(LockWaitTest, GuardHoldsTheLockUntilReleased) {
  TMutex m;
  {
    TLockWaitGuard guard(m, "perf.test.lock.wait", "kkt_id=1, context=", "test");
    EXPECT_TRUE(guard.OwnsLock());
    EXPECT_FALSE(LockIsFree(m));
    guard.Unlock();
    EXPECT_FALSE(guard.OwnsLock());
    EXPECT_TRUE(LockIsFree(m));
  }
  // A waiter gets the lock once the holder lets go.
  std::unique_lock<TMutex> held(m);
  auto waiter = std::async(std::launch::async, [&] {
    TLockWaitGuard guard(m, "perf.test.lock.wait", "", "waiter");
    return guard.OwnsLock();
  });
  EXPECT_NE(waiter.wait_for(20ms), std::future_status::ready);
  held.unlock();
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(waiter.get());
  EXPECT_TRUE(LockIsFree(m));
}

TEST(LockWaitTest, GuardCountsTheWaitOfAHeldLockOnly) {
  TMutex m;
  {
    TLockWaitGuard free(m, "perf.test.lock.wait", "", "free");
    EXPECT_EQ(free.WaitedMs(), 0u);
  }
  // Held well past the report threshold, the waiter's guard counts that wait.
  std::unique_lock<TMutex> held(m);
  std::promise<void> started;
  auto waiter = std::async(std::launch::async, [&] {
    started.set_value();
    TLockWaitGuard guard(m, "perf.test.lock.wait", "", "waiter");
    return guard.WaitedMs();
  });
  started.get_future().wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(kLockWaitPerfThresholdMs + 200));
  held.unlock();
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  EXPECT_GE(waiter.get(), kLockWaitPerfThresholdMs);
}

}  // namespace
}  // namespace vessor
