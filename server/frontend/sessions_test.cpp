#include "server/frontend/sessions.h"
#include "server/frontend/idempotency.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vessor {
namespace {

constexpr std::int64_t kTimeout = 1800000;
constexpr std::int64_t kMinute = 60000;

bool IsNewGuidId(const std::string& id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

struct TNormCase {
  const char* Header;
  const char* Expected;  // nullptr: a new GUID id
};

class SessionNormalisationTest : public ::testing::TestWithParam<TNormCase> {};

TEST_P(SessionNormalisationTest, ResolvesHeaderToId) {
  TFakeClock clock;
  TSessionManager sessions(kTimeout, clock);
  const TNormCase& c = GetParam();
  TSessionInfo s = sessions.ResolveSession(c.Header, "10.0.0.1");
  if (c.Expected == nullptr) {
    EXPECT_TRUE(IsNewGuidId(s.SessionId)) << s.SessionId;
    EXPECT_NE(sessions.ResolveSession(c.Header, "10.0.0.1").SessionId, s.SessionId);
  } else {
    EXPECT_EQ(s.SessionId, c.Expected);
  }
  EXPECT_EQ(s.ClientIp, "10.0.0.1");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionNormalisationTest,
    ::testing::Values(TNormCase{"", nullptr}, TNormCase{"   \t ", nullptr},
                      TNormCase{"{}", nullptr},
                      TNormCase{"  {ABCDEF01-2345-6789-ABCD-EF0123456789}  ",
                                "abcdef01-2345-6789-abcd-ef0123456789"},
                      TNormCase{"abcdef01-2345-6789-abcd-ef0123456789",
                                "abcdef01-2345-6789-abcd-ef0123456789"},
                      TNormCase{"my-client", "my-client"}, TNormCase{"My{Cli}ent", "myclient"},
                      // Ids of server tasks are refused: the client gets a fresh id instead.
                      TNormCase{"server:fw-task-1", nullptr}, TNormCase{" {SERVER:abc} ", nullptr},
                      TNormCase{"myserver:abc", "myserver:abc"}));

TEST(SessionManagerTest, SameSessionFoundWithOrWithoutBracesAndAnyCase) {
  TFakeClock clock;
  TSessionManager sessions(kTimeout, clock);
  TSessionInfo first = sessions.ResolveSession("{ABCDEF01-2345-6789-ABCD-EF0123456789}", "a");
  clock.Advance(1000);
  for (const char* h :
       {"abcdef01-2345-6789-abcd-ef0123456789", "ABCDEF01-2345-6789-abcd-EF0123456789",
        " {abcdef01-2345-6789-abcd-ef0123456789} "}) {
    TSessionInfo again = sessions.ResolveSession(h, "b");
    EXPECT_EQ(again.SessionId, first.SessionId);
    EXPECT_EQ(again.CreatedAt, first.CreatedAt);
  }
  EXPECT_EQ(sessions.SessionCount(), 1u);
}

TEST(SessionManagerTest, LatestAddressKeptAndLastSeenMoves) {
  TFakeClock clock;
  TSessionManager sessions(kTimeout, clock);
  TSessionInfo a = sessions.ResolveSession("s1", "10.0.0.1");
  clock.Advance(5000);
  TSessionInfo b = sessions.ResolveSession("s1", "10.0.0.2");
  EXPECT_EQ(b.ClientIp, "10.0.0.2");
  EXPECT_EQ(b.CreatedAt, a.CreatedAt);
  EXPECT_EQ(DateTimeToMs(b.LastSeen) - DateTimeToMs(a.LastSeen), 5000);
  EXPECT_EQ(sessions.SessionCount(), 1u);
}

TEST(SessionManagerTest, ExpiresAfterThirtyMinutesIdle) {
  TFakeClock clock;
  TSessionManager sessions(kTimeout, clock);
  TSessionInfo a = sessions.ResolveSession("s1", "10.0.0.1");
  clock.Advance(kTimeout);  // exactly the time-out: still alive
  TSessionInfo b = sessions.ResolveSession("s1", "10.0.0.1");
  EXPECT_EQ(b.CreatedAt, a.CreatedAt);
  clock.Advance(kTimeout + 1);
  TSessionInfo c = sessions.ResolveSession("s1", "10.0.0.9");
  EXPECT_EQ(c.SessionId, "s1");
  EXPECT_NE(c.CreatedAt, a.CreatedAt);
  EXPECT_EQ(c.CreatedAt, c.LastSeen);
  EXPECT_EQ(c.ClientIp, "10.0.0.9");
}

// The ids a sweep removes reach the listener (which gives back what those
// clients left attached), each once.
TEST(SessionManagerTest, ExpiredSessionsReachTheListener) {
  TFakeClock clock;
  TSessionManager sessions(kTimeout, clock);
  std::vector<std::vector<std::string>> told;
  sessions.SetExpiredSessionsListener(
      [&](const std::vector<std::string>& Expired) { told.push_back(Expired); });
  sessions.ResolveSession("old", "10.0.0.1");
  clock.Advance(20 * kMinute);
  sessions.ResolveSession("young", "10.0.0.2");
  clock.Advance(10 * kMinute + 1);
  sessions.ResolveSession("young", "10.0.0.2");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], std::vector<std::string>{"old"});
  clock.Advance(kMinute);
  sessions.ResolveSession("young", "10.0.0.2");
  EXPECT_EQ(told.size(), 1u);
}

