// The outcomes of JSON-RPC requests that carried an idempotency key, kept for a
// limited time, count and size so that a retry is answered without running its
// method again. The limits and the expiry sweep remove entries oldest first
// without walking the whole cache: entries stored with the cache's own TTL in
// creation order (every outcome of a request, while the wall clock runs forward)
// sit in one list whose order is both their creation and their expiry order, so
// a store at the limit costs O(1); any other entry goes into two ordered maps
// (O(log n)). Beside the stored outcomes the cache holds one
// in-flight slot per key: while one request runs under a key, another request with the same key
// waits for that outcome instead of running the method a second time (a fiscal command must not
// reach the device twice). Every operation may be called from any thread; only Acquire blocks, and
// only while another request holds the key's slot. Nothing is logged and no other lock is taken
// under the cache's lock.
//
// A key names one request: an entry and a slot keep what identifies the
// request they belong to (the caller's text for it, a digest, say), and a
// request under the same key with another identity is refused, at once, by
// Acquire: it neither runs, nor waits, nor gets the other's outcome, and the
// entry stays as it was. The identity counts in the entry's bytes.
//
// One client address holds at most its share of the entries (an eighth of the
// limit, at least one) and of the bytes (an eighth of the byte bound), so that
// one client's keyed calls, many or large, cannot push out another's outcomes
// before their time: past either share, an address's new entry pushes out that
// address's own oldest (by store order, kept in a list per address). Within the
// shares the oldest entry of all gives way at either bound. At a bound or a
// share the expired entries go first; they hold no share. An outcome larger
// than its address's byte share is not kept, as one larger than the whole bound
// is not: a retry of it runs again.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/foundation/clock.h"
#include "server/foundation/date_time.h"
#include "server/platform/mutex.h"
#include "server/platform/thread_annotations.h"

namespace vessor {

// Blanks and control characters at either end do not make a different key.
std::string TrimIdempotencyKey(const std::string& Key);
// The same trim on a view of Key, without a copy.
std::string_view TrimIdempotencyKeyView(std::string_view Key);
// The scope a stored key belongs to: its text before the first "|" that no "\\"
// escapes (the whole key when there is none). The JSON-RPC server writes its
// keys as "<session>|<method>|<key>" with those two bytes escaped.
std::string_view IdempotencyKeyScope(std::string_view Key);

struct TIdempotencyEntry {
  std::string ResponseText;
  // What identifies the request whose outcome this is (Acquire's Request).
  std::string Request;
  TDateTime CreatedAt = 0;
  TDateTime ExpiresAt = 0;
};

class TIdempotencyCache {
 public:
  // The bytes of stored outcomes (keys and identities included) kept at most by default.
  static constexpr std::size_t kDefaultMaxBytes = 64u << 20;

  // TtlMs <= 0 and MaxEntries < 0 give the configuration's defaults (30000 and
  // 3000); MaxEntries 0 stores nothing (and holds no in-flight slots).
  // InFlightWaitMs bounds how long a request waits for another one running
  // under its key; <= 0 means the entries' TTL, since an outcome finished later
  // than that would not be kept for a retry anyway. MaxBytes bounds the stored
  // keys, texts and identities together; above it the oldest entries go first, and an
  // outcome larger than the whole bound (than its address's byte share, when it
  // has an address) is not kept.
  TIdempotencyCache(std::int64_t TtlMs, std::int32_t MaxEntries, IClock& Clock = SystemClock(),
                    std::int64_t InFlightWaitMs = 0, std::size_t MaxBytes = kDefaultMaxBytes);
  ~TIdempotencyCache();
  TIdempotencyCache(const TIdempotencyCache&) = delete;
  TIdempotencyCache& operator=(const TIdempotencyCache&) = delete;

  // An address's share of the entries when the limit is MaxEntries (> 0).
  static std::size_t AddressShare(std::int32_t MaxEntries);
  // An address's share of the stored bytes when the bound is MaxBytes.
  static std::size_t AddressByteShare(std::size_t MaxBytes);

  // True with the stored text when a live entry exists under the trimmed key,
  // whatever request it belongs to.
  bool TryGet(std::string_view Key, std::string& Text);
  // Stores or replaces the entry under the trimmed key, as the outcome of the
  // request identified by nothing (empty Request); TtlMs <= 0 = the default.
  // The entry counts in Address's shares; one stored without an address is held
  // to the bounds of all only.
  void Store(std::string_view Key, const std::string& Text, std::int64_t TtlMs,
             std::string_view Address = {});

