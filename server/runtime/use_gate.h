// The counted uses of one shared object (a registered runtime, a direct
// connection) and the gate that closes it to new ones. A use is taken while the
// gate is open and given back once; the owner closes the gate and then waits
// until every use taken has been given back before it frees the object. The gate
// writes no log lines: its owner names the object in its own.
//
// Threads: every member may be called from any thread.
// Blocking: WaitUntilUnused blocks, with no time limit, until no use is held; the
// last release wakes it (no polling). WaitUntilUnusedWhile ends sooner when its
// caller says so. Everything else holds the gate's own lock
// for a few instructions. The lock is taken alone: nothing else is locked under
// it and no callback runs while it is held.
// Failures: nothing here raises but what std::mutex raises. A release without a
// use changes nothing and returns false.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <string>

#include "server/platform/mutex.h"
#include "server/platform/thread_annotations.h"

namespace vessor {

class TUseGate {
 public:
  // Runs while WaitUntilUnused waits, without the gate's lock: the uses still held
  // and the milliseconds waited so far.
  using TLongWait = std::function<void(std::int32_t Uses, std::uint64_t WaitedMs)>;

  TUseGate() = default;
  TUseGate(const TUseGate&) = delete;
  TUseGate& operator=(const TUseGate&) = delete;

  // One more use while the gate is open. Once closed: false, and the reason given
  // to Close is copied to ClosedReason when one is passed.
  bool TryAcquire(std::string* ClosedReason = nullptr) EXCLUDES(Lock);
  // Gives one use back; false when none was held.
  bool Release() EXCLUDES(Lock);
  // No use is taken from now on; the uses held stay until they are given back.
  void Close(const std::string& Reason) EXCLUDES(Lock);
  std::int32_t ActiveUses() EXCLUDES(Lock);
  // Returns once no use is held. While it waits, OnLongWait (may be empty) runs
  // after each WarnEveryMs of waiting.
  void WaitUntilUnused(std::uint64_t WarnEveryMs, const TLongWait& OnLongWait) EXCLUDES(Lock);
  // As WaitUntilUnused, but KeepWaiting (not empty) may end the wait by returning
  // false: then uses may still be held, and the result is false. True once no use
  // is held.
  using TKeepWaiting = std::function<bool(std::int32_t Uses, std::uint64_t WaitedMs)>;
  bool WaitUntilUnusedWhile(std::uint64_t WarnEveryMs, const TKeepWaiting& KeepWaiting)
      EXCLUDES(Lock);

 private:
  TMutex Lock;
  std::condition_variable_any Released;
  std::int32_t Uses GUARDED_BY(Lock) = 0;
  bool Closed GUARDED_BY(Lock) = false;
  std::string CloseReason GUARDED_BY(Lock);
};

}  // namespace vessor