TEST(SessionManagerTest, UsedEveryTwentyNineMinutesNeverExpires) {
  TFakeClock clock;
  TSessionManager sessions(kTimeout, clock);
  TSessionInfo a = sessions.ResolveSession("s1", "x");
  for (int i = 0; i < 20; ++i) {
    clock.Advance(29 * kMinute);
    EXPECT_EQ(sessions.ResolveSession("s1", "x").CreatedAt, a.CreatedAt) << i;
  }
}

TEST(SessionManagerTest, SweepRunsAtMostEveryTenSeconds) {
  TFakeClock clock;
  TSessionManager sessions(kTimeout, clock);
  sessions.ResolveSession("old", "x");  // first call sweeps and schedules the next
  clock.Advance(kTimeout - 5000);
  sessions.ResolveSession("other", "x");  // sweeps: "old" is not yet idle long enough
  clock.Advance(6000);                    // "old" now idle > time-out; next sweep due in 4 s
  sessions.ResolveSession("other", "x");
  EXPECT_EQ(sessions.SessionCount(), 2u);
  clock.Advance(3999);
  sessions.ResolveSession("other", "x");
  EXPECT_EQ(sessions.SessionCount(), 2u);
  clock.Advance(1);
  sessions.ResolveSession("other", "x");
  EXPECT_EQ(sessions.SessionCount(), 1u);
}

TEST(SessionManagerTest, WallClockJumpExpiresEverySessionAtNextSweep) {
  TFakeClock clock;
  TSessionManager sessions(kTimeout, clock);
  sessions.ResolveSession("a", "x");
  sessions.ResolveSession("b", "x");
  clock.SetNow(IncMilliseconds(clock.Now(), kTimeout + 60000));
  sessions.ResolveSession("c", "x");
  EXPECT_EQ(sessions.SessionCount(), 1u);
}

// The sweep removes exactly the sessions idle past the time-out, whatever the
// order they were last used in: also one used while the wall clock stood
// earlier, whose last use is then the oldest.
TEST(SessionManagerTest, SweepRemovesExactlyTheIdleSessions) {
  TFakeClock clock;
  TSessionManager sessions(kTimeout, clock);
  const TDateTime start = clock.Now();
  for (int i = 0; i < 1000; ++i) sessions.ResolveSession("s" + std::to_string(i), "x");
  clock.Advance(20 * kMinute);
  for (int i = 0; i < 1000; i += 2) sessions.ResolveSession("s" + std::to_string(i), "x");
  clock.SetNow(IncMilliseconds(start, -5 * kMinute));
  sessions.ResolveSession("back", "x");
  clock.SetNow(IncMilliseconds(start, 26 * kMinute + 1));
  sessions.ResolveSession("now", "x");  // sweeps: "back" is idle for more than 31 minutes
  EXPECT_EQ(sessions.SessionCount(), 1001u);
  clock.SetNow(IncMilliseconds(start, 31 * kMinute));
  const TSessionInfo odd = sessions.ResolveSession("s1", "y");  // replaced: idle too long
  EXPECT_EQ(odd.CreatedAt, clock.Now());
  EXPECT_EQ(sessions.SessionCount(), 1000u / 2 + 2u) << "the even ones, \"now\" and \"s1\"";
  EXPECT_EQ(sessions.ResolveSession("s0", "x").CreatedAt, start) << "used 11 minutes ago";
  EXPECT_NE(sessions.ResolveSession("back", "x").CreatedAt, IncMilliseconds(start, -5 * kMinute));
}