  // The in-flight slot of one key, kept in the key's node.
  struct TSlot {
    bool Held = false;  // a request runs or waits under the key
    bool Running = false;
    bool HasOutcome = false;
    std::string Outcome;
    // The identity of the request that runs, or ran to Outcome, under the slot.
    std::string Request;
    std::size_t Waiters = 0;
  };

 private:
  struct TNode;

 public:
  // The right to run the request under one key. Finish it with Complete (the
  // outcome is stored and handed to the waiters) or let it go (Release or the
  // destructor): then the next waiter runs the request itself.
  class TClaim {
   public:
    TClaim() = default;
    ~TClaim() { Release(); }
    TClaim(TClaim&& Other) noexcept;
    TClaim& operator=(TClaim&& Other) noexcept;
    TClaim(const TClaim&) = delete;
    TClaim& operator=(const TClaim&) = delete;

    bool Owns() const { return Cache != nullptr; }
    void Complete(const std::string& Text);
    void Complete(std::string&& Text);
    void Release();

   private:
    friend class TIdempotencyCache;
    TIdempotencyCache* Cache = nullptr;
    // The key's node: it stays while its slot is held, whatever else is stored.
    TNode* Node = nullptr;
  };

  enum class EAcquire {
    Run,     // no outcome yet: run the request (Claim owns the slot when the cache keeps entries)
    Replay,  // Text holds the stored outcome, or that of the request that just ran
    InProgress,  // another request still runs under the key after the wait bound
    // The key's live entry, or the request running under it (or the one that
    // just ran to an outcome), belongs to a request of another identity; Text
    // is empty and nothing changed.
    OtherRequest
  };
  // Looks the trimmed key up for the request identified by Request; when there
  // is no live entry, either takes the key's slot or waits (at most
  // InFlightWaitMs) for the request of the same identity holding it. A slot let
  // go without an outcome may be taken by a request of any identity; one that
  // waited for it is then refused. A blank key gives Run without a claim. The
  // outcome of a claim counts in the share of the Address that took it (as
  // Store says), and belongs to Request.
  EAcquire Acquire(std::string_view Key, std::string& Text, TClaim& Claim,
                   std::string_view Address = {}, std::string_view Request = {});

  // Requests currently waiting in Acquire for another one's outcome.
  std::size_t WaitingCount();
  std::size_t EntryCount();
  // Whether a live entry is stored under a key of Scope (IdempotencyKeyScope): the
  // expired ones are removed first, as they hold nothing. Counted by the scope's
  // hash: a scope of the same hash as one that has entries answers true too.
  bool HasEntriesInScope(std::string_view Scope);
  // Bytes of the stored keys, texts and identities.
  std::size_t StoredBytes();

 private:
  // (time, store sequence) to the key's node; the sequence keeps entries of
  // equal times in store order, oldest first.
  using TOrder = std::map<std::pair<TDateTime, std::uint64_t>, TNode*>;
  // The entries one address holds, oldest stored first.
  struct THeld {
    std::size_t Count = 0;
    std::size_t Bytes = 0;
    TNode* Oldest = nullptr;
    TNode* Newest = nullptr;
  };
  using THolders = std::unordered_map<std::string, THeld>;

  // One node per key holds its stored outcome and its in-flight slot; it goes
  // when it holds neither, so a keyed request costs one lookup to claim and
  // none to store. All of it is guarded by the cache's lock.
  struct TNode {
    std::string Key;
    std::size_t Hash = 0;
    bool HasEntry = false;
    TIdempotencyEntry Entry;
    std::uint64_t Seq = 0;
    // The entry is in the list (Older/Newer) rather than in the two maps.
    bool InList = false;
    TNode* Older = nullptr;
    TNode* Newer = nullptr;
    TOrder::iterator ByCreation;
    TOrder::iterator ByExpiry;
    // The address whose share the entry counts in (null: none), and the entry's
    // place in that address's list.
    THolders::value_type* Holder = nullptr;
    TNode* HeldOlder = nullptr;
    TNode* HeldNewer = nullptr;
    // Held while a request runs or waits under the key.
    TSlot Slot;
    // The address of the request that runs under the key's slot.
    std::string SlotAddress;
  };

