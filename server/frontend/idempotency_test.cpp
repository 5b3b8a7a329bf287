#include "server/frontend/idempotency.h"
#include "server/foundation/test_wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <thread>

namespace vessor {
namespace {

using namespace std::chrono_literals;

std::string Get(TIdempotencyCache& Cache, const std::string& Key) {
  std::string text;
  return Cache.TryGet(Key, text) ? text : "<miss>";
}

// How long waits for another thread may take, and how often they look.
constexpr auto kWaitLimit = 10s;
constexpr auto kPollEvery = 1ms;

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
  ASSERT_TRUE(WaitUntil([&] { return cache.WaitingCount() == 1; }, kWaitLimit, kPollEvery));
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
  ASSERT_TRUE(WaitUntil([&] { return cache.WaitingCount() == 1; }, kWaitLimit, kPollEvery));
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
  ASSERT_TRUE(WaitUntil([&] { return cache.WaitingCount() == 2; }, kWaitLimit, kPollEvery));
  first.Release();  // no outcome (a plain failure): one waiter runs instead
  ASSERT_TRUE(WaitUntil([&] { return cache.WaitingCount() == 1; }, kWaitLimit, kPollEvery));
  ownerMayFinish.set_value();
  ASSERT_EQ(w1.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(w2.wait_for(10s), std::future_status::ready);
  std::multiset<std::string> results{w1.get(), w2.get()};
  EXPECT_EQ(results, (std::multiset<std::string>{"ran", "replay:second run"}));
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

}  // namespace
}  // namespace vessor
