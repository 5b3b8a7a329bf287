#include "server/frontend/idempotency.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>

#include "server/foundation/text_utils.h"

namespace vessor {

namespace {

// Keeps the deadline arithmetic of the wait far from overflow for huge TTLs.
constexpr std::int64_t kMaxInFlightWaitMs = 24LL * 3600 * 1000;

bool IsTrimmedAway(char C) {
  return static_cast<unsigned char>(C) <= ' ';
}

// Key itself when trimming leaves it as it is (the usual case: no copy), else
// its trimmed copy in Storage.
const std::string& TrimmedKey(const std::string& Key, std::string& Storage) {
  if (Key.empty() || (!IsTrimmedAway(Key.front()) && !IsTrimmedAway(Key.back()))) return Key;
  Storage = TrimIdempotencyKey(Key);
  return Storage;
}

}  // namespace

std::string TrimIdempotencyKey(const std::string& S) {
  return TrimText(S);
}

TIdempotencyCache::TIdempotencyCache(std::int64_t TtlMs, std::int32_t MaxEntries, IClock& Clock,
                                     std::int64_t InFlightWaitMs, std::size_t MaxBytes)
    : MaxBytes(MaxBytes),
      TtlMs(TtlMs > 0 ? TtlMs : 30000),
      MaxEntries(MaxEntries < 0 ? 3000 : MaxEntries),
      Clock(Clock),
      InFlightWaitMs(std::min<std::int64_t>(InFlightWaitMs > 0 ? InFlightWaitMs : this->TtlMs,
                                            kMaxInFlightWaitMs)) {
  // Short bucket chains: a new key's lookup and the oldest key's erase then
  // rarely walk other keys' nodes, which at the limit are cold in the cache.
  Keys.max_load_factor(0.25f);
}

TIdempotencyCache::~TIdempotencyCache() = default;

bool TIdempotencyCache::TryGet(const std::string& Key, std::string& Text) {
  Text.clear();
  std::string k = TrimIdempotencyKey(Key);
  if (k.empty()) return false;
  TDateTime now = Clock.Now();
  TMutexLock guard(Lock);
  MaybeCleanup(now);
  auto it = Keys.find(k);
  return it != Keys.end() && FindLiveLocked(*it, now, Text);
}

void TIdempotencyCache::Store(const std::string& Key, const std::string& Text, std::int64_t TtlMs) {
  std::string k = TrimIdempotencyKey(Key);
  if (k.empty() || MaxEntries == 0) return;
  TIdempotencyEntry entry;
  entry.ResponseText = Text;
  entry.CreatedAt = Clock.Now();
  entry.ExpiresAt = IncMilliseconds(entry.CreatedAt, TtlMs > 0 ? TtlMs : this->TtlMs);
  TMutexLock guard(Lock);
  // The sweep first: it may free the key's old node.
  MaybeCleanup(entry.CreatedAt);
  auto& node = *Keys.try_emplace(std::move(k)).first;
  StoreLocked(node, std::move(entry));
}

TIdempotencyCache::EAcquire TIdempotencyCache::Acquire(const std::string& Key, std::string& Text,
                                                       TClaim& Claim) {
  Claim.Release();
  Text.clear();
  std::string trimmed;
  const std::string& k = TrimmedKey(Key, trimmed);
  if (k.empty()) return EAcquire::Run;
  if (MaxEntries == 0) return EAcquire::Run;

  // Taken before the lock, as the wait bound counts from the call.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(InFlightWaitMs);
  TMutexLock guard(Lock);
  for (;;) {
    TDateTime now = Clock.Now();
    MaybeCleanup(now);
    // The node stays while this request holds or waits on its slot.
    auto& node = *Keys.try_emplace(k).first;
    TKeyState& state = node.second;
    if (FindLiveLocked(node, now, Text)) return EAcquire::Replay;

    TSlot& slot = state.Slot;
    auto claim = [&] {
      slot.Running = true;
      Claim.Cache = this;
      Claim.Node = &node;
      return EAcquire::Run;
    };
    if (!slot.Held) {
      slot.Held = true;
      slot.HasOutcome = false;
      return claim();
    }
    if (slot.HasOutcome) {
      // The entry may already have gone (count limit); the waiters still get
      // the outcome of the run they waited for.
      Text = slot.Outcome;
      return EAcquire::Replay;
    }
    // The previous holder gave up without an outcome: this request runs.
    if (!slot.Running) return claim();
    ++slot.Waiters;
    ++Waiting;
    bool changed = SlotChanged.wait_until(Lock, deadline, [&] { return !slot.Running; });
    --slot.Waiters;
    --Waiting;
    if (!changed) return EAcquire::InProgress;
    if (slot.HasOutcome) {
      Text = slot.Outcome;
      DropSlotIfIdle(node);
      return EAcquire::Replay;
    }
    // Released without an outcome: look again (an entry, a new holder, or the slot is ours).
  }
}

std::size_t TIdempotencyCache::WaitingCount() {
  TMutexLock guard(Lock);
  return Waiting;
}

std::size_t TIdempotencyCache::EntryCount() {
  TMutexLock guard(Lock);
  return Entries;
}

std::size_t TIdempotencyCache::StoredBytes() {
  TMutexLock guard(Lock);
  return Bytes;
}

bool TIdempotencyCache::FindLiveLocked(TKeys::value_type& Node, TDateTime Now, std::string& Text) {
  TKeyState& state = Node.second;
  if (!state.HasEntry) return false;
  if (state.Entry.ExpiresAt < Now) {
    DropEntryLocked(Node);
    return false;
  }
  Text = state.Entry.ResponseText;
  return true;
}

// Node is in Keys; the caller has run the sweep. A node left unused (the text is
// too large, or the entry is the oldest above the limit) goes, so Node must not
// be used after this unless its slot is held.
void TIdempotencyCache::StoreLocked(TKeys::value_type& Node, TIdempotencyEntry Entry) {
  TKeyState& state = Node.second;
  if (state.HasEntry) DropEntryLocked(Node);
  const std::size_t size = Node.first.size() + Entry.ResponseText.size();
  // Keeping it would push out every other entry and then itself.
  if (size > MaxBytes) {
    EraseIfUnusedLocked(Node);
    return;
  }
  state.Entry = std::move(Entry);
  state.HasEntry = true;
  const std::uint64_t seq = NextSeq++;
  state.ByCreation =
      ByCreation.emplace_hint(ByCreation.end(), std::make_pair(state.Entry.CreatedAt, seq), &Node);
  state.ByExpiry =
      ByExpiry.emplace_hint(ByExpiry.end(), std::make_pair(state.Entry.ExpiresAt, seq), &Node);
  ++Entries;
  Bytes += size;
  EnforceLimit();
}

void TIdempotencyCache::DropEntryLocked(TKeys::value_type& Node) {
  TKeyState& state = Node.second;
  if (!state.HasEntry) return;
  Bytes -= Node.first.size() + state.Entry.ResponseText.size();
  --Entries;
  ByCreation.erase(state.ByCreation);
  ByExpiry.erase(state.ByExpiry);
  state.HasEntry = false;
  state.Entry = TIdempotencyEntry();
}

void TIdempotencyCache::EraseIfUnusedLocked(TKeys::value_type& Node) {
  if (Node.second.HasEntry || Node.second.Slot.Held) return;
  Keys.erase(Node.first);
}

void TIdempotencyCache::MaybeCleanup(TDateTime Now) {
  if (NextSweep > 0 && NextSweep > Now) return;
  NextSweep = IncMilliseconds(Now, SweepIntervalMs);
  PurgeExpired(Now);
}

void TIdempotencyCache::PurgeExpired(TDateTime Now) {
  while (!ByExpiry.empty() && ByExpiry.begin()->first.first < Now) {
    TKeys::value_type& node = *ByExpiry.begin()->second;
    DropEntryLocked(node);
    EraseIfUnusedLocked(node);
  }
}

void TIdempotencyCache::EnforceLimit() {
  auto over = [this] {
    Lock.AssertHeld();
    return (MaxEntries > 0 && Entries > static_cast<std::size_t>(MaxEntries)) || Bytes > MaxBytes;
  };
  while (!ByCreation.empty() && over()) {
    TKeys::value_type& node = *ByCreation.begin()->second;
    DropEntryLocked(node);
    EraseIfUnusedLocked(node);
  }
}

void TIdempotencyCache::FinishClaim(TClaim& Claim, std::string* Text) {
  TIdempotencyEntry entry;
  if (Text) {
    entry.CreatedAt = Clock.Now();
    entry.ExpiresAt = IncMilliseconds(entry.CreatedAt, TtlMs);
  }
  TMutexLock guard(Lock);
  TKeys::value_type& node = *Claim.Node;
  TSlot& slot = node.second.Slot;
  if (Text) {
    // The node holds this claim's slot, so the sweep leaves it in place.
    MaybeCleanup(entry.CreatedAt);
    if (slot.Waiters > 0) {
      slot.HasOutcome = true;
      slot.Outcome = *Text;
    }
    entry.ResponseText = std::move(*Text);
    StoreLocked(node, std::move(entry));
  }
  slot.Running = false;
  if (slot.Waiters > 0)
    SlotChanged.notify_all();
  else
    DropSlotIfIdle(node);
}

void TIdempotencyCache::DropSlotIfIdle(TKeys::value_type& Node) {
  TSlot& slot = Node.second.Slot;
  if (!slot.Held || slot.Running || slot.Waiters > 0) return;
  slot.Held = false;
  slot.HasOutcome = false;
  slot.Outcome = std::string();
  EraseIfUnusedLocked(Node);
}

TIdempotencyCache::TClaim::TClaim(TClaim&& Other) noexcept : Cache(Other.Cache), Node(Other.Node) {
  Other.Cache = nullptr;
  Other.Node = nullptr;
}

TIdempotencyCache::TClaim& TIdempotencyCache::TClaim::operator=(TClaim&& Other) noexcept {
  if (this != &Other) {
    Release();
    Cache = Other.Cache;
    Node = Other.Node;
    Other.Cache = nullptr;
    Other.Node = nullptr;
  }
  return *this;
}

void TIdempotencyCache::TClaim::Complete(const std::string& Text) {
  Complete(std::string(Text));
}

void TIdempotencyCache::TClaim::Complete(std::string&& Text) {
  if (!Cache) return;
  TIdempotencyCache* cache = Cache;
  Cache = nullptr;
  cache->FinishClaim(*this, &Text);
  Node = nullptr;
}

void TIdempotencyCache::TClaim::Release() {
  if (!Cache) return;
  TIdempotencyCache* cache = Cache;
  Cache = nullptr;
  cache->FinishClaim(*this, nullptr);
  Node = nullptr;
}

}  // namespace vessor