// Long ids are refused before the table is touched; new sessions past their
// address's share or past the total of sessions that own something are refused, while live sessions
// are found from any address at the limits; expired sessions give their room back.
TEST(SessionManagerTest, LimitsRefuseOnlyNewSessions) {
  TFakeClock clock;
  TSessionLimits limits;
  limits.MaxIdChars = 8;
  limits.MaxPerAddress = 2;
  limits.MaxTotal = 3;
  TSessionManager sessions(kTimeout, clock, limits);
  // Every session owns something here: none may make room for another.
  sessions.SetOwnershipProbe([](const std::string&) { return ESessionHold::Owns; });
  ESessionRefusal why = ESessionRefusal::None;
  auto resolve = [&](const std::string& Id, const std::string& From) {
    return sessions.ResolveSession(Id, From, why).SessionId;
  };
  EXPECT_EQ(resolve("123456789", "a"), "");
  EXPECT_EQ(why, ESessionRefusal::IdTooLong);
  EXPECT_THROW(sessions.ResolveSession("123456789", "a"), std::runtime_error);
  EXPECT_EQ(sessions.SessionCount(), 0u);
  EXPECT_EQ(resolve(" {ABCDEFGH} ", "a"), "abcdefgh");
  EXPECT_EQ(why, ESessionRefusal::None);
  EXPECT_EQ(resolve("a2", "a"), "a2");
  for (const char* id : {"a3", ""}) {
    EXPECT_EQ(resolve(id, "a"), "") << id;
    EXPECT_EQ(why, ESessionRefusal::TooManySessions);
  }
  EXPECT_EQ(resolve("b1", "b"), "b1");
  EXPECT_EQ(resolve("c1", "c"), "");  // the total
  EXPECT_EQ(why, ESessionRefusal::TooManySessions);
  EXPECT_THROW(sessions.ResolveSession("c1", "c"), std::runtime_error);
  EXPECT_EQ(resolve("A2", "c"), "a2");
  EXPECT_EQ(why, ESessionRefusal::None);
  EXPECT_EQ(sessions.SessionCount(), 3u);

  clock.Advance(kTimeout + TSessionManager::kCleanupIntervalMs);
  EXPECT_EQ(resolve("c1", "c"), "c1");
  EXPECT_EQ(resolve("a3", "a"), "a3");
  EXPECT_EQ(resolve("a4", "a"), "a4");
  EXPECT_EQ(sessions.SessionCount(), 3u);
}

TEST(SessionManagerTest, ConcurrentResolvesKeepOneEntryPerId) {
  TSessionManager sessions(kTimeout);
  std::vector<std::future<void>> done;
  for (int t = 0; t < 8; ++t)
    done.push_back(std::async(std::launch::async, [&sessions, t] {
      for (int i = 0; i < 500; ++i)
        sessions.ResolveSession("id" + std::to_string(i % 50), "ip" + std::to_string(t));
    }));
  for (auto& f : done) ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(sessions.SessionCount(), 50u);
}

