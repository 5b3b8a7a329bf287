#include "server/frontend/idempotency.h"
#include "server/testing/wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>

namespace vessor {
namespace {

using namespace std::chrono_literals;

std::string Get(TIdempotencyCache& Cache, const std::string& Key) {
  std::string text;
  return Cache.TryGet(Key, text) ? text : "<miss>";
}

// How long waits for another thread may take, and how often they look.
constexpr auto kReplayWaitLimit = 10s;
constexpr auto kReplayPollEvery = 1ms;

TEST(IdempotencyCacheTest, EntriesLiveForTheirTtlOnTheWallClock) {
  TFakeClock clock;
  TIdempotencyCache cache(30000, 10, clock);
  cache.Store("k", "v1", 0);
  clock.Advance(29000);
  EXPECT_EQ(Get(cache, "k"), "v1");
  clock.Advance(1000);  // exactly at expiry: still live (expired only when strictly before now)
  EXPECT_EQ(Get(cache, "k"), "v1");
  clock.Advance(1000);
  EXPECT_EQ(Get(cache, "k"), "<miss>");
  EXPECT_EQ(cache.EntryCount(), 0u) << "the late lookup removes the entry";

  // Storing again replaces the text and restarts the time-to-live.
  cache.Store("k", "v1", 0);
  clock.Advance(20000);
  cache.Store("k", "v2", 0);
  clock.Advance(20000);
  EXPECT_EQ(Get(cache, "k"), "v2");

  // An explicit time-to-live wins over the default.
  cache.Store("short", "s", 500);
  clock.Advance(501);
  EXPECT_EQ(Get(cache, "short"), "<miss>");
}

TEST(IdempotencyCacheTest, ConstructorDefaultsAndDisabledCache) {
  TFakeClock clock;
  struct Case {
    std::int64_t Ttl;
    std::int32_t Max;
    std::int64_t LiveAtMs;  // still returned at this age
    std::int64_t GoneAtMs;  // no longer returned at this age
  } cases[] = {{0, 5, 30000, 30001}, {-5, 5, 30000, 30001}, {1000, 5, 1000, 1001}};
  for (const auto& c : cases) {
    TIdempotencyCache cache(c.Ttl, c.Max, clock);
    TDateTime t0 = clock.Now();
    cache.Store("k", "v", 0);
    clock.SetNow(IncMilliseconds(t0, c.LiveAtMs));
    EXPECT_EQ(Get(cache, "k"), "v") << c.Ttl;
    clock.SetNow(IncMilliseconds(t0, c.GoneAtMs));
    EXPECT_EQ(Get(cache, "k"), "<miss>") << c.Ttl;
  }

  TIdempotencyCache unlimited(1000, -1, clock);
  for (int i = 0; i < 3001; ++i) unlimited.Store("k" + std::to_string(i), "v", 0);
  EXPECT_EQ(unlimited.EntryCount(), 3000u);

  TIdempotencyCache off(1000, 0, clock);
  off.Store("k", "v", 0);
  EXPECT_EQ(Get(off, "k"), "<miss>");
  std::string text;
  TIdempotencyCache::TClaim claim;
  EXPECT_EQ(off.Acquire("k", text, claim), TIdempotencyCache::EAcquire::Run);
  EXPECT_FALSE(claim.Owns()) << "a disabled cache holds no slots";
}

TEST(IdempotencyCacheTest, OldestEntriesGiveWayAboveTheLimit) {
  TFakeClock clock;
  TIdempotencyCache cache(30000, 2, clock);
  for (const char* k : {"a", "b", "c"}) {
    cache.Store(k, k, 0);
    clock.Advance(1);
  }
  EXPECT_EQ(Get(cache, "a"), "<miss>");
  EXPECT_EQ(Get(cache, "b"), "b");
  EXPECT_EQ(Get(cache, "c"), "c");
  cache.Store("a", "a", 0);
  EXPECT_EQ(Get(cache, "b"), "<miss>");
  EXPECT_EQ(Get(cache, "c"), "c");
  EXPECT_EQ(Get(cache, "a"), "a");

  // Stores within one clock tick still evict in store order.
  TIdempotencyCache sameTick(30000, 2, clock);
  for (const char* k : {"x", "y", "z"}) sameTick.Store(k, k, 0);
  EXPECT_EQ(Get(sameTick, "x"), "<miss>");
  EXPECT_EQ(Get(sameTick, "y"), "y");
}

// The count limit over many entries: the newest stay, the oldest by creation
// time go (also when the wall clock was set back: creation time, not store
// order, decides), and replaced keys keep their place by their new time.
TEST(IdempotencyCacheTest, LimitKeepsTheNewestOfManyEntries) {
  TFakeClock clock;
  TIdempotencyCache cache(3600000, 100, clock);
  for (int i = 0; i < 1000; ++i) {
    cache.Store("k" + std::to_string(i), "v" + std::to_string(i), 0);
    clock.Advance(1);
  }
  EXPECT_EQ(cache.EntryCount(), 100u);
  EXPECT_EQ(Get(cache, "k899"), "<miss>");
  EXPECT_EQ(Get(cache, "k900"), "v900");
  EXPECT_EQ(Get(cache, "k999"), "v999");

  cache.Store("k900", "again", 0);  // now the newest
  cache.Store("n1", "n1", 0);
  EXPECT_EQ(Get(cache, "k900"), "again");
  EXPECT_EQ(Get(cache, "k901"), "<miss>");

  // Stored while the clock stood an hour earlier: older than all the others.
  clock.SetNow(IncMilliseconds(clock.Now(), -3600000 / 2));
  cache.Store("early", "e", 0);
  EXPECT_EQ(Get(cache, "early"), "<miss>") << "the oldest creation time goes first";
  EXPECT_EQ(Get(cache, "k902"), "v902");
  EXPECT_EQ(cache.EntryCount(), 100u);
}

// The bytes of keys and texts are bounded too: the oldest entries go first, an
// outcome larger than the whole bound is not kept (and does not push the others
// out), and replacing or losing an entry gives its bytes back.
TEST(IdempotencyCacheTest, StoredBytesAreBoundedOldestFirst) {
  TFakeClock clock;
  TIdempotencyCache cache(30000, 100, clock, 0, /*MaxBytes=*/100);
  const std::string text30(29, 't');  // 30 bytes with a one-byte key
  for (const char* k : {"a", "b", "c"}) {
    cache.Store(k, text30, 0);
    clock.Advance(1);
  }
  EXPECT_EQ(cache.StoredBytes(), 90u);
  cache.Store("d", text30, 0);
  EXPECT_EQ(Get(cache, "a"), "<miss>");
  EXPECT_EQ(Get(cache, "d"), text30);
  EXPECT_EQ(cache.StoredBytes(), 90u);

  cache.Store("huge", std::string(200, 'h'), 0);
  EXPECT_EQ(Get(cache, "huge"), "<miss>");
  EXPECT_EQ(cache.EntryCount(), 3u);

  cache.Store("b", "short", 0);  // replaced: its old bytes are given back
  EXPECT_EQ(cache.StoredBytes(), 60u + 6u);
  cache.Store("c", std::string(200, 'h'), 0);  // too large: the old "c" is stale and goes
  EXPECT_EQ(Get(cache, "c"), "<miss>");
  EXPECT_EQ(cache.StoredBytes(), 30u + 6u);

  // A claimed run whose outcome is too large still answers the waiter.
  std::string text;
  TIdempotencyCache::TClaim claim;
  ASSERT_EQ(cache.Acquire("e", text, claim), TIdempotencyCache::EAcquire::Run);
  auto waiter = std::async(std::launch::async, [&] {
    std::string t;
    TIdempotencyCache::TClaim c;
    return std::make_pair(cache.Acquire("e", t, c), t);
  });
  ASSERT_TRUE(WaitUntil([&] { return cache.WaitingCount() == 1; }, kReplayWaitLimit, kReplayPollEvery));
  claim.Complete(std::string(300, 'x'));
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  auto got = waiter.get();
  EXPECT_EQ(got.first, TIdempotencyCache::EAcquire::Replay);
  EXPECT_EQ(got.second, std::string(300, 'x'));
  EXPECT_EQ(Get(cache, "e"), "<miss>");
  EXPECT_EQ(cache.StoredBytes(), 30u + 6u);
}

TEST(IdempotencyCacheTest, KeysAreTrimmedAndBlankKeysIgnored) {
  TFakeClock clock;
  TIdempotencyCache cache(30000, 10, clock);
  cache.Store("  k1\t", "v", 0);
  EXPECT_EQ(Get(cache, "k1"), "v");
  EXPECT_EQ(Get(cache, "\r\nk1 "), "v");
  cache.Store("   ", "blank", 0);
  EXPECT_EQ(cache.EntryCount(), 1u);
  EXPECT_EQ(Get(cache, " "), "<miss>");
}

TEST(IdempotencyCacheTest, ExpiredEntriesGoAtTheNextSweepOrLookup) {
  TFakeClock clock;
  TIdempotencyCache cache(30000, 10, clock);
  cache.Store("a", "a", 0);  // the first call sweeps and schedules the next one 10 s on
  cache.Store("b", "b", 1000);
  clock.Advance(2000);
  EXPECT_EQ(Get(cache, "a"), "a");
  EXPECT_EQ(cache.EntryCount(), 2u) << "an expired entry nobody asks for waits for the sweep";
  clock.Advance(8000);
  EXPECT_EQ(Get(cache, "a"), "a");
  EXPECT_EQ(cache.EntryCount(), 1u);

  // A store over an expired entry when the sweep is due replaces it.
  cache.Store("a", "a2", 0);
  clock.Advance(31000);
  cache.Store("a", "a3", 0);
  EXPECT_EQ(Get(cache, "a"), "a3");
  EXPECT_EQ(cache.EntryCount(), 1u);
  std::string text;
  TIdempotencyCache::TClaim claim;
  clock.Advance(31000);
  ASSERT_EQ(cache.Acquire("a", text, claim), TIdempotencyCache::EAcquire::Run);
  clock.Advance(11000);
  claim.Complete("a4");
  EXPECT_EQ(Get(cache, "a"), "a4");

  // Moving the wall clock past the time-to-live expires everything.
  cache.Store("c", "c", 0);
  clock.Advance(31000);
  EXPECT_EQ(Get(cache, "zzz"), "<miss>");
  EXPECT_EQ(cache.EntryCount(), 0u);
}

TEST(IdempotencyCacheTest, SecondAcquireWaitsForTheFirstOutcome) {
  TFakeClock clock;
  TIdempotencyCache cache(30000, 10, clock);
  std::string text;
  TIdempotencyCache::TClaim first;
  ASSERT_EQ(cache.Acquire(" k ", text, first), TIdempotencyCache::EAcquire::Run);
  ASSERT_TRUE(first.Owns());

  auto second = std::async(std::launch::async, [&] {
    std::string t;
    TIdempotencyCache::TClaim c;
    auto r = cache.Acquire("k", t, c);
    return std::make_pair(r, t + (c.Owns() ? "+owns" : ""));
  });
  ASSERT_TRUE(WaitUntil([&] { return cache.WaitingCount() == 1; }, kReplayWaitLimit, kReplayPollEvery));
  first.Complete("outcome");
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  auto got = second.get();
  EXPECT_EQ(got.first, TIdempotencyCache::EAcquire::Replay);
  EXPECT_EQ(got.second, "outcome");
  EXPECT_EQ(Get(cache, "k"), "outcome");
}

TEST(IdempotencyCacheTest, ReleasedSlotPassesToOneWaiterOthersGetItsOutcome) {
  TFakeClock clock;
  TIdempotencyCache cache(30000, 10, clock);
  std::string text;
  TIdempotencyCache::TClaim first;
  ASSERT_EQ(cache.Acquire("k", text, first), TIdempotencyCache::EAcquire::Run);

  std::promise<void> ownerMayFinish;
  auto finish = ownerMayFinish.get_future().share();
  auto waiter = [&] {
    std::string t;
    TIdempotencyCache::TClaim c;
    auto r = cache.Acquire("k", t, c);
    if (r == TIdempotencyCache::EAcquire::Run && c.Owns()) {
      if (finish.wait_for(10s) != std::future_status::ready) return std::string("timeout");
      c.Complete("second run");
      return std::string("ran");
    }
    return r == TIdempotencyCache::EAcquire::Replay ? "replay:" + t : std::string("other");
  };
  auto w1 = std::async(std::launch::async, waiter);
  auto w2 = std::async(std::launch::async, waiter);
  ASSERT_TRUE(WaitUntil([&] { return cache.WaitingCount() == 2; }, kReplayWaitLimit, kReplayPollEvery));
  first.Release();  // no outcome (a plain failure): one waiter runs instead
  ASSERT_TRUE(WaitUntil([&] { return cache.WaitingCount() == 1; }, kReplayWaitLimit, kReplayPollEvery));
  ownerMayFinish.set_value();
  ASSERT_EQ(w1.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(w2.wait_for(10s), std::future_status::ready);
  std::multiset<std::string> results{w1.get(), w2.get()};
  EXPECT_EQ(results, (std::multiset<std::string>{"ran", "replay:second run"}));
}

// A key names one request: a request of another identity under it is refused
// at once, while the key's request runs and once its outcome is stored, and
// nothing changes; one of the same identity waits and replays as before. The
// identity counts in the entry's bytes.
TEST(IdempotencyCacheTest, AKeyNamesOneRequest) {
  using EAcquire = TIdempotencyCache::EAcquire;
  TFakeClock clock;
  // Waits long enough that a request waiting where it must not hangs the test.
  TIdempotencyCache cache(30000, 10, clock, /*InFlightWaitMs=*/600000);
  const std::string a(64, 'a'), b(64, 'b');
  auto acquire = [&](const char* Key, const std::string& Request) {
    return std::async(std::launch::async, [&cache, Key, Request] {
      std::string text = "left over";
      TIdempotencyCache::TClaim claim;
      const EAcquire got = cache.Acquire(Key, text, claim, "127.0.0.2", Request);
      return std::make_tuple(got, text, claim.Owns());
    });
  };
  using TGot = std::tuple<EAcquire, std::string, bool>;
  const TGot refused{EAcquire::OtherRequest, "", false};

  std::string text;
  TIdempotencyCache::TClaim running;
  ASSERT_EQ(cache.Acquire("k", text, running, "127.0.0.1", a), EAcquire::Run);
  for (const std::string& other : {b, std::string()}) {
    auto got = acquire("k", other);
    ASSERT_EQ(got.wait_for(kReplayWaitLimit), std::future_status::ready);
    EXPECT_EQ(got.get(), refused);
  }
  auto retry = acquire(" k ", a);
  ASSERT_TRUE(WaitUntil([&] { return cache.WaitingCount() == 1; }, kReplayWaitLimit, kReplayPollEvery));
  auto whileWaiting = acquire("k", b);
  ASSERT_EQ(whileWaiting.wait_for(kReplayWaitLimit), std::future_status::ready);
  EXPECT_EQ(whileWaiting.get(), refused);
  running.Complete("outcome of a");
  ASSERT_EQ(retry.wait_for(kReplayWaitLimit), std::future_status::ready);
  EXPECT_EQ(retry.get(), TGot(EAcquire::Replay, "outcome of a", false));
  EXPECT_EQ(cache.StoredBytes(), 1u + 12u + 64u);

  for (const std::string& other : {b, std::string()}) {
    auto got = acquire("k", other);
    ASSERT_EQ(got.wait_for(kReplayWaitLimit), std::future_status::ready);
    EXPECT_EQ(got.get(), refused);
  }
  EXPECT_EQ(Get(cache, "k"), "outcome of a");
  EXPECT_EQ(cache.EntryCount(), 1u);
  EXPECT_EQ(cache.StoredBytes(), 1u + 12u + 64u);
  auto stored = acquire("k", a);
  ASSERT_EQ(stored.wait_for(kReplayWaitLimit), std::future_status::ready);
  EXPECT_EQ(stored.get(), TGot(EAcquire::Replay, "outcome of a", false));

  // Once the entry has expired the key is free for any request.
  clock.Advance(30001);
  auto later = acquire("k", b);
  ASSERT_EQ(later.wait_for(kReplayWaitLimit), std::future_status::ready);
  EXPECT_EQ(later.get(), TGot(EAcquire::Run, "", true));
}

// A slot let go without an outcome goes to whichever request takes it first;
// when that is one of another identity, the request that waited for the slot
// is refused, never given the other's outcome.
TEST(IdempotencyCacheTest, AReleasedSlotTakenByAnotherRequestRefusesItsWaiter) {
  using EAcquire = TIdempotencyCache::EAcquire;
  TFakeClock clock;
  TIdempotencyCache cache(30000, 100, clock, /*InFlightWaitMs=*/600000);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    const std::string key = "k" + std::to_string(round);
    std::string text;
    TIdempotencyCache::TClaim first;
    ASSERT_EQ(cache.Acquire(key, text, first, "", "a"), EAcquire::Run);
    auto waiter = std::async(std::launch::async, [&] {
      std::string t;
      TIdempotencyCache::TClaim c;
      const EAcquire got = cache.Acquire(key, t, c, "", "a");
      if (got == EAcquire::Run) c.Complete("a ran");
      return std::make_pair(got, t);
    });
    ASSERT_TRUE(WaitUntil([&] { return cache.WaitingCount() == 1; }, kReplayWaitLimit, kReplayPollEvery));
    first.Release();
    TIdempotencyCache::TClaim other;
    const EAcquire got = cache.Acquire(key, text, other, "", "b");
    if (got == EAcquire::Run) other.Complete("b ran");
    ASSERT_EQ(waiter.wait_for(kReplayWaitLimit), std::future_status::ready);
    const auto waited = waiter.get();
    if (got == EAcquire::Run) {
      EXPECT_EQ(waited, std::make_pair(EAcquire::OtherRequest, std::string()));
      EXPECT_EQ(Get(cache, key), "b ran");
    } else {
      EXPECT_EQ(got, EAcquire::OtherRequest);
      EXPECT_EQ(text, "");
      EXPECT_EQ(waited.first, EAcquire::Run);
      EXPECT_EQ(Get(cache, key), "a ran");
    }
  }
}

TEST(IdempotencyCacheTest, WaitIsBoundedAndOtherKeysNeverWait) {
  TFakeClock clock;
  TIdempotencyCache cache(30000, 10, clock, /*InFlightWaitMs=*/30);
  std::string text;
  TIdempotencyCache::TClaim first;
  ASSERT_EQ(cache.Acquire("k", text, first), TIdempotencyCache::EAcquire::Run);

  TIdempotencyCache::TClaim other;
  EXPECT_EQ(cache.Acquire("k2", text, other), TIdempotencyCache::EAcquire::Run);
  EXPECT_TRUE(other.Owns());

  auto late = std::async(std::launch::async, [&] {
    std::string t;
    TIdempotencyCache::TClaim c;
    auto r = cache.Acquire("k", t, c);
    return std::make_pair(r, c.Owns());
  });
  ASSERT_EQ(late.wait_for(10s), std::future_status::ready);
  auto got = late.get();
  EXPECT_EQ(got.first, TIdempotencyCache::EAcquire::InProgress);
  EXPECT_FALSE(got.second);

  first.Complete("done");
  TIdempotencyCache::TClaim again;
  EXPECT_EQ(cache.Acquire("k", text, again), TIdempotencyCache::EAcquire::Replay);
  EXPECT_EQ(text, "done");
  EXPECT_EQ(cache.WaitingCount(), 0u);
}

// The cache against a plain model of its rules: at a limit the expired entries
// go first; an address past its share of entries or of bytes loses its own
// entry stored first, and an outcome larger than its byte share is not kept;
// the limits then remove the entry of the earliest creation time (store order
// among equal times); the sweep runs at most every 10 s of wall time and removes what
// expired before it, and a lookup removes an expired entry it finds. Random
// stores with mixed TTLs and addresses, lookups and wall-clock steps (backwards
// too) must leave both with the same entries, counts and bytes after every step.
class TCacheModel {
 public:
  TCacheModel(std::int64_t TtlMs, std::size_t MaxEntries, std::size_t MaxBytes)
      : TtlMs(TtlMs),
        MaxEntries(MaxEntries),
        MaxBytes(MaxBytes),
        Share(std::max<std::size_t>(1, MaxEntries / 8)),
        ByteShare(MaxBytes / 8) {}

