#include "server/platform/thread.h"

#include <chrono>

namespace vessor::platform {

TThread::~TThread() {
  RequestStop();
  Join();
}

void TWakeEvent::Set() {
  // Notified under the lock: a waiter that wakes may destroy the event (a
  // request's done event lives on its submitter's stack) as soon as it returns.
  std::lock_guard<std::mutex> lock(Mutex);
  Flag = true;
  Cond.notify_all();
}

void TWakeEvent::Reset() {
  std::lock_guard<std::mutex> lock(Mutex);
  Flag = false;
}

bool TWakeEvent::WaitFor(std::uint32_t TimeoutMs, bool AutoReset) {
  std::unique_lock<std::mutex> lock(Mutex);
  bool set = Cond.wait_for(lock, std::chrono::milliseconds(TimeoutMs), [this] { return Flag; });
  if (set && AutoReset) Flag = false;
  return set;
}

void TWakeEvent::Wait(bool AutoReset) {
  std::unique_lock<std::mutex> lock(Mutex);
  Cond.wait(lock, [this] { return Flag; });
  if (AutoReset) Flag = false;
}

bool TWakeEvent::IsSet() const {
  std::lock_guard<std::mutex> lock(Mutex);
  return Flag;
}

}  // namespace vessor::platform
