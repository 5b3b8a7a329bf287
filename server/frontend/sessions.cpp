/*
 * Finds or makes the session of a request in a bounded table, and picks which idle session to drop
 * when that table is full. Both ways in, with or without a request in progress, go through
 * Resolve: it normalises the id, sweeps expired sessions under the lock, tells the listener with
 * the lock released, then has ResolveId look up or admit the session. An entry sits in the table,
 * in the expiry order and, unless busy, in two use lists, so changes of use go through Unlink and
 * Link to keep lists and counts in step. A request begun here keeps its session busy until the
 * TSessionRequest ends and calls back.
 */
#include "server/frontend/sessions.h"

#include <stdexcept>
#include <vector>

#include "server/foundation/api_types.h"
#include "server/foundation/date_time.h"
#include "server/foundation/logger.h"
#include "server/platform/random_id.h"

namespace vessor {

// Trimming comes before the braces go, so " {AB-1} " gives "ab-1" but "{ ab }" keeps its inner
// spaces.
std::string NormalizeSessionId(const std::string& Text) {
  std::string out;
  for (char c : TrimText(Text))
    if (c != '{' && c != '}') out.push_back(c);
  return AsciiLower(out);
}

std::string NewSessionId() {
  return NormalizeSessionId(platform::NewRandomGuid());
}

std::int64_t DateTimeToMs(TDateTime Value) {
  return DateTimeToMilliseconds(Value);
}

TSessionManager::TSessionManager(std::int64_t TimeoutMs, IClock& Clock, TSessionLimits Limits)
    : Clock(Clock), TimeoutMs(TimeoutMs), Limits(Limits) {}

std::int64_t TSessionManager::NowMs() {
  return DateTimeToMs(Clock.Now());
}

// Ownership of the request moves with Manager: clearing it in Other leaves one object to end the
// request, so the count drops once.
TSessionRequest::TSessionRequest(TSessionRequest&& Other) noexcept
    : Manager(Other.Manager), FInfo(std::move(Other.FInfo)) {
  Other.Manager = nullptr;
}

TSessionRequest& TSessionRequest::operator=(TSessionRequest&& Other) noexcept {
  if (this != &Other) {
    // The request held so far ends first, or its session would stay busy for good. The self-move
    // test keeps this from ending the very request being kept.
    End();
    Manager = Other.Manager;
    FInfo = std::move(Other.FInfo);
    Other.Manager = nullptr;
  }
  return *this;
}

void TSessionRequest::End() noexcept {
  if (Manager == nullptr) return;
  Manager->EndRequest(FInfo.SessionId);
  Manager = nullptr;
}

TSessionInfo TSessionManager::ResolveSession(const std::string& HeaderValue,
                                             const std::string& ClientAddress) {
  ESessionRefusal refused = ESessionRefusal::None;
  TSessionInfo info = ResolveSession(HeaderValue, ClientAddress, refused);
  if (refused == ESessionRefusal::IdTooLong) throw std::runtime_error("Session id is too long");
  if (refused != ESessionRefusal::None) throw std::runtime_error("Too many client sessions");
  return info;
}

TSessionInfo TSessionManager::ResolveSession(const std::string& HeaderValue,
                                             const std::string& ClientAddress,
                                             ESessionRefusal& Refused) {
  return Resolve(HeaderValue, ClientAddress, Refused, false);
}

TSessionRequest TSessionManager::BeginRequest(const std::string& HeaderValue,
                                              const std::string& ClientAddress,
                                              ESessionRefusal& Refused) {
  TSessionRequest request;
  request.FInfo = Resolve(HeaderValue, ClientAddress, Refused, true);
  // A refused request keeps a null Manager, so its destructor has nothing to end.
  if (Refused == ESessionRefusal::None) request.Manager = this;
  return request;
}

TSessionInfo TSessionManager::Resolve(const std::string& HeaderValue,
                                      const std::string& ClientAddress, ESessionRefusal& Refused,
                                      bool WithRequest) {
  Refused = ESessionRefusal::None;
  std::string id = NormalizeSessionId(HeaderValue);
  // Refused before the table is looked at: a long id costs nothing kept.
  if (id.size() > Limits.MaxIdChars) {
    Refused = ESessionRefusal::IdTooLong;
    return {};
  }
  std::vector<std::string> ended;
  {
    // The sweep has its own lock scope so that the listener can run between it and the resolve.
    // Sweeping first also frees places before a new session is checked against the limits.
    TMutexLock guard(Lock);
    ended = MaybeCleanup();
  }
  TellEnded(ended);
  ended.clear();
  TSessionInfo info = ResolveId(std::move(id), ClientAddress, Refused, WithRequest, ended);
  // The forgotten sessions' attachments go before this request runs.
  TellEnded(ended);
  return info;
}

void TSessionManager::TellEnded(const std::vector<std::string>& Ended) {
  if (Ended.empty()) return;
  TExpiredSessionsListener listener;
  {
    // The listener is copied under the lock and called on the copy, so it runs unlocked even if it
    // is replaced meanwhile.
    TMutexLock guard(Lock);
    listener = ExpiredListener;
  }
  if (!listener) return;
  try {
    listener(Ended);
  } catch (const std::exception& e) {
    LogError(std::string("Session expiry listener failed: ") + e.what());
  }
}

TSessionInfo TSessionManager::ResolveId(std::string Id, const std::string& ClientAddress,
                                        ESessionRefusal& Refused, bool WithRequest,
                                        std::vector<std::string>& Detach) {
  TMutexLock guard(Lock);
  // "server:<task>" is what server tasks hold device locks under.
  if (Id.empty() || Id.rfind(kServerSessionPrefix, 0) == 0) Id = NewSessionId();
  TDateTime now = Clock.Now();
  const std::int64_t nowMs = DateTimeToMs(now);
  // The comparison is strict: with a time-out of 60000 at 100000 the threshold is 40000, so a
  // session last seen at 40000 lives and one at 39999 has expired.
  const std::int64_t threshold = nowMs - TimeoutMs;

  auto it = SessionTable.find(Id);
  // Idle for more than the time-out: a new session under the old Id, counted
  // for the address making it now.
  if (it != SessionTable.end() && it->second.Use != EUse::Busy &&
      DateTimeToMs(it->second.Info.LastSeen) < threshold) {
    Erase(it);
    it = SessionTable.end();
  }
  TSessionEntry* entry = nullptr;
  if (it == SessionTable.end()) {
    entry = Admit(Id, ClientAddress, now, Refused, Detach);
    if (entry == nullptr) return {};
  } else {
    entry = &it->second;
    // An expired entry that gets here is Busy, since the others were erased above. Its info starts
    // afresh, but its request count must stay for the requests still to end.
    if (DateTimeToMs(entry->Info.LastSeen) < threshold) {
      // Still in a request: the entry stays in its share.
      entry->Info = TSessionInfo();
      entry->Info.SessionId = Id;
      entry->Info.CreatedAt = now;
    }
  }
  // The node moves to its new place without being freed and made again.
  auto node = ExpiryOrder.extract(entry->Expiry);
  node.key() = nowMs;
  // The end is just a hint: if the clock went back or a probe took long, the multimap still puts
  // the node in key order. The key has to match LastSeen, set below, for the sweep to be right.
  entry->Expiry = ExpiryOrder.insert(ExpiryOrder.end(), std::move(node));
  ++entry->Generation;
  if (WithRequest) {
    ++entry->Requests;
    // Taken before the lock goes, so no other thread can find the session idle and drop it before
    // its request runs.
    SetUse(*entry, EUse::Busy);
  } else if (entry->Use != EUse::Busy) {
    SetUse(*entry, EUse::Idle);  // the newest of the idle ones
  }
  TSessionInfo& info = entry->Info;
  info.ClientIp = ClientAddress;
  info.LastSeen = now;
  return info;
}

TSessionManager::TSessionEntry* TSessionManager::Admit(const std::string& Id,
                                                       const std::string& Address, TDateTime Now,
                                                       ESessionRefusal& Refused,
                                                       std::vector<std::string>& Detach) {
  // Each pass checks the table and the limits anew, because a probe lets the lock go and other
  // threads may add or remove sessions. With a share of 2 held by idle A and B, A is probed first:
  // if it owns nothing it is erased and the next pass admits; if it owns, it leaves the idle list
  // and B is asked.
  for (;;) {
    // Made meanwhile by another request while the lock was let go for a probe.
    auto made = SessionTable.find(Id);
    if (made != SessionTable.end()) return &made->second;
    auto share = PerAddress.find(Address);
    const bool addressFull =
        share != PerAddress.end() && share->second.Sessions >= Limits.MaxPerAddress;
    if (!addressFull && All.Sessions < Limits.MaxTotal) break;
    // Room comes from the address's own sessions when its share is full.
    TShare& scope = addressFull ? share->second : All;
    TSessionEntry* oldest = scope.Idle.Oldest;
    if (oldest == nullptr) {
      // All counted: those found owning are asked again, at most once per
      // interval, since what they owned may have gone without a request.
      if (scope.Owning.Oldest != nullptr && (scope.NextRecheck <= 0 || Now >= scope.NextRecheck)) {
        // Now is fixed for the whole call, so setting this ahead of it makes a second arrival here
        // end in refusal instead of looping. Moving from the oldest end to the newest end keeps
        // the sessions' relative order.
        scope.NextRecheck = IncMilliseconds(Now, CleanupIntervalMs);
        while (TSessionEntry* owning = scope.Owning.Oldest) SetUse(*owning, EUse::Idle);
        continue;
      }
      Refused = ESessionRefusal::TooManySessions;
      return nullptr;
    }
    // Id and generation are copied because the entry, and the share with it, may be gone once the
    // lock is released. No pointer taken before the probe is used after it.
    const std::string candidate = oldest->Info.SessionId;
    const std::uint64_t generation = oldest->Generation;
    // The shared pointer keeps this probe alive while it runs unlocked, even if another is set.
    std::shared_ptr<const TOwnershipProbe> probe = OwnershipProbe;
    ESessionHold hold = ESessionHold::Nothing;
    if (probe) {
      // The owners' locks are never taken under the table's.
      Lock.unlock();
      hold = Probe(*probe, candidate);
      Lock.lock();
    }
    auto it = SessionTable.find(candidate);
    // Used meanwhile: the answer was about what it owned before.
    if (it == SessionTable.end() || it->second.Generation != generation ||
        it->second.Use != EUse::Idle)
      continue;
    if (hold == ESessionHold::Owns) {
      SetUse(it->second, EUse::Owning);
      continue;
    }
    Erase(it);
    if (hold == ESessionHold::Attachments) Detach.push_back(candidate);
  }
  auto it = SessionTable.emplace(Id, TSessionEntry()).first;
  TSessionEntry& entry = it->second;
  entry.Info.SessionId = Id;
  entry.Info.CreatedAt = Now;
  // The expiry order points at the table's own key. Rehashing an unordered_map doesn't move its
  // elements, so this pointer, the list links and the Share pointer hold until the element is
  // erased.
  entry.Expiry = ExpiryOrder.emplace_hint(ExpiryOrder.end(), DateTimeToMs(Now), &it->first);
  entry.Owner = Address;
  entry.Share = &PerAddress[Address];
  ++entry.Share->Sessions;
  ++All.Sessions;
  Link(entry, EUse::Idle);
  return &entry;
}

// Catches everything because Admit calls it with the lock released: an exception would skip taking
// the lock again, and the guard in ResolveId would then release a lock it doesn't hold.
ESessionHold TSessionManager::Probe(const TOwnershipProbe& Owns, const std::string& SessionId) {
  try {
    return Owns(SessionId);
  } catch (const std::exception& e) {
    LogError(std::string("Session ownership probe failed: ") + e.what());
  } catch (...) {
    LogError("Session ownership probe failed");
  }
  return ESessionHold::Owns;  // kept: forgetting what a session might own is the worse mistake
}

void TSessionManager::EndRequest(const std::string& SessionId) noexcept {
  TMutexLock guard(Lock);
  auto it = SessionTable.find(SessionId);
  if (it == SessionTable.end() || it->second.Requests == 0) return;
  // With two requests in progress the first end leaves the session Busy and the second makes it
  // the newest idle one. LastSeen isn't touched, so the time-out runs from the latest resolve, not
  // from the end of a request.
  if (--it->second.Requests == 0) SetUse(it->second, EUse::Idle);
}

std::size_t TSessionManager::SessionCount() const {
  TMutexLock guard(Lock);
  return SessionTable.size();
}

std::size_t TSessionManager::OwningSessionCount() const {
  TMutexLock guard(Lock);
  return All.Counted;
}

void TSessionManager::SetExpiredSessionsListener(TExpiredSessionsListener Listener) {
  TMutexLock guard(Lock);
  ExpiredListener = std::move(Listener);
}

void TSessionManager::SetOwnershipProbe(TOwnershipProbe Probe) {
  TMutexLock guard(Lock);
  // An empty function is stored as null, which Admit takes as no probe and so as nothing held.
  OwnershipProbe = Probe ? std::make_shared<const TOwnershipProbe>(std::move(Probe)) : nullptr;
}

std::vector<std::string> TSessionManager::MaybeCleanup() {
  TDateTime now = Clock.Now();
  // NextCleanup starts at 0, so the first call sweeps; later ones wait until the interval has
  // passed.
  if (NextCleanup > 0 && NextCleanup > now) return {};
  NextCleanup = IncMilliseconds(now, CleanupIntervalMs);
  return RemoveExpiredSessions();
}

std::vector<std::string> TSessionManager::RemoveExpiredSessions() {
  std::int64_t threshold = NowMs() - TimeoutMs;
  std::vector<std::string> expired;
  // Ids are gathered first and erased afterwards, since Erase removes the very node this iterator
  // stands on. The keys ascend, so the walk stops at the first one not expired.
  for (auto it = ExpiryOrder.begin(); it != ExpiryOrder.end() && it->first < threshold; ++it)
    if (SessionTable.at(*it->second).Use != EUse::Busy) expired.push_back(*it->second);
  for (const auto& id : expired) Erase(SessionTable.find(id));
  return expired;
}

// Not to be asked for Busy, which has no list and would come out as Idle; Unlink and Link test for
// it first.
TSessionManager::TList& TSessionManager::ListOf(TShare& Share, EUse Use) {
  return Use == EUse::Owning ? Share.Owning : Share.Idle;
}

// Entry.Use must still be the old value here, as it tells which lists and counts the entry is in.
void TSessionManager::Unlink(TSessionEntry& Entry) {
  if (Entry.Use != EUse::Busy) {
    TList* lists[2] = {&ListOf(All, Entry.Use), &ListOf(*Entry.Share, Entry.Use)};
    for (int k = 0; k < 2; ++k) {
      // In a list A, B, C, removing B joins A and C. At an end the missing neighbour is replaced
      // by the list's own Oldest or Newest, so removing a sole entry leaves both null.
      TSessionEntry* older = Entry.Older[k];
      TSessionEntry* newer = Entry.Newer[k];
      (older ? older->Newer[k] : lists[k]->Oldest) = newer;
      (newer ? newer->Older[k] : lists[k]->Newest) = older;
      Entry.Older[k] = Entry.Newer[k] = nullptr;
    }
  }
  if (Entry.Use != EUse::Idle) {
    --All.Counted;
    --Entry.Share->Counted;
  }
}

// Expects an entry that is in no list, either new or just unlinked, and appends it at the newest
// end.
void TSessionManager::Link(TSessionEntry& Entry, EUse Use) {
  Entry.Use = Use;
  if (Use != EUse::Busy) {
    TList* lists[2] = {&ListOf(All, Use), &ListOf(*Entry.Share, Use)};
    for (int k = 0; k < 2; ++k) {
      Entry.Older[k] = lists[k]->Newest;
      Entry.Newer[k] = nullptr;
      (lists[k]->Newest ? lists[k]->Newest->Newer[k] : lists[k]->Oldest) = &Entry;
      lists[k]->Newest = &Entry;
    }
  }
  if (Use != EUse::Idle) {
    ++All.Counted;
    ++Entry.Share->Counted;
  }
}

// Setting the same use again isn't wasted: it moves a listed entry to the newest end, while for
// Busy the counts go down and up again.
void TSessionManager::SetUse(TSessionEntry& Entry, EUse Use) {
  Unlink(Entry);
  Link(Entry, Use);
}

// The order matters: Unlink needs the share, the share goes with its last session, and the table
// element goes last because the expiry order points at its key and Owner lives in it.
void TSessionManager::Erase(std::unordered_map<std::string, TSessionEntry>::iterator It) {
  TSessionEntry& entry = It->second;
  Unlink(entry);
  ExpiryOrder.erase(entry.Expiry);
  --All.Sessions;
  if (--entry.Share->Sessions == 0) PerAddress.erase(entry.Owner);
  SessionTable.erase(It);
}

}  // namespace vessor