  // The nodes by key: open addressing with linear probing over (hash, node)
  // cells, so a lookup or an erase reads the cell array and the one node it is
  // after, never the nodes of other keys (at the limit they are cold).
  class TKeyIndex {
   public:
    TNode* Find(std::string_view Key, std::size_t Hash) const;
    // Node's key must not be in the index yet.
    void Insert(std::unique_ptr<TNode> Node);
    // Node must be in the index; hands it back.
    std::unique_ptr<TNode> Erase(TNode& Node);

   private:
    struct TCell {
      std::size_t Hash = 0;
      std::unique_ptr<TNode> Node;  // null: the cell is free
    };
    std::vector<TCell> Cells;  // a power of two long, at most half full
    std::size_t Count = 0;
  };

  TNode& NodeLocked(std::string_view Key, std::size_t Hash) REQUIRES(Lock);
  // Whether Node holds a live entry; an expired one is dropped.
  bool LiveEntryLocked(TNode& Node, TDateTime Now) REQUIRES(Lock);
  bool FindLiveLocked(TNode& Node, TDateTime Now, std::string& Text) REQUIRES(Lock);
  // The bytes an entry of Node counts: its key, text and identity.
  static std::size_t EntryBytes(const TNode& Node);
  // OwnTtl: Entry.ExpiresAt was reckoned with the cache's own TTL. Address may
  // be Node's own SlotAddress.
  void StoreLocked(TNode& Node, TIdempotencyEntry Entry, bool OwnTtl, std::string_view Address)
      REQUIRES(Lock);
  void DropEntryLocked(TNode& Node) REQUIRES(Lock);
  void EraseIfUnusedLocked(TNode& Node) REQUIRES(Lock);
  TNode* OldestEntryLocked() REQUIRES(Lock);
  void PurgeExpired(TDateTime Now) REQUIRES(Lock);
  // After Node's entry was stored at Now.
  void EnforceLimit(TNode& Node, TDateTime Now) REQUIRES(Lock);
  void MaybeCleanup(TDateTime Now) REQUIRES(Lock);
  void FinishClaim(TClaim& Claim, std::string* Text) EXCLUDES(Lock);
  void DropSlotIfIdle(TNode& Node) REQUIRES(Lock);

  // Fixed after construction.
  std::size_t MaxBytes;
  std::int64_t TtlMs;
  std::int32_t MaxEntries;
  std::size_t Share;
  std::size_t ByteShare;
  IClock& Clock;
  std::int64_t InFlightWaitMs;
  std::int64_t SweepIntervalMs = 10000;

  TMutex Lock;
  // Signals a change of any held slot to the requests waiting on theirs; each
  // looks at its own. Only notified when someone waits.
  std::condition_variable_any SlotChanged;
  TKeyIndex Keys GUARDED_BY(Lock);
  // The list of entries with the cache's own TTL, oldest first; a node joins at
  // the newest end only when it was created no earlier than the newest one.
  TNode* Oldest GUARDED_BY(Lock) = nullptr;
  TNode* Newest GUARDED_BY(Lock) = nullptr;
  // The other entries.
  TOrder ByCreation GUARDED_BY(Lock);
  TOrder ByExpiry GUARDED_BY(Lock);
  // Nodes of erased keys kept for the next new keys (a store at the limit
  // erases one and adds one); they hold no text, and only a short key's buffer.
  std::vector<std::unique_ptr<TNode>> Spare GUARDED_BY(Lock);
  std::size_t Entries GUARDED_BY(Lock) = 0;
  std::size_t Bytes GUARDED_BY(Lock) = 0;
  TDateTime NextSweep GUARDED_BY(Lock) = 0;
  std::uint64_t NextSeq GUARDED_BY(Lock) = 0;
  std::size_t Waiting GUARDED_BY(Lock) = 0;
  // Stored entries by the hash of their key's scope.
  std::unordered_map<std::size_t, std::size_t> ScopeEntries GUARDED_BY(Lock);
  // The addresses that hold entries; an address goes with its last entry.
  THolders Holders GUARDED_BY(Lock);
};

}  // namespace vessor
