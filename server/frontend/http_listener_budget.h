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

// How a request is sized for the budget: Ordinary (a body under
// kHttpSmallRequestBytes and working memory under kHttpOrdinaryWorkingBytes),
// Small (a body under kHttpSmallRequestBytes, more working memory) or Large.
enum class ERequestSize { Ordinary, Small, Large };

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

  // Whether a request that needs Bytes could ever be admitted: alone in flight
  // it may hold the whole budget.
  bool CouldFit(std::uint64_t Bytes) const { return Budget == 0 || Bytes <= Budget; }
  // Bytes, or one address's whole share when that is less.
  std::uint64_t AtMostAShare(std::uint64_t Bytes) const {
    return Budget == 0 ? Bytes : std::min(Bytes, Share);
  }

  // Adds Bytes to what a request (holding Mine already) holds under Address,
  // when one of these allows it:
  // - the request is alone in flight (nothing held but Mine): up to the whole
  //   budget, since the share has no other client to protect;
  // - Ordinary (an ordinary-sized request) and Address holds nothing but Mine:
  //   always, so that a client holding nothing is never shut out; each
  //   address has at most one such request beyond the budget at a time, which
  //   the connection caps bound;
  // - Address stays within its share and the total within the budget, or,
  //   when Small, within the budget and the overdraft.
  bool TryReserve(const std::string& Address, std::uint64_t Bytes, std::uint64_t Mine,
                  ERequestSize Size) EXCLUDES(Mutex) {
    if (Budget == 0 || Bytes == 0) return true;
    TMutexLock lock(Mutex);
    auto it = ByAddress.find(Address);
    const std::uint64_t held = it == ByAddress.end() ? 0 : it->second;
    const bool alone = Total <= Mine;
    const bool ordinary = Size == ERequestSize::Ordinary && held <= Mine;
    if (alone) {
      if (Bytes > Budget || Total > Budget - Bytes) return false;
    } else if (!ordinary) {
      if (Bytes > Share || held > Share - Bytes) return false;
      const std::uint64_t limit = Size != ERequestSize::Large ? Budget + Overdraft : Budget;
      if (Bytes > limit || Total > limit - Bytes) return false;
    }
    Total += Bytes;
    Peak = std::max(Peak, Total);
    if (it == ByAddress.end())
      ByAddress.emplace(Address, Bytes);
    else
      it->second += Bytes;
    return true;
  }
  // Adds Bytes to what a request (holding Mine already) holds under Address for
  // its reply as it is built, when one of these allows it:
  // - the request is alone in flight: up to the whole budget;
  // - Address stays within its share and the total within the budget.
  // Never as an ordinary request: one always admitted because its address held
  // nothing must not build a reply past the budget (its first
  // kHttpReplyOnWorkingBytes ride on its working memory, see TPending::HoldReply).
  bool TryReserveReply(const std::string& Address, std::uint64_t Bytes, std::uint64_t Mine)
      EXCLUDES(Mutex) {
    return TryReserve(Address, Bytes, Mine, ERequestSize::Large);
  }
  // Adds Bytes whatever the rules say: memory that exists already (a reply).
  void Add(const std::string& Address, std::uint64_t Bytes) EXCLUDES(Mutex) {
    if (Budget == 0 || Bytes == 0) return;
    TMutexLock lock(Mutex);
    Total += Bytes;
    Peak = std::max(Peak, Total);
    ByAddress[Address] += Bytes;
  }
  // True when this ends a burst: what is held has fallen to an eighth of its
  // peak since the last burst ended, and that peak was over ReleaseAbove. The
  // caller then hands free heap memory back to the system.
  bool GiveBack(const std::string& Address, std::uint64_t Bytes,
                std::uint64_t ReleaseAbove = kHttpHeapReleaseBytes) EXCLUDES(Mutex) {
    if (Budget == 0 || Bytes == 0) return false;
    TMutexLock lock(Mutex);
    Total -= std::min(Total, Bytes);
    auto it = ByAddress.find(Address);
    if (it != ByAddress.end()) {
      it->second -= std::min(it->second, Bytes);
      if (it->second == 0) ByAddress.erase(it);
    }
    if (Peak <= ReleaseAbove || Total > Peak / kBurstEndDivisor) return false;
    Peak = Total;
    return true;
  }

 private:
  static constexpr std::uint64_t kBurstEndDivisor = 8;
  const std::uint64_t Budget, Share, Overdraft;
  TMutex Mutex;
  std::uint64_t Total GUARDED_BY(Mutex) = 0;
  std::uint64_t Peak GUARDED_BY(Mutex) = 0;  // the most held since the last burst ended
  std::unordered_map<std::string, std::uint64_t> ByAddress GUARDED_BY(Mutex);
};

}  // namespace vessor::http_detail