// What the probe says each session owns; the probe runs on the resolving
// threads, so it is read under a lock of its own.
class TOwners {
 public:
  void Set(const std::string& Id, bool Owns) {
    Hold(Id, Owns ? ESessionHold::Owns : ESessionHold::Nothing);
  }
  void Hold(const std::string& Id, ESessionHold What) {
    std::lock_guard<std::mutex> lock(Mu);
    if (What != ESessionHold::Nothing)
      Held[Id] = What;
    else
      Held.erase(Id);
  }
  ESessionHold Owns(const std::string& Id) {
    std::lock_guard<std::mutex> lock(Mu);
    ++Asked;
    auto it = Held.find(Id);
    return it == Held.end() ? ESessionHold::Nothing : it->second;
  }
  std::size_t AskedCount() {
    std::lock_guard<std::mutex> lock(Mu);
    return Asked;
  }
  TSessionManager::TOwnershipProbe Probe() {
    return [this](const std::string& Id) { return Owns(Id); };
  }

 private:
  std::mutex Mu;
  std::map<std::string, ESessionHold> Held;
  std::size_t Asked = 0;
};

// A client that sends no id makes a session per request; sessions that own
// nothing make room for them, least recently used first, so such a poller is
// never refused, and neither is a new client at another address once many
// addresses have filled the total. Sessions that own something (what the probe
// reports, a request in progress) stay, with their creation time.
TEST(SessionManagerTest, SessionsOwningNothingMakeRoom) {
  TFakeClock clock;
  TSessionLimits limits;
  limits.MaxPerAddress = 5;
  limits.MaxTotal = 40;
  TSessionManager sessions(kTimeout, clock, limits);
  TOwners owners;
  sessions.SetOwnershipProbe(owners.Probe());
  ESessionRefusal why = ESessionRefusal::None;

  const TSessionInfo locker = sessions.ResolveSession("locker", "127.0.0.1", why);
  owners.Set("locker", true);
  TSessionRequest running = sessions.BeginRequest("running", "127.0.0.1", why);
  const TSessionInfo idle = sessions.ResolveSession("idle", "127.0.0.1", why);
  for (int i = 0; i < 2000; ++i) {
    clock.Advance(1);
    TSessionRequest poll = sessions.BeginRequest("", "127.0.0.1", why);
    ASSERT_EQ(why, ESessionRefusal::None) << i;
    ASSERT_EQ(poll.Info().SessionId.size(), 36u);
  }
  EXPECT_LE(sessions.SessionCount(), 5u);
  EXPECT_EQ(sessions.OwningSessionCount(), 2u);  // the running request, and the lock once asked
  EXPECT_EQ(sessions.ResolveSession("locker", "127.0.0.1", why).CreatedAt, locker.CreatedAt);
  EXPECT_EQ(sessions.ResolveSession("running", "127.0.0.1", why).CreatedAt,
            running.Info().CreatedAt);
  // A forgotten id, presented again, is adopted as it stands.
  EXPECT_EQ(sessions.ResolveSession("idle", "127.0.0.2", why).SessionId, idle.SessionId);
  EXPECT_EQ(why, ESessionRefusal::None);

  // 400 addresses fill the total; a new client at any address is still served.
  for (int a = 0; a < 400; ++a)
    for (int i = 0; i < 3; ++i) {
      const std::string from =
          "127.0." + std::to_string(a / 200 + 1) + "." + std::to_string(a % 200);
      sessions.ResolveSession("", from, why);
      ASSERT_EQ(why, ESessionRefusal::None) << from;
    }
  EXPECT_EQ(sessions.SessionCount(), 40u);
  EXPECT_EQ(sessions.ResolveSession("newcomer", "127.0.9.9", why).SessionId, "newcomer");
  EXPECT_EQ(sessions.ResolveSession("locker", "127.0.0.1", why).CreatedAt, locker.CreatedAt);
  EXPECT_EQ(sessions.ResolveSession("running", "127.0.0.1", why).CreatedAt,
            running.Info().CreatedAt);
  EXPECT_GE(owners.AskedCount(), 1200u);  // one probe for each session that made room
}

struct TOwningCase {
  const char* Name;
  bool ByRequest;  // a request in progress, else what the probe finds
};

class SessionOwningTest : public ::testing::TestWithParam<TOwningCase> {};

