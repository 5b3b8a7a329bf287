// Bounded waits for tests: a condition that never comes true or a future that
// never gets its value fails the check once the time limit has passed instead
// of hanging the run. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

namespace vessor {

// Asks Condition every Period until it holds or Limit has passed, then once more,
// so that a condition met during the last pause still counts. Bounded by time,
// not by a count of looks: on a loaded machine each look may take longer.
inline bool WaitUntil(const std::function<bool()>& Condition,
                      std::chrono::milliseconds Limit = std::chrono::seconds(10),
                      std::chrono::milliseconds Period = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + Limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Condition()) return true;
    std::this_thread::sleep_for(Period);
  }
  return Condition();
}

// Whether F has its value (or exception) within Limit.
template <typename T>
bool IsReady(std::future<T>& F, std::chrono::milliseconds Limit) {
  return F.wait_for(Limit) == std::future_status::ready;
}

// The value of F, waited for at most Limit. A future that is not ready by then
// fails the test and ends the program: a deadlock would otherwise hang the run
// in the future's own wait (its destructor included).
template <typename T>
T GetWithin(std::future<T>& F, std::chrono::milliseconds Limit) {
  if (!IsReady(F, Limit)) {
    ADD_FAILURE() << "timed out";
    std::abort();
  }
  return F.get();
}

}  // namespace vessor
