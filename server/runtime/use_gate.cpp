#include "server/runtime/use_gate.h"

#include <chrono>

#include "server/foundation/logger.h"

namespace vessor {

bool TUseGate::TryAcquire(std::string* ClosedReason) {
  TMutexLock lock(Lock);
  if (Closed) {
    if (ClosedReason != nullptr) *ClosedReason = CloseReason;
    return false;
  }
  ++Uses;
  return true;
}

bool TUseGate::Release() {
  TMutexLock lock(Lock);
  if (Uses <= 0) return false;
  --Uses;
  // Under the lock: the waiter may free the gate's owner as soon as it sees the count drop.
  Released.notify_all();
  return true;
}

void TUseGate::Close(const std::string& Reason) {
  TMutexLock lock(Lock);
  Closed = true;
  CloseReason = Reason;
}

std::int32_t TUseGate::ActiveUses() {
  TMutexLock lock(Lock);
  return Uses;
}

void TUseGate::WaitUntilUnused(std::uint64_t WarnEveryMs, const TLongWait& OnLongWait) {
  WaitUntilUnusedWhile(WarnEveryMs, [&](std::int32_t Uses, std::uint64_t WaitedMs) {
    if (OnLongWait) OnLongWait(Uses, WaitedMs);
    return true;
  });
}

bool TUseGate::WaitUntilUnusedWhile(std::uint64_t WarnEveryMs, const TKeepWaiting& KeepWaiting) {
  const std::uint64_t start = GetTickMs();
  std::uint64_t lastWarning = start;
  TMutexLock lock(Lock);
  while (Uses > 0) {
    const std::uint64_t now = GetTickMs();
    const std::uint64_t sinceWarning = now - lastWarning;
    if (sinceWarning >= WarnEveryMs) {
      const std::int32_t uses = Uses;
      lock.Unlock();
      const bool keepWaiting = KeepWaiting(uses, now - start);
      lastWarning = now;
      lock.Lock();
      if (!keepWaiting) return Uses == 0;
      continue;
    }
    // Woken by the release of a use; the time-out only paces the warnings.
    Released.wait_for(Lock, std::chrono::milliseconds(WarnEveryMs - sinceWarning));
  }
  return true;
}

}  // namespace vessor
