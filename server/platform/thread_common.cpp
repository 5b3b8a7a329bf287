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
  TMutexLock lock(Mutex);
  Flag = true;
  Cond.notify_all();
}

void TWakeEvent::Reset() {
  TMutexLock lock(Mutex);
  Flag = false;
}

bool TWakeEvent::WaitFor(std::uint32_t TimeoutMs, bool AutoReset) {
  TMutexLock lock(Mutex);
  bool set = Cond.wait_for(Mutex, std::chrono::milliseconds(TimeoutMs), [this] {
    Mutex.AssertHeld();
    return Flag;
  });
  if (set && AutoReset) Flag = false;
  return set;
}

void TWakeEvent::Wait(bool AutoReset) {
  TMutexLock lock(Mutex);
  Cond.wait(Mutex, [this] {
    Mutex.AssertHeld();
    return Flag;
  });
  if (AutoReset) Flag = false;
}

bool TWakeEvent::IsSet() const {
  TMutexLock lock(Mutex);
  return Flag;
}

}  // namespace vessor::platform