  void Store(const std::string& Key, const std::string& Text, std::int64_t Ttl, TDateTime Now,
             const std::string& Address = "") {
    Sweep(Now);
    Drop(Key);
    const std::size_t size = Key.size() + Text.size();
    if (size > (Address.empty() ? MaxBytes : ByteShare)) return;
    Entries[Key] = {Text, Now, IncMilliseconds(Now, Ttl > 0 ? Ttl : TtlMs), Seq++, Address};
    Bytes += size;
    THeld& held = Held[Address];
    ++held.Count;
    held.Bytes += size;
    auto overShare = [&] {
      return !Address.empty() && (held.Count > Share || held.Bytes > ByteShare);
    };
    auto over = [&] { return Entries.size() > MaxEntries || Bytes > MaxBytes; };
    if (overShare() || over()) DropExpired(Now);
    while (overShare()) {
      auto first = Entries.end();
      for (auto it = Entries.begin(); it != Entries.end(); ++it)
        if (it->second.Address == Address &&
            (first == Entries.end() || it->second.Seq < first->second.Seq))
          first = it;
      Drop(first->first);
    }
    while (over()) {
      auto oldest = Entries.begin();
      for (auto it = Entries.begin(); it != Entries.end(); ++it)
        if (std::make_pair(it->second.Created, it->second.Seq) <
            std::make_pair(oldest->second.Created, oldest->second.Seq))
          oldest = it;
      Drop(oldest->first);
    }
  }
  std::string Get(const std::string& Key, TDateTime Now) {
    Sweep(Now);
    auto it = Entries.find(Key);
    if (it == Entries.end()) return "<miss>";
    if (it->second.Expires < Now) {
      Drop(Key);
      return "<miss>";
    }
    return it->second.Text;
  }
  std::size_t Count() const { return Entries.size(); }
  std::size_t StoredBytes() const { return Bytes; }

