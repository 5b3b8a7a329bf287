// A std::mutex the thread-safety analysis knows (see thread_annotations.h), and its
// scoped lock. Not re-entrant. Any thread; lock() blocks, nothing here raises except
// what std::mutex raises.
//
// Waiting: a TMutex is a BasicLockable, so std::condition_variable_any waits on the
// mutex itself while a TMutexLock (or TLockWaitGuard) holds it:
//   TMutexLock lock(Mu);
//   Changed.wait(Mu, [&] { Mu.AssertHeld(); return Done; });
// The predicate is a function of its own to the analysis; AssertHeld says that it
// runs with the lock held (wait calls it only then).
#pragma once

#include <mutex>

#include "server/platform/thread_annotations.h"

namespace vessor {

class CAPABILITY("mutex") TMutex {
 public:
  TMutex() = default;
  TMutex(const TMutex&) = delete;
  TMutex& operator=(const TMutex&) = delete;

  void lock() ACQUIRE() { Native.lock(); }
  void unlock() RELEASE() { Native.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return Native.try_lock(); }
  // Tells the analysis that the calling thread holds this lock; checks nothing.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  std::mutex Native;
};

// Holds a TMutex from construction to destruction, like std::lock_guard; Unlock and
// Lock let go of it and take it again in between (as std::unique_lock's).
class SCOPED_CAPABILITY TMutexLock {
 public:
  explicit TMutexLock(TMutex& Mutex) ACQUIRE(Mutex) : Mutex(Mutex) { Mutex.lock(); }
  ~TMutexLock() RELEASE() {
    if (Owns) Mutex.unlock();
  }
  TMutexLock(const TMutexLock&) = delete;
  TMutexLock& operator=(const TMutexLock&) = delete;

  void Unlock() RELEASE() {
    Mutex.unlock();
    Owns = false;
  }
  void Lock() ACQUIRE() {
    Mutex.lock();
    Owns = true;
  }

 private:
  TMutex& Mutex;
  bool Owns = true;
};

}  // namespace vessor
