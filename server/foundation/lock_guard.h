// Lock entry that measures its wait. Every device, connection and registry lock
// is entered through these so that a wait of 100 ms or more leaves a PERF event
// naming the caller; a shorter wait costs two clock reads and builds no text, a
// lock free at once not even those.
// Any thread; nothing here raises except what the lock itself raises.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "server/foundation/logger.h"
#include "server/platform/mutex.h"
#include "server/platform/thread_annotations.h"

namespace vessor {

inline constexpr std::uint64_t kLockWaitPerfThresholdMs = 100;

// Runs Lock() (which blocks until the lock is held) and, when that took at least
// kLockWaitPerfThresholdMs, writes the PERF event Key with Detail() + "wait_ms=" and
// the wait. Detail is called only then. Returns the wait in milliseconds.
template <typename TLockFn, typename TDetailFn>
std::uint64_t MeasureLockWait(const char* Key, TLockFn&& Lock, TDetailFn&& Detail) {
  const std::uint64_t start = GetTickMs();
  std::forward<TLockFn>(Lock)();
  const std::uint64_t waited = ElapsedMs(start);
  if (waited >= kLockWaitPerfThresholdMs)
    LogPerfEvent(Key, std::forward<TDetailFn>(Detail)() + "wait_ms=" + std::to_string(waited));
  return waited;
}

// A scoped TMutex lock entered through MeasureLockWait (a scoped capability to the
// thread-safety analysis). The detail text is built only when the wait is reported:
// Prefix + Context + ", wait_ms=" N, for example
// "kkt_id=7, context=runtime.connect, wait_ms=130".
class SCOPED_CAPABILITY TLockWaitGuard {
 public:
  // Key, DetailPrefix and Context are read only during the constructor.
  TLockWaitGuard(TMutex& Mutex, const char* Key, std::string_view DetailPrefix,
                 std::string_view Context) ACQUIRE(Mutex)
      : Lock(Mutex, std::try_to_lock) {
    // A lock taken at once waited for nothing: no clock is read for it.
    if (Lock.owns_lock()) return;
    Waited = MeasureLockWait(
        Key, [this] { Lock.lock(); },
        [&] {
          std::string detail(DetailPrefix);
          detail.append(Context);
          detail += ", ";
          return detail;
        });
  }
  TLockWaitGuard(const TLockWaitGuard&) = delete;
  TLockWaitGuard& operator=(const TLockWaitGuard&) = delete;

  ~TLockWaitGuard() RELEASE() = default;

  // Early release; the destructor then does nothing.
  void Unlock() RELEASE() {
    if (Lock.owns_lock()) Lock.unlock();
  }
  bool OwnsLock() const { return Lock.owns_lock(); }
  std::uint64_t WaitedMs() const { return Waited; }

 private:
  std::unique_lock<TMutex> Lock;
  std::uint64_t Waited = 0;
};

}  // namespace vessor