 private:
  struct TEntry {
    std::string Text;
    TDateTime Created, Expires;
    std::uint64_t Seq;
    std::string Address;
  };
  void Sweep(TDateTime Now) {
    if (NextSweep > 0 && NextSweep > Now) return;
    NextSweep = IncMilliseconds(Now, 10000);
    DropExpired(Now);
  }
  void DropExpired(TDateTime Now) {
    for (auto it = Entries.begin(); it != Entries.end();) {
      auto next = std::next(it);
      if (it->second.Expires < Now) Drop(it->first);
      it = next;
    }
  }
  void Drop(const std::string& Key) {
    auto it = Entries.find(Key);
    if (it == Entries.end()) return;
    Bytes -= Key.size() + it->second.Text.size();
    THeld& held = Held[it->second.Address];
    --held.Count;
    held.Bytes -= Key.size() + it->second.Text.size();
    Entries.erase(it);
  }
  std::int64_t TtlMs;
  std::size_t MaxEntries, MaxBytes, Share, ByteShare;
  std::map<std::string, TEntry> Entries;
  struct THeld {
    std::size_t Count = 0, Bytes = 0;
  };
  std::map<std::string, THeld> Held;  // by address
  std::size_t Bytes = 0;
  TDateTime NextSweep = 0;
  std::uint64_t Seq = 0;
};

TEST(IdempotencyCacheTest, LimitsAndSweepFollowTheModelOverRandomSteps) {
  struct Case {
    const char* Name;
    std::uint32_t Seed;
    int Keys;  // distinct keys drawn from
    int MaxEntries;
    std::size_t MaxBytes;
    bool MixedTtls;   // besides the cache's own TTL (given as 0 or as its value)
    bool ClockSteps;  // the wall clock also goes back
    int Steps;
    int Addresses = 0;  // stores come from so many addresses, or from none
  } cases[] = {
      {"count limit, own TTL", 1, 60, 20, TIdempotencyCache::kDefaultMaxBytes, false, false, 4000},
      {"byte limit, own TTL", 2, 60, 1000, 600, false, false, 4000},
      {"both limits, mixed TTLs", 3, 60, 20, 500, true, false, 4000},
      {"both limits, mixed TTLs, clock steps back", 4, 60, 20, 500, true, true, 4000},
      {"own TTL, clock steps back", 5, 60, 20, 500, false, true, 4000},
      {"many keys through the index", 6, 5000, 1500, TIdempotencyCache::kDefaultMaxBytes, true,
       true, 30000},
      {"shares of a few addresses, mixed TTLs", 7, 60, 24, TIdempotencyCache::kDefaultMaxBytes,
       true, false, 4000, 3},
      {"shares and both limits, many addresses, clock steps back", 8, 200, 16, 800, true, true,
       8000, 12},
      {"shares through the index", 9, 5000, 1500, TIdempotencyCache::kDefaultMaxBytes, true, true,
       12000, 4},
      {"byte shares, some outcomes past a share, clock steps back", 10, 60, 1000, 320, true, true,
       6000, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TFakeClock clock;
    TIdempotencyCache cache(30000, c.MaxEntries, clock, 0, c.MaxBytes);
    TCacheModel model(30000, c.MaxEntries, c.MaxBytes);
    std::mt19937 random(c.Seed);
    auto pick = [&](int N) { return static_cast<int>(random() % static_cast<std::uint32_t>(N)); };
    const std::int64_t ttls[] = {0, 30000, 500, 5000, 120000};
    const std::int64_t advances[] = {0, 0, 1, 1, 7, 250, 3000, 11000};
    for (int step = 0; step < c.Steps; ++step) {
      const std::string key = "key-" + std::to_string(pick(c.Keys));
      const int what = pick(100);
      if (what < 45) {
        const std::string text(static_cast<std::size_t>(pick(48)),
                               static_cast<char>('a' + pick(26)));
        const std::int64_t ttl = ttls[pick(c.MixedTtls ? 5 : 2)];
        // Address 0 is none.
        const int from = c.Addresses > 0 ? pick(c.Addresses + 1) : 0;
        const std::string address = from > 0 ? "10.0.0." + std::to_string(from) : "";
        cache.Store(key, text, ttl, address);
        model.Store(key, text, ttl, clock.Now(), address);
      } else if (what < 85) {
        ASSERT_EQ(Get(cache, key), model.Get(key, clock.Now())) << "step " << step;
      } else if (c.ClockSteps && what < 88) {
        clock.SetNow(IncMilliseconds(clock.Now(), -(1 + pick(20000))));
      } else {
        clock.Advance(advances[pick(8)]);
      }
      ASSERT_EQ(cache.EntryCount(), model.Count()) << "step " << step;
      ASSERT_EQ(cache.StoredBytes(), model.StoredBytes()) << "step " << step;
    }
    // Every key answers as the model does at the end.
    for (int k = 0; k < c.Keys; ++k) {
      const std::string key = "key-" + std::to_string(k);
      ASSERT_EQ(Get(cache, key), model.Get(key, clock.Now())) << key;
    }
  }
}

// Stores by one address: Times keys (Key0, Key1, ... when more than one), the
// clock moved AdvanceMs before each; Address "*" stands for a new address per key.
// An entry's text is its key, padded to Bytes of key and text when Bytes is set.
struct TShareStep {
  const char* Address;
  const char* Key;
  int Times;
  std::int64_t TtlMs;
  std::int64_t AdvanceMs;
  std::size_t Bytes = 0;
};

struct TShareCase {
  const char* Name;
  std::int32_t MaxEntries;
  std::vector<TShareStep> Steps;
  std::vector<std::string> Kept, Gone;
  std::size_t MaxBytes = TIdempotencyCache::kDefaultMaxBytes;
};

// One address holds at most an eighth of the entries (at least one) and of the
// bytes: past either, its new entry pushes out its own oldest, never another
// address's live one, and an outcome larger than its byte share is not kept;
// expired entries go first and hold no share; within the shares the oldest of
// all gives way at either bound. Each case runs with direct stores and with
// claims completed by the requests' addresses.
TEST(IdempotencyCacheTest, EachAddressHoldsAtMostItsShare) {
  const TShareCase cases[] = {
      {"past its share an address pushes out its own oldest",
       16,
       {{"victim", "v", 1, 0, 0}, {"attacker", "a", 100, 0, 1}},
       {"v", "a98", "a99"},
       {"a0", "a97"}},
      {"a share is at least one",
       3,
       {{"victim", "v", 1, 0, 0}, {"attacker", "a", 5, 0, 1}},
       {"v", "a4"},
       {"a3"}},
      {"expired entries go first and hold no share",
       16,
       {{"attacker", "long", 1, 0, 0},
        {"attacker", "short", 1, 500, 1},
        {"attacker", "new", 1, 0, 600}},
       {"long", "new"},
       {"short"}},
      {"within the shares the oldest of all gives way",
       8,
       {{"*", "k", 9, 0, 1}},
       {"k1", "k8"},
       {"k0"}},
      {"entries without an address are held to the limit only",
       8,
       {{"", "u", 9, 0, 1}},
       {"u1", "u8"},
       {"u0"}},
      {"a key stored again counts for the address that stored it",
       16,
       {{"first", "x", 1, 0, 0}, {"second", "x", 1, 0, 1}, {"first", "a", 2, 0, 1}},
       {"x", "a0", "a1"},
       {}},
      {"an address at its share keeps its newest entries across many stores",
       3000,
       {{"victim", "v", 1, 0, 0}, {"attacker", "a", 3100, 0, 0}},
       {"v", "a2725", "a3099"},
       {"a2724"}},
      {"large outcomes of one address stay within its byte share",
       3000,
       {{"victim", "v", 1, 0, 0}, {"attacker", "b", 300, 0, 1, 300 << 10}},
       {"v", "b273", "b299"},
       {"b0", "b272"}},
      {"past its byte share an address pushes out its own oldest",
       3000,
       {{"victim", "v", 1, 0, 0, 10}, {"attacker", "a", 100, 0, 1, 30}},
       {"v", "a97", "a99"},
       {"a0", "a96"},
       800},
      {"an outcome larger than its address's byte share is not kept",
       3000,
       {{"a", "small", 1, 0, 0, 50}, {"a", "big", 1, 0, 1, 101}, {"", "free", 1, 0, 1, 101}},
       {"small", "free"},
       {"big"},
       800},
      {"expired entries go first and hold no byte share",
       3000,
       {{"a", "long", 1, 0, 0, 40}, {"a", "short", 1, 500, 1, 40}, {"a", "new", 1, 0, 600, 40}},
       {"long", "new"},
       {"short"},
       800},
      {"a key stored again gives its old bytes back to its address",
       3000,
       {{"a", "x", 1, 0, 0, 60}, {"a", "x", 1, 0, 1, 60}, {"a", "y", 1, 0, 1, 40}},
       {"x", "y"},
       {},
       800},
      {"within the byte shares the oldest of all gives way at the byte bound",
       3000,
       {{"*", "k", 9, 0, 1, 100}},
       {"k1", "k8"},
       {"k0"},
       800},
      {"entries without an address are held to the byte bound only",
       3000,
       {{"", "u", 3, 0, 1, 300}},
       {"u1", "u2"},
       {"u0"},
       800},
  };
  for (const TShareCase& c : cases) {
    for (const bool byClaim : {false, true}) {
      SCOPED_TRACE(std::string(c.Name) + (byClaim ? ", by claims" : ", by stores"));
      TFakeClock clock;
      TIdempotencyCache cache(30000, c.MaxEntries, clock, 0, c.MaxBytes);
      int fresh = 0;
      std::map<std::string, std::size_t> sizes;
      auto textOf = [&](const std::string& Key) {
        std::string text = Key;
        if (sizes[Key] > 0) text.resize(sizes[Key] - Key.size(), '.');
        return text;
      };
      for (const TShareStep& step : c.Steps)
        for (int i = 0; i < step.Times; ++i) {
          clock.Advance(step.AdvanceMs);
          const std::string key = step.Times > 1 ? step.Key + std::to_string(i) : step.Key;
          const std::string address =
              std::string(step.Address) == "*" ? "10.1.0." + std::to_string(++fresh) : step.Address;
          sizes[key] = step.Bytes;
          const std::string stored = textOf(key);
          std::string text;
          TIdempotencyCache::TClaim claim;
          // A claim stores with the cache's own TTL, and only where no live entry is.
          if (byClaim && step.TtlMs == 0 &&
              cache.Acquire(key, text, claim, address) == TIdempotencyCache::EAcquire::Run)
            claim.Complete(stored);
          else
            cache.Store(key, stored, step.TtlMs, address);
        }
      // Large texts are compared without printing them.
      for (const std::string& key : c.Kept) EXPECT_TRUE(Get(cache, key) == textOf(key)) << key;
      std::string got;
      for (const std::string& key : c.Gone) EXPECT_FALSE(cache.TryGet(key, got)) << key;
    }
  }
  EXPECT_EQ(TIdempotencyCache::AddressShare(3000), 375u);
  EXPECT_EQ(TIdempotencyCache::AddressShare(7), 1u);
  EXPECT_EQ(TIdempotencyCache::AddressByteShare(TIdempotencyCache::kDefaultMaxBytes), 8u << 20);
}

// Expired entries hold nothing for their session either: the scope probe lets
// them go, also when no keyed request has reached the cache since.
TEST(IdempotencyCacheTest, ScopesHoldOnlyLiveEntries) {
  TFakeClock clock;
  TIdempotencyCache cache(5000, 100, clock);
  cache.Store("s1|m|k", "r", 0, "127.0.0.1");
  cache.Store("s2|m|k", "r", 60000, "127.0.0.1");
  EXPECT_TRUE(cache.HasEntriesInScope("s1"));
  clock.Advance(5001);
  EXPECT_FALSE(cache.HasEntriesInScope("s1"));
  EXPECT_TRUE(cache.HasEntriesInScope("s2"));
  EXPECT_EQ(cache.EntryCount(), 1u);
}

// A key whose slot is held keeps its node through any eviction: its entry may
// go (limit or expiry), the claim still completes into it, and replacing an
// entry moves it to the newest end whichever order it was kept in.
TEST(IdempotencyCacheTest, HeldSlotsSurviveEvictionAndReplacedKeysBecomeNewest) {
  TFakeClock clock;
  TIdempotencyCache cache(30000, 3, clock);
  std::string text;
  TIdempotencyCache::TClaim held;
  ASSERT_EQ(cache.Acquire("held", text, held), TIdempotencyCache::EAcquire::Run);
  cache.Store("held", "direct", 0);  // an entry beside the held slot
  for (const char* k : {"a", "b", "c", "d"}) {
    clock.Advance(1);
    cache.Store(k, k, 0);
  }
  EXPECT_EQ(Get(cache, "held"), "<miss>") << "the oldest entry went, its node stayed";
  EXPECT_EQ(cache.EntryCount(), 3u);
  // Its waiter is answered from the slot after the claim completes.
  auto waiter = std::async(std::launch::async, [&] {
    std::string t;
    TIdempotencyCache::TClaim c;
    return std::make_pair(cache.Acquire("held", t, c), t);
  });
  ASSERT_TRUE(WaitUntil([&] { return cache.WaitingCount() == 1; }, kReplayWaitLimit, kReplayPollEvery));
  for (const char* k : {"e", "f", "g"}) cache.Store(k, k, 0);
  held.Complete("outcome");
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiter.get(),
            std::make_pair(TIdempotencyCache::EAcquire::Replay, std::string("outcome")));
  EXPECT_EQ(Get(cache, "held"), "outcome");
  EXPECT_EQ(Get(cache, "e"), "<miss>");

  // An expired entry of a held key goes at the sweep; the claim stores anew.
  TIdempotencyCache::TClaim again;
  clock.Advance(31000);
  ASSERT_EQ(cache.Acquire("late", text, again), TIdempotencyCache::EAcquire::Run);
  cache.Store("late", "short-lived", 1000);
  clock.Advance(11000);
  EXPECT_EQ(Get(cache, "x"), "<miss>");  // the sweep
  EXPECT_EQ(cache.EntryCount(), 0u);
  again.Complete("late outcome");
  EXPECT_EQ(Get(cache, "late"), "late outcome");

  // Replacing: an entry of another TTL replaced by one of the own TTL and the
  // other way round; each becomes the newest and the oldest goes first.
  TIdempotencyCache mixed(30000, 3, clock);
  mixed.Store("p", "p1", 5000);
  clock.Advance(1);
  mixed.Store("q", "q1", 0);
  clock.Advance(1);
  mixed.Store("r", "r1", 0);
  clock.Advance(1);
  mixed.Store("p", "p2", 0);      // now the newest, kept with the own TTL
  mixed.Store("q", "q2", 60000);  // now the newest, kept with another TTL
  mixed.Store("s", "s1", 0);      // pushes out r, the oldest
  EXPECT_EQ(Get(mixed, "r"), "<miss>");
  EXPECT_EQ(Get(mixed, "p"), "p2");
  EXPECT_EQ(Get(mixed, "q"), "q2");
  EXPECT_EQ(Get(mixed, "s"), "s1");
  clock.Advance(40000);  // past the own TTL, within q's
  EXPECT_EQ(Get(mixed, "q"), "q2");
  EXPECT_EQ(mixed.EntryCount(), 1u);
}

}  // namespace
}  // namespace vessor
