#include "server/frontend/idempotency.h"

#include <algorithm>
#include <chrono>

namespace vessor {

struct TIdempotencyCache::TSlot {
  std::condition_variable Changed;
  bool Running = true;
  bool HasOutcome = false;
  std::string Outcome;
  std::size_t Waiters = 0;
};

namespace {

// Keeps the deadline arithmetic of the wait far from overflow for huge TTLs.
constexpr std::int64_t kMaxInFlightWaitMs = 24LL * 3600 * 1000;

}  // namespace

std::string TrimIdempotencyKey(const std::string& S) {
  std::size_t b = 0, e = S.size();
  while (b < e && static_cast<unsigned char>(S[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(S[e - 1]) <= ' ') --e;
  return S.substr(b, e - b);
}

TIdempotencyCache::TIdempotencyCache(std::int64_t TtlMs, std::int32_t MaxEntries, IClock& Clock,
                                     std::int64_t InFlightWaitMs)
    : TtlMs(TtlMs > 0 ? TtlMs : 30000),
      MaxEntries(MaxEntries < 0 ? 3000 : MaxEntries),
      Clock(Clock),
      InFlightWaitMs(std::min<std::int64_t>(InFlightWaitMs > 0 ? InFlightWaitMs : this->TtlMs,
                                            kMaxInFlightWaitMs)) {}

TIdempotencyCache::~TIdempotencyCache() = default;

bool TIdempotencyCache::TryGet(const std::string& Key, std::string& Text) {
  Text.clear();
  std::string k = TrimIdempotencyKey(Key);
  if (k.empty()) return false;
  TDateTime now = Clock.Now();
  std::lock_guard<std::mutex> guard(Lock);
  MaybeCleanup(now);
  return FindLiveLocked(k, now, Text);
}

void TIdempotencyCache::Store(const std::string& Key, const std::string& Text, std::int64_t TtlMs) {
  std::string k = TrimIdempotencyKey(Key);
  if (k.empty() || MaxEntries == 0) return;
  TIdempotencyEntry entry;
  entry.ResponseText = Text;
  entry.CreatedAt = Clock.Now();
  entry.ExpiresAt = IncMilliseconds(entry.CreatedAt, TtlMs > 0 ? TtlMs : this->TtlMs);
  std::lock_guard<std::mutex> guard(Lock);
  StoreLocked(k, std::move(entry));
}

TIdempotencyCache::EAcquire TIdempotencyCache::Acquire(const std::string& Key, std::string& Text,
                                                       TClaim& Claim) {
  Claim.Release();
  Text.clear();
  std::string k = TrimIdempotencyKey(Key);
  if (k.empty()) return EAcquire::Run;
  if (MaxEntries == 0) return EAcquire::Run;

  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(InFlightWaitMs);
  std::unique_lock<std::mutex> guard(Lock);
  for (;;) {
    TDateTime now = Clock.Now();
    MaybeCleanup(now);
    if (FindLiveLocked(k, now, Text)) return EAcquire::Replay;

    auto it = InFlight.find(k);
    if (it == InFlight.end()) {
      auto slot = std::make_shared<TSlot>();
      InFlight.emplace(k, slot);
      Claim.Cache = this;
      Claim.Key = std::move(k);
      Claim.Slot = std::move(slot);
      return EAcquire::Run;
    }
    std::shared_ptr<TSlot> slot = it->second;
    if (slot->HasOutcome) {
      // The entry may already have gone (count limit); the waiters still get
      // the outcome of the run they waited for.
      Text = slot->Outcome;
      return EAcquire::Replay;
    }
    if (!slot->Running) {
      // The previous holder gave up without an outcome: this request runs.
      slot->Running = true;
      Claim.Cache = this;
      Claim.Key = std::move(k);
      Claim.Slot = std::move(slot);
      return EAcquire::Run;
    }
    ++slot->Waiters;
    ++Waiting;
    bool changed = slot->Changed.wait_until(guard, deadline, [&] { return !slot->Running; });
    --slot->Waiters;
    --Waiting;
    if (!changed) return EAcquire::InProgress;
    if (slot->HasOutcome) {
      Text = slot->Outcome;
      DropSlotIfIdle(k, slot);
      return EAcquire::Replay;
    }
    // Released without an outcome: look again (an entry, a new holder, or the slot is ours).
  }
}

std::size_t TIdempotencyCache::WaitingCount() {
  std::lock_guard<std::mutex> guard(Lock);
  return Waiting;
}

std::size_t TIdempotencyCache::EntryCount() {
  std::lock_guard<std::mutex> guard(Lock);
  return Entries.size();
}

bool TIdempotencyCache::FindLiveLocked(const std::string& K, TDateTime Now, std::string& Text) {
  auto it = Entries.find(K);
  if (it == Entries.end()) return false;
  if (it->second.Entry.ExpiresAt < Now) {
    Entries.erase(it);
    return false;
  }
  Text = it->second.Entry.ResponseText;
  return true;
}

void TIdempotencyCache::StoreLocked(const std::string& K, TIdempotencyEntry Entry) {
  MaybeCleanup(Entry.CreatedAt);
  TStored& stored = Entries[K];
  stored.Entry = std::move(Entry);
  stored.Seq = NextSeq++;
  EnforceLimit();
}

void TIdempotencyCache::MaybeCleanup(TDateTime Now) {
  if (NextSweep > 0 && NextSweep > Now) return;
  NextSweep = IncMilliseconds(Now, SweepIntervalMs);
  PurgeExpired(Now);
}

void TIdempotencyCache::PurgeExpired(TDateTime Now) {
  for (auto it = Entries.begin(); it != Entries.end();) {
    if (it->second.Entry.ExpiresAt < Now)
      it = Entries.erase(it);
    else
      ++it;
  }
}

void TIdempotencyCache::EnforceLimit() {
  if (MaxEntries <= 0) return;
  while (Entries.size() > static_cast<std::size_t>(MaxEntries)) {
    auto oldest = Entries.begin();
    for (auto it = Entries.begin(); it != Entries.end(); ++it) {
      const TStored& a = it->second;
      const TStored& b = oldest->second;
      if (a.Entry.CreatedAt < b.Entry.CreatedAt ||
          (a.Entry.CreatedAt == b.Entry.CreatedAt && a.Seq < b.Seq))
        oldest = it;
    }
    Entries.erase(oldest);
  }
}

void TIdempotencyCache::FinishClaim(const std::string& K, const std::shared_ptr<TSlot>& Slot,
                                    const std::string* Text) {
  TIdempotencyEntry entry;
  if (Text) {
    entry.ResponseText = *Text;
    entry.CreatedAt = Clock.Now();
    entry.ExpiresAt = IncMilliseconds(entry.CreatedAt, TtlMs);
  }
  std::lock_guard<std::mutex> guard(Lock);
  if (Text) {
    StoreLocked(K, std::move(entry));
    if (Slot->Waiters > 0) {
      Slot->HasOutcome = true;
      Slot->Outcome = *Text;
    }
  }
  Slot->Running = false;
  if (Slot->Waiters > 0)
    Slot->Changed.notify_all();
  else
    DropSlotIfIdle(K, Slot);
}

void TIdempotencyCache::DropSlotIfIdle(const std::string& K, const std::shared_ptr<TSlot>& Slot) {
  if (Slot->Running || Slot->Waiters > 0) return;
  auto it = InFlight.find(K);
  if (it != InFlight.end() && it->second == Slot) InFlight.erase(it);
}

TIdempotencyCache::TClaim::TClaim(TClaim&& Other) noexcept
    : Cache(Other.Cache), Key(std::move(Other.Key)), Slot(std::move(Other.Slot)) {
  Other.Cache = nullptr;
}

TIdempotencyCache::TClaim& TIdempotencyCache::TClaim::operator=(TClaim&& Other) noexcept {
  if (this != &Other) {
    Release();
    Cache = Other.Cache;
    Key = std::move(Other.Key);
    Slot = std::move(Other.Slot);
    Other.Cache = nullptr;
  }
  return *this;
}

void TIdempotencyCache::TClaim::Complete(const std::string& Text) {
  if (!Cache) return;
  TIdempotencyCache* cache = Cache;
  Cache = nullptr;
  cache->FinishClaim(Key, Slot, &Text);
  Slot.reset();
}

void TIdempotencyCache::TClaim::Release() {
  if (!Cache) return;
  TIdempotencyCache* cache = Cache;
  Cache = nullptr;
  cache->FinishClaim(Key, Slot, nullptr);
  Slot.reset();
}

}  // namespace vessor