// Sessions that own something fill an address's share and the total as
// before: a new session is refused while they own it, is never made room for
// by them, and is served once what they owned is gone.
TEST_P(SessionOwningTest, OwningSessionsCountTowardRefusal) {
  const TOwningCase& c = GetParam();
  TFakeClock clock;
  TSessionLimits limits;
  limits.MaxPerAddress = 3;
  limits.MaxTotal = 5;
  TSessionManager sessions(kTimeout, clock, limits);
  TOwners owners;
  sessions.SetOwnershipProbe(owners.Probe());
  ESessionRefusal why = ESessionRefusal::None;
  std::vector<TSessionRequest> running;
  std::vector<TSessionInfo> made;
  auto own = [&](const std::string& Id, const std::string& From) {
    if (c.ByRequest) {
      running.push_back(sessions.BeginRequest(Id, From, why));
      made.push_back(running.back().Info());
    } else {
      made.push_back(sessions.ResolveSession(Id, From, why));
      owners.Set(Id, true);
    }
    EXPECT_EQ(why, ESessionRefusal::None) << Id;
  };
  for (const char* id : {"a1", "a2", "a3"}) own(id, "127.0.0.1");
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(sessions.ResolveSession("", "127.0.0.1", why).SessionId, "") << i;
    EXPECT_EQ(why, ESessionRefusal::TooManySessions);
  }
  own("b1", "127.0.0.2");
  sessions.ResolveSession("b-idle", "127.0.0.2", why);  // owns nothing: makes room
  own("b2", "127.0.0.2");
  for (const char* from : {"127.0.0.2", "127.0.0.3"}) {
    EXPECT_EQ(sessions.ResolveSession("", from, why).SessionId, "") << from;
    EXPECT_EQ(why, ESessionRefusal::TooManySessions);
  }
  EXPECT_EQ(sessions.OwningSessionCount(), 5u);

  // a1 lets go of what it owned: room comes back (those found owning are asked
  // again once the interval has passed), and the poller's own sessions make room after.
  if (c.ByRequest)
    running.front().End();
  else
    owners.Set("a1", false);
  clock.Advance(TSessionManager::kCleanupIntervalMs);
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(sessions.ResolveSession("", "127.0.0.3", why).SessionId.empty()) << i;
    EXPECT_EQ(why, ESessionRefusal::None);
  }
  EXPECT_EQ(sessions.SessionCount(), 5u);
  for (std::size_t i = 1; i < made.size(); ++i)
    EXPECT_EQ(sessions.ResolveSession(made[i].SessionId, "127.0.0.4", why).CreatedAt,
              made[i].CreatedAt)
        << made[i].SessionId;
}

