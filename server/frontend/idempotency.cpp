#include "server/frontend/idempotency.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>

#include "server/foundation/config.h"
#include "server/text/text_utils.h"

namespace vessor {

namespace {

// Keeps the deadline arithmetic of the wait far from overflow for huge TTLs.
constexpr std::int64_t kMaxInFlightWaitMs = 24LL * 3600 * 1000;
// Spare nodes kept, and the largest key capacity a spare may hold.
constexpr std::size_t kMaxSpareNodes = 8;
constexpr std::size_t kMaxSpareKeyBytes = 1024;
// One address holds at most this part of the entry limit and of the byte bound.
constexpr std::size_t kAddressShareDivisor = 8;

std::size_t HashKey(std::string_view Key) {
  return std::hash<std::string_view>()(Key);
}

}  // namespace

std::string_view TrimIdempotencyKeyView(std::string_view Key) {
  return TrimTextView(Key);
}

std::string_view IdempotencyKeyScope(std::string_view Key) {
  for (std::size_t i = 0; i < Key.size(); ++i) {
    if (Key[i] == '\\')
      ++i;
    else if (Key[i] == '|')
      return Key.substr(0, i);
  }
  return Key;
}

std::string TrimIdempotencyKey(const std::string& S) {
  return TrimText(S);
}

TIdempotencyCache::TNode* TIdempotencyCache::TKeyIndex::Find(std::string_view Key,
                                                             std::size_t Hash) const {
  if (Cells.empty()) return nullptr;
  const std::size_t mask = Cells.size() - 1;
  for (std::size_t i = Hash & mask;; i = (i + 1) & mask) {
    const TCell& cell = Cells[i];
    if (!cell.Node) return nullptr;
    if (cell.Hash == Hash && cell.Node->Key == Key) return cell.Node.get();
  }
}

void TIdempotencyCache::TKeyIndex::Insert(std::unique_ptr<TNode> Node) {
  if ((Count + 1) * 2 > Cells.size()) {
    std::vector<TCell> old(std::max<std::size_t>(16, Cells.size() * 2));
    old.swap(Cells);
    const std::size_t mask = Cells.size() - 1;
    for (TCell& cell : old) {
      if (!cell.Node) continue;
      std::size_t i = cell.Hash & mask;
      while (Cells[i].Node) i = (i + 1) & mask;
      Cells[i] = std::move(cell);
    }
  }
  const std::size_t mask = Cells.size() - 1;
  std::size_t i = Node->Hash & mask;
  while (Cells[i].Node) i = (i + 1) & mask;
  Cells[i].Hash = Node->Hash;
  Cells[i].Node = std::move(Node);
  ++Count;
}

std::unique_ptr<TIdempotencyCache::TNode> TIdempotencyCache::TKeyIndex::Erase(TNode& Node) {
  const std::size_t mask = Cells.size() - 1;
  std::size_t hole = Node.Hash & mask;
  while (Cells[hole].Node.get() != &Node) hole = (hole + 1) & mask;
  std::unique_ptr<TNode> taken = std::move(Cells[hole].Node);
  --Count;
  // Each later cell of the run moves back into the hole when the hole lies
  // between its home cell and it, so that no lookup stops short of it.
  for (std::size_t j = (hole + 1) & mask; Cells[j].Node; j = (j + 1) & mask) {
    const std::size_t home = Cells[j].Hash & mask;
    if (((j - home) & mask) >= ((j - hole) & mask)) {
      Cells[hole] = std::move(Cells[j]);
      hole = j;
    }
  }
  return taken;
}

TIdempotencyCache::TIdempotencyCache(std::int64_t TtlMs, std::int32_t MaxEntries, IClock& Clock,
                                     std::int64_t InFlightWaitMs, std::size_t MaxBytes)
    : MaxBytes(MaxBytes),
      TtlMs(TtlMs > 0 ? TtlMs : BuiltInConfigDefaults().IdempotencyTtlMs),
      MaxEntries(MaxEntries < 0 ? BuiltInConfigDefaults().IdempotencyMaxEntries : MaxEntries),
      Share(AddressShare(this->MaxEntries)),
      ByteShare(AddressByteShare(MaxBytes)),
      Clock(Clock),
      InFlightWaitMs(std::min<std::int64_t>(InFlightWaitMs > 0 ? InFlightWaitMs : this->TtlMs,
                                            kMaxInFlightWaitMs)) {}

TIdempotencyCache::~TIdempotencyCache() = default;

std::size_t TIdempotencyCache::AddressShare(std::int32_t MaxEntries) {
  return std::max<std::size_t>(
      1, static_cast<std::size_t>(std::max(MaxEntries, 0)) / kAddressShareDivisor);
}

std::size_t TIdempotencyCache::AddressByteShare(std::size_t MaxBytes) {
  return MaxBytes / kAddressShareDivisor;
}

bool TIdempotencyCache::TryGet(std::string_view Key, std::string& Text) {
  Text.clear();
  const std::string_view k = TrimIdempotencyKeyView(Key);
  if (k.empty()) return false;
  const std::size_t hash = HashKey(k);
  TDateTime now = Clock.Now();
  TMutexLock guard(Lock);
  MaybeCleanup(now);
  TNode* node = Keys.Find(k, hash);
  return node && FindLiveLocked(*node, now, Text);
}

void TIdempotencyCache::Store(std::string_view Key, const std::string& Text, std::int64_t TtlMs,
                              std::string_view Address) {
  const std::string_view k = TrimIdempotencyKeyView(Key);
  if (k.empty() || MaxEntries == 0) return;
  const std::size_t hash = HashKey(k);
  const bool ownTtl = TtlMs <= 0 || TtlMs == this->TtlMs;
  TIdempotencyEntry entry;
  entry.ResponseText = Text;
  entry.CreatedAt = Clock.Now();
  entry.ExpiresAt = IncMilliseconds(entry.CreatedAt, ownTtl ? this->TtlMs : TtlMs);
  TMutexLock guard(Lock);
  // The sweep first: it may free the key's old node.
  MaybeCleanup(entry.CreatedAt);
  StoreLocked(NodeLocked(k, hash), std::move(entry), ownTtl, Address);
}

TIdempotencyCache::EAcquire TIdempotencyCache::Acquire(std::string_view Key, std::string& Text,
                                                       TClaim& Claim, std::string_view Address,
                                                       std::string_view Request) {
  Claim.Release();
  Text.clear();
  const std::string_view k = TrimIdempotencyKeyView(Key);
  if (k.empty()) return EAcquire::Run;
  if (MaxEntries == 0) return EAcquire::Run;
  const std::size_t hash = HashKey(k);

  // Taken before the lock, as the wait bound counts from the call.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(InFlightWaitMs);
  TMutexLock guard(Lock);
  for (;;) {
    TDateTime now = Clock.Now();
    MaybeCleanup(now);
    // The node stays while this request holds or waits on its slot.
    TNode& node = NodeLocked(k, hash);
    if (LiveEntryLocked(node, now)) {
      if (node.Entry.Request != Request) return EAcquire::OtherRequest;
      Text = node.Entry.ResponseText;
      return EAcquire::Replay;
    }

    TSlot& slot = node.Slot;
    auto claim = [&] {
      slot.Running = true;
      slot.Request.assign(Request.data(), Request.size());
      node.SlotAddress.assign(Address.data(), Address.size());
      Claim.Cache = this;
      Claim.Node = &node;
      return EAcquire::Run;
    };
    if (!slot.Held) {
      slot.Held = true;
      slot.HasOutcome = false;
      return claim();
    }
    // A node without a live entry has no other request to refuse for than the
    // slot's: the one running, or the one whose outcome the waiters are given.
    if ((slot.Running || slot.HasOutcome) && slot.Request != Request) return EAcquire::OtherRequest;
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
    // A request of another identity may take the slot while this one sleeps
    // (its holder let it go without an outcome): then the wait ends too.
    bool changed = SlotChanged.wait_until(Lock, deadline,
                                          [&] { return !slot.Running || slot.Request != Request; });
    --slot.Waiters;
    --Waiting;
    if (!changed) return EAcquire::InProgress;
    if (slot.Request != Request) {
      DropSlotIfIdle(node);
      return EAcquire::OtherRequest;
    }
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

bool TIdempotencyCache::HasEntriesInScope(std::string_view Scope) {
  const std::size_t hash = std::hash<std::string_view>()(Scope);
  const TDateTime now = Clock.Now();
  TMutexLock guard(Lock);
  // Cheap: the expired ones sit at the fronts of the expiry orders.
  PurgeExpired(now);
  return ScopeEntries.count(hash) > 0;
}

std::size_t TIdempotencyCache::StoredBytes() {
  TMutexLock guard(Lock);
  return Bytes;
}

// The key's node, added (from the spares when there are any) when it has none.
TIdempotencyCache::TNode& TIdempotencyCache::NodeLocked(std::string_view Key, std::size_t Hash) {
  if (TNode* found = Keys.Find(Key, Hash)) return *found;
  std::unique_ptr<TNode> node;
  if (Spare.empty()) {
    node = std::make_unique<TNode>();
  } else {
    node = std::move(Spare.back());
    Spare.pop_back();
  }
  node->Key.assign(Key.data(), Key.size());
  node->Hash = Hash;
  TNode& added = *node;
  Keys.Insert(std::move(node));
  return added;
}

bool TIdempotencyCache::LiveEntryLocked(TNode& Node, TDateTime Now) {
  if (!Node.HasEntry) return false;
  if (Node.Entry.ExpiresAt < Now) {
    DropEntryLocked(Node);
    return false;
  }
  return true;
}

bool TIdempotencyCache::FindLiveLocked(TNode& Node, TDateTime Now, std::string& Text) {
  if (!LiveEntryLocked(Node, Now)) return false;
  Text = Node.Entry.ResponseText;
  return true;
}

std::size_t TIdempotencyCache::EntryBytes(const TNode& Node) {
  return Node.Key.size() + Node.Entry.ResponseText.size() + Node.Entry.Request.size();
}

// Node is in Keys; the caller has run the sweep. A node left unused (the text is
// too large, or the entry is the oldest above the limit) goes, so Node must not
// be used after this unless its slot is held.
void TIdempotencyCache::StoreLocked(TNode& Node, TIdempotencyEntry Entry, bool OwnTtl,
                                    std::string_view Address) {
  if (Node.HasEntry) DropEntryLocked(Node);
  const std::size_t size = Node.Key.size() + Entry.ResponseText.size() + Entry.Request.size();
  // Keeping it would push out every other entry (of its address) and then itself.
  if (size > (Address.empty() ? MaxBytes : ByteShare)) {
    EraseIfUnusedLocked(Node);
    return;
  }
  Node.Entry = std::move(Entry);
  Node.HasEntry = true;
  Node.Seq = NextSeq++;
  // With the own TTL, expiry follows creation: the list keeps both orders as
  // long as its creation times do not go back.
  Node.InList = OwnTtl && (!Newest || Newest->Entry.CreatedAt <= Node.Entry.CreatedAt);
  if (Node.InList) {
    Node.Older = Newest;
    Node.Newer = nullptr;
    (Newest ? Newest->Newer : Oldest) = &Node;
    Newest = &Node;
  } else {
    Node.ByCreation =
        ByCreation.emplace(std::make_pair(Node.Entry.CreatedAt, Node.Seq), &Node).first;
    Node.ByExpiry = ByExpiry.emplace(std::make_pair(Node.Entry.ExpiresAt, Node.Seq), &Node).first;
  }
  if (!Address.empty()) {
    THolders::value_type& holder = *Holders.try_emplace(std::string(Address)).first;
    THeld& held = holder.second;
    Node.Holder = &holder;
    Node.HeldOlder = held.Newest;
    Node.HeldNewer = nullptr;
    (held.Newest ? held.Newest->HeldNewer : held.Oldest) = &Node;
    held.Newest = &Node;
    ++held.Count;
    held.Bytes += size;
  }
  ++Entries;
  ++ScopeEntries[std::hash<std::string_view>()(IdempotencyKeyScope(Node.Key))];
  Bytes += size;
  EnforceLimit(Node, Node.Entry.CreatedAt);
}

void TIdempotencyCache::DropEntryLocked(TNode& Node) {
  if (!Node.HasEntry) return;
  const std::size_t size = EntryBytes(Node);
  Bytes -= size;
  --Entries;
  auto scope = ScopeEntries.find(std::hash<std::string_view>()(IdempotencyKeyScope(Node.Key)));
  if (scope != ScopeEntries.end() && --scope->second == 0) ScopeEntries.erase(scope);
  if (Node.Holder) {
    THeld& held = Node.Holder->second;
    (Node.HeldOlder ? Node.HeldOlder->HeldNewer : held.Oldest) = Node.HeldNewer;
    (Node.HeldNewer ? Node.HeldNewer->HeldOlder : held.Newest) = Node.HeldOlder;
    held.Bytes -= size;
    if (--held.Count == 0) Holders.erase(Holders.find(Node.Holder->first));
    Node.Holder = nullptr;
    Node.HeldOlder = Node.HeldNewer = nullptr;
  }
  if (Node.InList) {
    (Node.Older ? Node.Older->Newer : Oldest) = Node.Newer;
    (Node.Newer ? Node.Newer->Older : Newest) = Node.Older;
    Node.Older = Node.Newer = nullptr;
    Node.InList = false;
  } else {
    ByCreation.erase(Node.ByCreation);
    ByExpiry.erase(Node.ByExpiry);
  }
  Node.HasEntry = false;
  Node.Entry = TIdempotencyEntry();
}

void TIdempotencyCache::EraseIfUnusedLocked(TNode& Node) {
  if (Node.HasEntry || Node.Slot.Held) return;
  std::unique_ptr<TNode> node = Keys.Erase(Node);
  if (Spare.size() < kMaxSpareNodes && node->Key.capacity() <= kMaxSpareKeyBytes)
    Spare.push_back(std::move(node));
}

// The entry created first (store order among equal times).
TIdempotencyCache::TNode* TIdempotencyCache::OldestEntryLocked() {
  if (ByCreation.empty()) return Oldest;
  TNode* mapped = ByCreation.begin()->second;
  if (!Oldest) return mapped;
  return std::make_pair(Oldest->Entry.CreatedAt, Oldest->Seq) < ByCreation.begin()->first ? Oldest
                                                                                          : mapped;
}

void TIdempotencyCache::MaybeCleanup(TDateTime Now) {
  if (NextSweep > 0 && NextSweep > Now) return;
  NextSweep = IncMilliseconds(Now, SweepIntervalMs);
  PurgeExpired(Now);
}

void TIdempotencyCache::PurgeExpired(TDateTime Now) {
  while (Oldest && Oldest->Entry.ExpiresAt < Now) {
    TNode& node = *Oldest;
    DropEntryLocked(node);
    EraseIfUnusedLocked(node);
  }
  while (!ByExpiry.empty() && ByExpiry.begin()->first.first < Now) {
    TNode& node = *ByExpiry.begin()->second;
    DropEntryLocked(node);
    EraseIfUnusedLocked(node);
  }
}

void TIdempotencyCache::EnforceLimit(TNode& Node, TDateTime Now) {
  auto over = [this] {
    Lock.AssertHeld();
    return (MaxEntries > 0 && Entries > static_cast<std::size_t>(MaxEntries)) || Bytes > MaxBytes;
  };
  auto overShare = [&] {
    Lock.AssertHeld();
    return Node.Holder &&
           (Node.Holder->second.Count > Share || Node.Holder->second.Bytes > ByteShare);
  };
  if (!overShare() && !over()) return;
  // Node's entry is live: it stays, and so does its holder.
  PurgeExpired(Now);
  // Node is the newest of its holder's entries, so not the oldest while the
  // holder keeps more than one; alone it is within both shares (a share is at
  // least one entry, and a larger text was not kept).
  while (overShare()) {
    TNode& oldest = *Node.Holder->second.Oldest;
    DropEntryLocked(oldest);
    EraseIfUnusedLocked(oldest);
  }
  while (over()) {
    TNode* node = OldestEntryLocked();
    if (!node) break;
    DropEntryLocked(*node);
    EraseIfUnusedLocked(*node);
  }
}

void TIdempotencyCache::FinishClaim(TClaim& Claim, std::string* Text) {
  TIdempotencyEntry entry;
  if (Text) {
    entry.CreatedAt = Clock.Now();
    entry.ExpiresAt = IncMilliseconds(entry.CreatedAt, TtlMs);
  }
  TMutexLock guard(Lock);
  TNode& node = *Claim.Node;
  TSlot& slot = node.Slot;
  if (Text) {
    // The node holds this claim's slot, so the sweep leaves it in place.
    MaybeCleanup(entry.CreatedAt);
    if (slot.Waiters > 0) {
      slot.HasOutcome = true;
      slot.Outcome = *Text;
    }
    entry.ResponseText = std::move(*Text);
    entry.Request = slot.Request;
    StoreLocked(node, std::move(entry), /*OwnTtl=*/true, node.SlotAddress);
  }
  slot.Running = false;
  if (slot.Waiters > 0)
    SlotChanged.notify_all();
  else
    DropSlotIfIdle(node);
}

void TIdempotencyCache::DropSlotIfIdle(TNode& Node) {
  TSlot& slot = Node.Slot;
  if (!slot.Held || slot.Running || slot.Waiters > 0) return;
  slot.Held = false;
  slot.HasOutcome = false;
  slot.Outcome = std::string();
  slot.Request = std::string();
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
