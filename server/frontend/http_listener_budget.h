// The HTTP listener's budget for data in flight (see http_listener.h): request
// bodies as they come, what their requests cost while they run, and replies,
// all connections together and by client address.
//
// Ownership: the listener owns one, made from its options; each connection
// gives back what it holds (see TPending::Reserved) whoever ends it.
// Threads: any thread; each call takes the budget's one lock for a few
// instructions, alone (nothing else is locked under it, nothing is called).
// Failures: a reservation that does not fit returns false and holds nothing;
// nothing here raises but what allocation raises.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>

#include "server/frontend/http_listener.h"
#include "server/platform/mutex.h"
#include "server/platform/thread_annotations.h"

namespace vessor::http_detail {

inline std::uint64_t SaturatingProduct(std::uint64_t A, std::uint64_t B) {
  if (A != 0 && B > std::numeric_limits<std::uint64_t>::max() / A)
    return std::numeric_limits<std::uint64_t>::max();
  return A * B;
}

class TInFlightBudget {
 public:
  explicit TInFlightBudget(const THttpListenerOptions& O)
      : Budget(O.InFlightBudgetBytes),
        Share(std::min(O.InFlightShareBytes != 0
                           ? O.InFlightShareBytes
                           : O.InFlightBudgetBytes / kHttpInFlightShareDivisor,
                       O.InFlightBudgetBytes)),
        Overdraft(O.InFlightBudgetBytes / kHttpInFlightOverdraftDivisor) {}

  // Whether Bytes more could ever be held by one request from an address.
  bool CouldFit(std::uint64_t Bytes) const { return Budget == 0 || Bytes <= Share; }
  // Bytes, or one address's whole share when that is less.
  std::uint64_t AtMostAShare(std::uint64_t Bytes) const {
    return Budget == 0 ? Bytes : std::min(Bytes, Share);
  }

  // Adds Bytes to Address's holding when its share allows and, unless Small,
  // the total; a small request may pass the total by the overdraft alone.
  bool TryReserve(const std::string& Address, std::uint64_t Bytes, bool Small) EXCLUDES(Mutex) {
    if (Budget == 0 || Bytes == 0) return true;
    TMutexLock lock(Mutex);
    auto it = ByAddress.find(Address);
    const std::uint64_t held = it == ByAddress.end() ? 0 : it->second;
    if (Bytes > Share || held > Share - Bytes) return false;
    const std::uint64_t limit = Small ? Budget + Overdraft : Budget;
    if (Bytes > limit || Total > limit - Bytes) return false;
    Total += Bytes;
    if (it == ByAddress.end())
      ByAddress.emplace(Address, Bytes);
    else
      it->second += Bytes;
    return true;
  }
  // Adds Bytes whatever the rules say: memory that exists already (a reply).
  void Add(const std::string& Address, std::uint64_t Bytes) EXCLUDES(Mutex) {
    if (Budget == 0 || Bytes == 0) return;
    TMutexLock lock(Mutex);
    Total += Bytes;
    ByAddress[Address] += Bytes;
  }
  void GiveBack(const std::string& Address, std::uint64_t Bytes) EXCLUDES(Mutex) {
    if (Budget == 0 || Bytes == 0) return;
    TMutexLock lock(Mutex);
    Total -= std::min(Total, Bytes);
    auto it = ByAddress.find(Address);
    if (it == ByAddress.end()) return;
    it->second -= std::min(it->second, Bytes);
    if (it->second == 0) ByAddress.erase(it);
  }

 private:
  const std::uint64_t Budget, Share, Overdraft;
  TMutex Mutex;
  std::uint64_t Total GUARDED_BY(Mutex) = 0;
  std::unordered_map<std::string, std::uint64_t> ByAddress GUARDED_BY(Mutex);
};

}  // namespace vessor::http_detail