INSTANTIATE_TEST_SUITE_P(Owners, SessionOwningTest,
                         ::testing::Values(TOwningCase{"Probe", false},
                                           TOwningCase{"RequestInProgress", true}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// Pollers at several addresses and clients that hold something, at once: no
// poller is refused, and no session that owns something is forgotten.
TEST(SessionManagerTest, OverlappingPollersNeverForgetOwners) {
  TSessionLimits limits;
  limits.MaxPerAddress = 8;
  limits.MaxTotal = 24;
  TSessionManager sessions(kTimeout, SystemClock(), limits);
  TOwners owners;
  sessions.SetOwnershipProbe(owners.Probe());
  ESessionRefusal why = ESessionRefusal::None;
  std::vector<TSessionInfo> holders;
  for (int i = 0; i < 6; ++i) {
    const std::string id = "holder" + std::to_string(i);
    holders.push_back(sessions.ResolveSession(id, "127.0.1." + std::to_string(i % 3), why));
    owners.Set(id, true);
  }
  std::atomic<int> refusals{0};
  std::vector<std::future<void>> done;
  for (int t = 0; t < 6; ++t)
    done.push_back(std::async(std::launch::async, [&, t] {
      const std::string from = "127.0.1." + std::to_string(t % 4);
      for (int i = 0; i < 1500; ++i) {
        ESessionRefusal refused = ESessionRefusal::None;
        // Header-less polls, and one client that comes back with its id.
        const std::string header = i % 5 == 0 ? "client" + std::to_string(t) : "";
        TSessionRequest poll = sessions.BeginRequest(header, from, refused);
        if (refused != ESessionRefusal::None) ++refusals;
        if (i % 7 == 0) sessions.ResolveSession("holder" + std::to_string(i % 6), from, refused);
      }
    }));
  for (auto& f : done) ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(refusals.load(), 0);
  EXPECT_LE(sessions.SessionCount(), 24u);
  for (const TSessionInfo& info : holders)
    EXPECT_EQ(sessions.ResolveSession(info.SessionId, "127.0.2.1", why).CreatedAt, info.CreatedAt)
        << info.SessionId;
}

struct THoldCase {
  const char* Name;
  ESessionHold Hold;
  bool MakesRoom;  // forgotten for a new session at the limit
  bool Detached;   // the listener is told of it
};

class SessionHoldTest : public ::testing::TestWithParam<THoldCase> {};

// What the probe finds decides at a limit: a session that holds nothing is
// forgotten; one that has only attachments too, and the listener is told, so
// that it is detached as its expiry would detach it; one that owns something
// stays and the newcomer is refused.
TEST_P(SessionHoldTest, WhatASessionHoldsDecidesWhetherItMakesRoom) {
  const THoldCase& c = GetParam();
  TFakeClock clock;
  TSessionLimits limits;
  limits.MaxPerAddress = 2;
  TSessionManager sessions(kTimeout, clock, limits);
  TOwners owners;
  sessions.SetOwnershipProbe(owners.Probe());
  std::vector<std::string> told;
  sessions.SetExpiredSessionsListener([&](const std::vector<std::string>& Ids) {
    told.insert(told.end(), Ids.begin(), Ids.end());
  });
  ESessionRefusal why = ESessionRefusal::None;
  const TSessionInfo held = sessions.ResolveSession("held", "127.0.0.1", why);
  owners.Hold("held", c.Hold);
  clock.Advance(1);
  const TSessionInfo keeper = sessions.ResolveSession("keeper", "127.0.0.1", why);
  owners.Set("keeper", true);
  clock.Advance(1);

  EXPECT_EQ(sessions.ResolveSession("new", "127.0.0.1", why).SessionId, c.MakesRoom ? "new" : "");
  EXPECT_EQ(why, c.MakesRoom ? ESessionRefusal::None : ESessionRefusal::TooManySessions);
  EXPECT_EQ(told, c.Detached ? std::vector<std::string>{"held"} : std::vector<std::string>{});
  clock.Advance(1);
  EXPECT_EQ(sessions.ResolveSession("held", "127.0.0.2", why).CreatedAt == held.CreatedAt,
            !c.MakesRoom);
  EXPECT_EQ(sessions.ResolveSession("keeper", "127.0.0.2", why).CreatedAt, keeper.CreatedAt);
}

INSTANTIATE_TEST_SUITE_P(Holds, SessionHoldTest,
                         ::testing::Values(THoldCase{"Nothing", ESessionHold::Nothing, true, false},
                                           THoldCase{"Attachments", ESessionHold::Attachments, true,
                                                     true},
                                           THoldCase{"Owns", ESessionHold::Owns, false, false}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// Idempotency entries past their time-to-live hold nothing: sessions whose
// entries have all expired make room (no keyed request has swept them), while
// one whose entry is live stays.
TEST(SessionManagerTest, SessionsWithOnlyExpiredIdempotencyEntriesMakeRoom) {
  TFakeClock clock;
  TSessionLimits limits;
  limits.MaxPerAddress = 3;
  TSessionManager sessions(kTimeout, clock, limits);
  TIdempotencyCache cache(5000, 20000, clock);
  sessions.SetOwnershipProbe([&](const std::string& Id) {
    return cache.HasEntriesInScope(Id) ? ESessionHold::Owns : ESessionHold::Nothing;
  });
  ESessionRefusal why = ESessionRefusal::None;
  const std::string from = "127.0.0.1";
  std::vector<TSessionInfo> keyed;
  for (const char* id : {"short1", "short2", "long"}) {
    keyed.push_back(sessions.ResolveSession(id, from, why));
    cache.Store(std::string(id) + "|kkt.getTaskList|k", "{}", id[0] == 'l' ? 60000 : 0, from);
  }
  EXPECT_EQ(sessions.ResolveSession("", from, why).SessionId, "");
  EXPECT_EQ(why, ESessionRefusal::TooManySessions) << "every entry is live";

  // Past the entries' time-to-live and the interval after which owners are asked again.
  clock.Advance(TSessionManager::kCleanupIntervalMs);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(sessions.ResolveSession("", from, why).SessionId.size(), 36u) << i;
    EXPECT_EQ(why, ESessionRefusal::None);
  }
  EXPECT_EQ(sessions.SessionCount(), 3u);
  EXPECT_EQ(cache.EntryCount(), 1u);
  clock.Advance(1);
  for (const TSessionInfo& info : keyed)
    EXPECT_EQ(sessions.ResolveSession(info.SessionId, "127.0.0.2", why).CreatedAt == info.CreatedAt,
              info.SessionId == "long")
        << info.SessionId;
}

// Threads that make sessions at the limit, beside threads whose sessions attach
// (while their request runs, as a device method attaches) and one that holds a
// lock: nobody is refused, the lock holder is never forgotten, and every
// attached session is told to the listener exactly once, when it is forgotten
// or at last when it expires.
TEST(SessionManagerTest, OverlappingAttachmentsAndNewSessionsAtTheLimit) {
  TFakeClock clock;
  TSessionLimits limits;
  limits.MaxPerAddress = 12;
  limits.MaxTotal = 24;
  TSessionManager sessions(kTimeout, clock, limits);
  TOwners owners;
  sessions.SetOwnershipProbe(owners.Probe());
  std::mutex toldMu;
  std::map<std::string, int> told;
  sessions.SetExpiredSessionsListener([&](const std::vector<std::string>& Ids) {
    std::lock_guard<std::mutex> lock(toldMu);
    for (const std::string& id : Ids) ++told[id];
  });
  ESessionRefusal why = ESessionRefusal::None;
  const TSessionInfo locker = sessions.ResolveSession("locker", "127.0.5.1", why);
  owners.Set("locker", true);

  constexpr int kThreads = 6;
  constexpr int kRounds = 400;
  std::atomic<int> refusals{0};
  std::vector<std::future<void>> done;
  for (int t = 0; t < kThreads; ++t)
    done.push_back(std::async(std::launch::async, [&, t] {
      const std::string from = "127.0.5." + std::to_string(t % 3);
      for (int i = 0; i < kRounds; ++i) {
        ESessionRefusal refused = ESessionRefusal::None;
        if (t % 2 == 0) {
          TSessionRequest poll = sessions.BeginRequest("", from, refused);
        } else {
          const std::string id = "att-" + std::to_string(t) + "-" + std::to_string(i);
          TSessionRequest request = sessions.BeginRequest(id, from, refused);
          if (refused == ESessionRefusal::None) owners.Hold(id, ESessionHold::Attachments);
        }
        if (refused != ESessionRefusal::None) ++refusals;
      }
    }));
  for (auto& f : done) ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(refusals.load(), 0);
  EXPECT_LE(sessions.SessionCount(), 24u);
  EXPECT_EQ(sessions.ResolveSession("locker", "127.0.5.9", why).CreatedAt, locker.CreatedAt);

  // The rest expire: then every attached session has been told once.
  clock.Advance(kTimeout + TSessionManager::kCleanupIntervalMs + 1);
  sessions.ResolveSession("late", "127.0.6.1", why);
  std::lock_guard<std::mutex> lock(toldMu);
  for (int t = 1; t < kThreads; t += 2)
    for (int i = 0; i < kRounds; ++i) {
      const std::string id = "att-" + std::to_string(t) + "-" + std::to_string(i);
      EXPECT_EQ(told[id], 1) << id;
    }
}

}  // namespace
}  // namespace vessor
