/*
 * Runs the manager of direct device connections against an emulated device and a fake clock,
 * covering sharing, limits, idle expiry, registration holds, refusals, disposal and logging. The
 * tests build a manager with Make, take a connection through AcquireConnection or AcquireExisting,
 * and give the use back with ReleaseUse. ConnectionCount and the thrown error's data then show the
 * effect. Idle time moves only through Clock.Advance, while waits for threads run in real time. A
 * held send must be let go with Emu.Release before its future is awaited, and a held use must be
 * given back before StopAll can finish.
 */
#include "server/runtime/kkt_bypass_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "emulator/kktemu.h"
#include "server/foundation/errors.h"
#include "server/foundation/logger.h"
#include "server/testing/error_code.h"
#include "server/testing/files.h"
#include "server/testing/kkt_driver_support.h"
#include "server/testing/wait.h"

namespace vessor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::EmulatorParams;

// Real-time ceiling for waiting on other threads, unrelated to the fake clock. A passing run ends
// its waits as soon as the condition holds, so a large value costs nothing.
constexpr auto kManagerWait = 20s;
// Long enough that the cleanup thread never runs a pass on its own in a test.
constexpr std::int64_t kNoCleanupPass = 3600000;

// Only the port tells these devices apart. The limit and status list tests pass ports on which the
// fixture starts no emulator, so they rely on an acquire succeeding without an answer from the
// device.
TConnectionParams ManagerTcp(std::int32_t Port) {
  TConnectionParams p;
  p.ConnectionType = "tcp";
  p.IpAddress = TOptional<std::string>::Some("127.0.0.1");
  p.TcpPort = TOptional<std::int32_t>::Some(Port);
  return p;
}

// Settings a test may override; a limit of 0 means unlimited. Callers use designated initializers,
// which must follow the declaration order, so reordering these fields breaks the calls to Make.
struct TManagerOptions {
  bool Shared = true;
  std::int64_t IdleMs = 30000;
  std::int64_t IntervalMs = kNoCleanupPass;
  std::int32_t MaxTotal = 0;
  std::int32_t MaxPerIp = 0;
  std::int32_t MaxPerSession = 0;
};

class BypassManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Emu.Start();
    // The random suffix keeps parallel runs out of each other's directory. The path is only
    // composed here, not created.
    Dir = fs::temp_directory_path() /
          ("vessor-bypass-manager-test-" + std::to_string(std::random_device{}()));
  }
  void TearDown() override {
    // The manager goes first, while the emulator its connections talk to is still running.
    Manager.reset();
    Emu.Stop();
    // The error_code overload keeps a failed or needless removal from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(Dir, ec);
  }
  // Replaces any earlier manager, so references and connection pointers taken from that one must
  // not be used afterwards. The new manager is built before the old one is destroyed, so both
  // exist for a moment. The clock is not reset and carries its time over.
  TKktBypassManager& Make(TManagerOptions O = {}) {
    Manager =
        std::make_unique<TKktBypassManager>(TKktBypassOptions{.DataDir = Dir.string(),
                                                              .SharedEnabled = O.Shared,
                                                              .IdleTimeoutMs = O.IdleMs,
                                                              .CleanupIntervalMs = O.IntervalMs,
                                                              .MaxConnections = O.MaxTotal,
                                                              .MaxPerIp = O.MaxPerIp,
                                                              .MaxPerSession = O.MaxPerSession},
                                            &Clock);
    return *Manager;
  }
  TConnectionParams Device() { return EmulatorParams(Emu.Port()); }
  // Acquires and gives the use back at once, as one request does.
  TKktBypassConnection* Touch(const std::string& Session, const TConnectionParams& P,
                              const std::string& Ip = "127.0.0.1") {
    TKktBypassConnection* c = Manager->AcquireConnection(Session, Ip, P, "test");
    // ReleaseUse takes the pointer by reference and nulls it, so the address is copied first. The
    // returned pointer holds no use: it is good only for as long as the manager keeps the
    // connection.
    TKktBypassConnection* result = c;
    Manager->ReleaseUse(c, "test");
    EXPECT_EQ(c, nullptr);
    return result;
  }
  // A send held by the emulator until Emu.Release().
  std::future<std::int32_t> StartHeldSend(TKktBypassConnection* C, const std::string& Session) {
    // Connects before the emulator hangs, so that the command is what gets held and not the
    // opening of the connection.
    EXPECT_EQ(C->Connect(Session), 0);
    Emu.Hang();
    // The thread copies the pointer and the session, so the caller's arguments need not outlive
    // this call. The future's destructor waits for the thread, so a test that drops it before
    // Emu.Release() blocks until the send ends by itself.
    auto f = std::async(std::launch::async, [C, Session] {
      TBytes rx;
      return C->SendCommand(Session, {0x10}, rx, 10000);
    });
    // Returns only once the connection reports busy; otherwise a caller could test for a refusal
    // before the send has begun.
    EXPECT_TRUE(WaitUntil([&] { return C->IsBusy(); }, kManagerWait));
    return f;
  }

  kktemu::TEmulator Emu;
  fs::path Dir;
  TFakeClock Clock;
  // Declared after Clock, and so destroyed before it, because the manager keeps the clock's
  // address.
  std::unique_ptr<TKktBypassManager> Manager;
};

TEST_F(BypassManagerTest, SettingsDefaultsAndLogDirectory) {
  // Zero and negative times are not taken literally: 0 becomes an idle time-out of 30000 ms, and
  // -5 becomes a cleanup interval of 5000 ms.
  auto& m = Make({.IdleMs = 0, .IntervalMs = -5});
  EXPECT_EQ(m.IdleTimeoutMs(), 30000);
  EXPECT_EQ(m.CleanupIntervalMs(), 5000);
  const char sep = static_cast<char>(fs::path::preferred_separator);
  EXPECT_EQ(m.LogDirectory(), Dir.string() + sep + "logs" + sep + "KKT");
  // Surrounding blanks and the trailing slash are dropped before the subdirectories are appended,
  // so no doubled separator appears.
  EXPECT_EQ(BuildBypassLogDir(" /data/x/ "), std::string("/data/x") + sep + "logs" + sep + "KKT");
}

// The result of ReleaseForSession tells whether the connection was closed. When shared, each
// session that acquires is attached and only the last one to leave closes it. When unshared, only
// the session that created it is attached, yet another session may use and close it.
TEST_F(BypassManagerTest, SharedDetachVersusUnsharedDisconnect) {
  {
    auto& m = Make({.Shared = true});
    TKktBypassConnection* a = Touch("session-A", Device());
    TKktBypassConnection* b = Touch("session-B", Device());
    EXPECT_EQ(a, b);
    EXPECT_TRUE(a->HasSession("session-A"));
    EXPECT_TRUE(a->HasSession("session-B"));
    EXPECT_FALSE(m.ReleaseForSession("session-A", Device()));  // detach only
    EXPECT_EQ(m.ConnectionCount(), 1u);
    EXPECT_FALSE(a->HasSession("session-A"));
    EXPECT_TRUE(m.ReleaseForSession("session-B", Device()));
    EXPECT_EQ(m.ConnectionCount(), 0u);
    EXPECT_FALSE(m.ReleaseForSession("session-B", Device()));  // nothing left
  }
  {
    auto& m = Make({.Shared = false});
    TKktBypassConnection* a = Touch("session-A", Device());
    TKktBypassConnection* b = Touch("session-B", Device());
    EXPECT_EQ(a, b);
    EXPECT_FALSE(a->HasSession("session-B"));                 // used, not attached
    EXPECT_TRUE(m.ReleaseForSession("session-B", Device()));  // any session releases it
    EXPECT_EQ(m.ConnectionCount(), 0u);
    // The new pointer is not compared with the old one, since the closed connection's address may
    // be used again. The attached session shows that creation started afresh.
    TKktBypassConnection* again = Touch("session-A", Device());
    EXPECT_EQ(m.ConnectionCount(), 1u);
    EXPECT_TRUE(again->HasSession("session-A"));
  }
}

TEST_F(BypassManagerTest, SameComPortInAnyCaseIsOneConnection) {
  auto& m = Make();
  TConnectionParams upper;
  upper.ConnectionType = "com_port";
  upper.ComPort = TOptional<std::string>::Some("COM3");
  TConnectionParams lower;
  lower.ConnectionType = "serial";
  lower.ComPort = TOptional<std::string>::Some("com3");
  // The two type names count as the same kind of port and the port name is compared without regard
  // to case, so both parameter sets give one key.
  EXPECT_EQ(m.GetConnectionKey(upper), m.GetConnectionKey(lower));
  TKktBypassConnection* a = Touch("session-A", upper);
  TKktBypassConnection* b = Touch("session-B", lower);
  EXPECT_EQ(a, b);
  EXPECT_EQ(m.ConnectionCount(), 1u);
  EXPECT_EQ(a->GetKey(), m.GetConnectionKey(upper));
}

// Each row: the limits, then requests (session, client address, device port) in
// order; the last one is refused with the given data unless Kind is empty.
TEST_F(BypassManagerTest, LimitsTable) {
  struct TRequest {
    std::string Session;
    std::string Ip;
    std::int32_t Port;
  };
  // Rows with an empty Kind expect the last request to succeed. In the final row the second
  // request breaks all three limits at once, so the reported kind reveals which one is tested
  // first.
  struct TCase {
    const char* Name;
    std::int32_t MaxTotal, MaxPerIp, MaxPerSession;
    std::vector<TRequest> Requests;
    std::string Kind;
    std::string Message;
    // Expected both as the limit and as the current count, because a refusal comes when the count
    // has just reached the limit. With a total of 2, ports 7001 and 7002 are admitted and port
    // 7003 is refused with current 2.
    std::int32_t Limit;
  } cases[] = {
      {"per IP 1: a second device through one client",
       0,
       1,
       0,
       {{"s1", "127.0.0.5", 7001}, {"s2", "127.0.0.5", 7002}},
       "bypass_ip",
       "Too many bypass connections for client IP",
       1},
      {"per IP ignores letter case",
       0,
       1,
       0,
       {{"s1", "::FFFF:7F00:1", 7001}, {"s2", "::ffff:7f00:1", 7002}},
       "bypass_ip",
       "Too many bypass connections for client IP",
       1},
      {"total 2 admits two and refuses the third",
       2,
       0,
       0,
       {{"s1", "127.0.0.1", 7001}, {"s2", "127.0.0.2", 7002}, {"s3", "127.0.0.3", 7003}},
       "bypass_total",
       "Too many bypass connections",
       2},
      {"per session 1",
       0,
       0,
       1,
       {{"s1", "127.0.0.1", 7001}, {"s1", "127.0.0.2", 7002}},
       "bypass_session",
       "Too many bypass connections for session",
       1},
      {"0 is unlimited",
       0,
       0,
       0,
       {{"s1", "127.0.0.1", 7001},
        {"s1", "127.0.0.1", 7002},
        {"s1", "127.0.0.1", 7003},
        {"s1", "127.0.0.1", 7004}},
       "",
       "",
       0},
      {"an existing connection is never limited",
       1,
       1,
       1,
       {{"s1", "127.0.0.1", 7001}, {"s2", "127.0.0.1", 7001}, {"s1", "127.0.0.1", 7001}},
       "",
       "",
       0},
      {"total checked before per IP",
       1,
       1,
       1,
       {{"s1", "127.0.0.1", 7001}, {"s1", "127.0.0.1", 7002}},
       "bypass_total",
       "Too many bypass connections",
       1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // A fresh manager for each row, so connections admitted by the previous row do not count
    // against this one.
    auto& m =
        Make({.MaxTotal = c.MaxTotal, .MaxPerIp = c.MaxPerIp, .MaxPerSession = c.MaxPerSession});
    // Admits all requests but the last. Writing i + 1 < size avoids subtracting from an unsigned
    // size.
    for (std::size_t i = 0; i + 1 < c.Requests.size(); ++i)
      Touch(c.Requests[i].Session, ManagerTcp(c.Requests[i].Port), c.Requests[i].Ip);
    const TRequest& last = c.Requests.back();
    const std::size_t before = m.ConnectionCount();
    TJson data;
    std::string message;
    // CodeOf gives 0 when nothing is thrown, which is what the unlimited rows expect.
    const std::int32_t code =
        CodeOf([&] { Touch(last.Session, ManagerTcp(last.Port), last.Ip); }, &message, &data);
    if (c.Kind.empty()) {
      EXPECT_EQ(code, 0);
      continue;
    }
    EXPECT_EQ(code, kRpcLimitExceeded);
    EXPECT_EQ(message, c.Message);
    // The whole object is compared, so an extra or missing field fails as well as a wrong value.
    const TJson expected = {
        {"limit_kind", c.Kind}, {"limit", c.Limit},
        {"current", c.Limit},   {"connection_key", m.GetConnectionKey(ManagerTcp(last.Port))},
        {"client_ip", last.Ip}, {"session_id", last.Session}};
    EXPECT_EQ(data, expected) << DumpJson(data);
    // A refused request must not leave a partly made connection behind, or it would use up the
    // limit for later ones.
    EXPECT_EQ(m.ConnectionCount(), before);
  }
}

TEST_F(BypassManagerTest, IdleExpiryWhileLockedButNotWhileASendRuns) {
  auto& m = Make({.IdleMs = 30000});
  TKktBypassConnection* c = Touch("session-A", Device());
  // Neither the lock nor the second attached session below exempts a connection from expiry.
  c->Lock("session-A", "127.0.0.1", "", "");
  Touch("session-B", Device());  // attached too
  Clock.Advance(29999);
  m.CleanupExpired();
  EXPECT_EQ(m.ConnectionCount(), 1u);  // not yet longer than the time-out
  // 29999 + 2 = 30001 ms, the first value tested that is past the time-out of 30000.
  Clock.Advance(2);
  m.CleanupExpired();
  EXPECT_EQ(m.ConnectionCount(), 0u);

  TKktBypassConnection* busy = m.AcquireConnection("session-A", "127.0.0.1", Device(), "test");
  auto send = StartHeldSend(busy, "session-A");
  // Four times the idle time-out, so only the running send and its use can be what keeps the
  // connection.
  Clock.Advance(120000);
  m.CleanupExpired();
  EXPECT_EQ(m.ConnectionCount(), 1u);
  Emu.Release();
  EXPECT_EQ(GetWithin(send, kManagerWait), 0);
  m.ReleaseUse(busy, "test");
  // Counted from the give-back, 30001 ms exceeds the time-out even if finishing the send restarted
  // the idle count.
  Clock.Advance(30001);
  m.CleanupExpired();
  EXPECT_EQ(m.ConnectionCount(), 0u);
}

// Status reads (the list and one connection's) are no use of the device: polling
// them does not keep a direct connection open past its idle time-out.
TEST_F(BypassManagerTest, StatusReadsDoNotRefreshTheIdleClock) {
  for (const bool shared : {true, false}) {
    auto& m = Make({.Shared = shared, .IdleMs = 30000});
    Touch("session-A", Device());
    for (int i = 0; i < 3; ++i) {
      Clock.Advance(10000);
      EXPECT_EQ(m.GetStatusList().size(), 1u);
      TKktBypassConnection* c = nullptr;
      // A fatal check, because the pointer is used right after it and stays null when nothing is
      // found.
      ASSERT_TRUE(m.AcquireExisting("session-A", Device(), "getStatus.bypass", c));
      TKKTStatus status;
      c->GetStatus(status);
      m.ReleaseUse(c, "getStatus.bypass");
    }
    // Three rounds of 10000 ms plus 1 make 30001 since Touch. Had even the first round's reads
    // restarted the count, only 20001 ms would have passed and the connection would survive.
    Clock.Advance(1);
    m.CleanupExpired();
    EXPECT_EQ(m.ConnectionCount(), 0u) << "shared=" << shared;
    m.StopAll();
  }
}

TEST_F(BypassManagerTest, CleanupThreadRunsPasses) {
  // The pass interval is 20 ms of real time, but idleness is measured on the fake clock. The
  // connection therefore cannot expire before the Advance below, however slowly the test runs.
  auto& m = Make({.IdleMs = 1000, .IntervalMs = 20});
  Touch("session-A", Device());
  Clock.Advance(1001);
  EXPECT_TRUE(WaitUntil([&] { return m.ConnectionCount() == 0; }, kManagerWait));
}

// A release for registration is refused as busy while a send runs, and the connection is left in
// place. Once the send is over the same call closes it, and repeating the call with nothing open
// is no error.
TEST_F(BypassManagerTest, ReleaseBeforeRegistration) {
  auto& m = Make();
  TKktBypassConnection* c = m.AcquireConnection("session-A", "127.0.0.1", Device(), "test");
  auto send = StartHeldSend(c, "session-A");
  TJson data;
  EXPECT_EQ(CodeOf([&] { m.ReleaseByConnectionParams(Device(), "register"); }, nullptr, &data),
            kRpcKktBusy);
  EXPECT_EQ(data["operation"], "register");
  // The call names no session, so the refusal does not disclose which one owns the running send.
  EXPECT_FALSE(data.contains("owner_session_id"));
  EXPECT_EQ(m.ConnectionCount(), 1u);
  Emu.Release();
  EXPECT_EQ(GetWithin(send, kManagerWait), 0);
  m.ReleaseUse(c, "test");
  m.ReleaseByConnectionParams(Device(), "register");
  EXPECT_EQ(m.ConnectionCount(), 0u);
  m.ReleaseByConnectionParams(Device(), "register");  // nothing to release
}

// A registration's hold: the target's connection is closed with it, none opens
// while it lasts (an acquire waits, up to the connection time-out), and an
// acquire that waited, or that looked at the registered devices before a hold
// ended, is sent back to them (null).
TEST_F(BypassManagerTest, ARegistrationHoldsItsTargetUntilItEnds) {
  auto& m = Make();
  Touch("session-A", Device());
  // Read before the hold begins, so it is out of date once the hold ends. The later acquires pass
  // it to show that they looked at the registered devices too early.
  const std::uint64_t before = m.RegistrationGeneration();
  TKktBypassReservation held = m.ReserveForRegistration(Device(), "register", "session-B");
  EXPECT_EQ(m.ConnectionCount(), 0u);
  // Another device is not held.
  TConnectionParams other = ManagerTcp(1);
  Touch("session-A", other);
  EXPECT_EQ(m.ConnectionCount(), 1u);

  TConnectionParams brief = Device();
  // The wait for the hold is bounded by this value, so the acquire fails after about 50 ms. A
  // different time-out does not make it a different device: the hold still applies.
  brief.ConnectionTimeoutMs = 50;
  TJson data;
  EXPECT_EQ(
      CodeOf([&] { m.AcquireConnection("session-A", "127.0.0.1", brief, "test"); }, nullptr, &data),
      kRpcKktBusy);
  EXPECT_EQ(data["reason"], "registration_change");

  auto waiting = std::async(std::launch::async, [&] {
    return m.AcquireConnection("session-A", "127.0.0.1", Device(), "test", &before);
  });
  // Shows that the acquire is still blocked. A hold that was not respected would normally have let
  // it return by now.
  EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
  held.Reset();
  held.Reset();  // ends once
  EXPECT_EQ(GetWithin(waiting, kManagerWait), nullptr);
  // The one left is the other device; the acquire that was sent back opened nothing.
  EXPECT_EQ(m.ConnectionCount(), 1u);
  // Looked before the hold ended: sent back; looked after: the connection.
  EXPECT_EQ(m.AcquireConnection("session-A", "127.0.0.1", Device(), "test", &before), nullptr);
  const std::uint64_t after = m.RegistrationGeneration();
  EXPECT_NE(after, before);
  TKktBypassConnection* c = m.AcquireConnection("session-A", "127.0.0.1", Device(), "test", &after);
  ASSERT_NE(c, nullptr);
  m.ReleaseUse(c, "test");
  EXPECT_EQ(m.ConnectionCount(), 2u);

  // A refused release holds nothing.
  c = m.AcquireConnection("session-A", "127.0.0.1", Device(), "test");
  c->Lock("session-A", "127.0.0.1", "", "");
  m.ReleaseUse(c, "test");
  EXPECT_EQ(CodeOf([&] { m.ReserveForRegistration(Device(), "register", "session-B"); }),
            kRpcKktLocked);
  // An unchanged generation means that callers who looked before the refused attempt are not sent
  // back needlessly.
  EXPECT_EQ(m.RegistrationGeneration(), after);
  EXPECT_EQ(m.ConnectionCount(), 2u);
}

TEST_F(BypassManagerTest, UnsharedDisconnectHonoursLockAndBusyState) {
  auto& m = Make({.Shared = false});
  TKktBypassConnection* c = Touch("session-A", Device());
  c->Lock("session-A", "127.0.0.1", "", "");
  EXPECT_EQ(CodeOf([&] { m.ReleaseForSession("session-B", Device()); }), kRpcKktLocked);
  EXPECT_EQ(m.ConnectionCount(), 1u);
  // Unlocked so that the running send is the only reason left for the refusals below.
  c->Unlock("session-A");

  TKktBypassConnection* used = m.AcquireConnection("session-A", "127.0.0.1", Device(), "test");
  auto send = StartHeldSend(used, "session-A");
  TJson other;
  EXPECT_EQ(CodeOf([&] { m.ReleaseForSession("session-B", Device()); }, nullptr, &other),
            kRpcKktBusy);
  EXPECT_EQ(other["operation"], "disconnect");
  EXPECT_FALSE(other.contains("owner_session_id"));
  TJson owner;
  EXPECT_EQ(CodeOf([&] { m.ReleaseForSession("session-A", Device()); }, nullptr, &owner),
            kRpcKktBusy);
  // The owner's id is given only when the caller is that owner; session-B above gets the busy
  // error without it.
  EXPECT_EQ(owner["owner_session_id"], "session-A");
  Emu.Release();
  EXPECT_EQ(GetWithin(send, kManagerWait), 0);
  m.ReleaseUse(used, "test");
  EXPECT_TRUE(m.ReleaseForSession("session-B", Device()));
}

TEST_F(BypassManagerTest, SharedLastDetachDuringASendKeepsTheConnection) {
  auto& m = Make({.Shared = true});
  TKktBypassConnection* c = m.AcquireConnection("session-A", "127.0.0.1", Device(), "test");
  auto send = StartHeldSend(c, "session-A");
  // The session is detached, but closing would cut off the send, so the result is false and the
  // connection stays with no session attached.
  EXPECT_FALSE(m.ReleaseForSession("session-A", Device()));
  EXPECT_EQ(m.ConnectionCount(), 1u);
  Emu.Release();
  EXPECT_EQ(GetWithin(send, kManagerWait), 0);
  m.ReleaseUse(c, "test");
  EXPECT_TRUE(m.ReleaseForSession("session-B", Device()));  // any session, once idle
  EXPECT_EQ(m.ConnectionCount(), 0u);
}

TEST_F(BypassManagerTest, FindingNeverCreates) {
  auto& m = Make({.Shared = false});
  TKktBypassConnection* c = nullptr;
  EXPECT_FALSE(m.AcquireExisting("session-A", Device(), "getStatus.bypass", c));
  EXPECT_FALSE(m.FindForAdminUnlock(Device(), "adminUnlock.bypass", c));
  // A failed search leaves the pointer null, so a caller has nothing to give back.
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(m.ConnectionCount(), 0u);
  Touch("session-A", Device());
  EXPECT_TRUE(m.AcquireExisting("session-B", Device(), "getStatus.bypass", c));
  ASSERT_NE(c, nullptr);
  EXPECT_FALSE(c->HasSession("session-B"));
  // Finding a connection takes a counted use without attaching the session, so it has to be paired
  // with ReleaseUse like an acquire.
  EXPECT_EQ(c->ActiveUses(), 1);
  m.ReleaseUse(c, "getStatus.bypass");
  EXPECT_TRUE(m.FindForAdminUnlock(Device(), "adminUnlock.bypass", c));
  m.ReleaseUse(c, "adminUnlock.bypass");
}

TEST_F(BypassManagerTest, StatusListHasEveryConnection) {
  auto& m = Make();
  // With no connections the result is an empty array, not a null value.
  EXPECT_EQ(m.GetStatusList(), TJson::array());
  TKktBypassConnection* a = Touch("session-A", ManagerTcp(7001));
  Touch("session-A", ManagerTcp(7002));
  const TJson list = m.GetStatusList();
  ASSERT_EQ(list.size(), 2u);
  for (const TJson& s : list) {
    EXPECT_EQ(s["name"], "Bypass KKT");
    EXPECT_EQ(s["connection_scope"], "bypass");
  }
  // Building the list must not leave a use behind, because a leftover use would block StopAll.
  EXPECT_EQ(a->ActiveUses(), 0);
  // The records behind the list, in its order; no use is kept either.
  const std::vector<TKKTStatus> statuses = m.GetStatuses();
  ASSERT_EQ(statuses.size(), 2u);
  for (std::size_t i = 0; i < statuses.size(); ++i)
    EXPECT_EQ(KKTStatusToJson(statuses[i]), list[i]) << i;
  EXPECT_EQ(a->ActiveUses(), 0);
}

TEST_F(BypassManagerTest, ReleasedConnectionLivesUntilItsUseIsGivenBack) {
  auto& m = Make({.Shared = false});
  TKktBypassConnection* c = m.AcquireConnection("session-A", "127.0.0.1", Device(), "test");
  // Succeeds although a use is held, since no send is running. The connection leaves the count at
  // once, while its disposal waits for the holder.
  EXPECT_TRUE(m.ReleaseForSession("session-A", Device()));
  EXPECT_EQ(m.ConnectionCount(), 0u);
  TBytes rx;
  EXPECT_EQ(c->SendCommand("session-A", {0x10}, rx, 5000), 0);  // the holder finishes normally
  TKKTStatus st;
  c->GetStatus(st);
  // Still connected, because disposal does not disconnect the device under a holder.
  EXPECT_TRUE(st.Connected);
  m.ReleaseUse(c, "test");
  auto stop = std::async(std::launch::async, [&] { m.StopAll(); });
  GetWithin(stop, kManagerWait);  // waits for the dispose thread
}

TEST_F(BypassManagerTest, StopWaitsForAHeldUse) {
  auto& m = Make();
  TKktBypassConnection* c = m.AcquireConnection("session-A", "127.0.0.1", Device(), "test");
  auto stop = std::async(std::launch::async, [&] { m.StopAll(); });
  EXPECT_EQ(stop.wait_for(100ms), std::future_status::timeout);
  // Given back while StopAll is waiting on the other thread, so that wait must not hold a lock
  // that ReleaseUse needs.
  m.ReleaseUse(c, "test");
  GetWithin(stop, kManagerWait);
  EXPECT_EQ(m.ConnectionCount(), 0u);
  m.StopAll();  // a second stop finds nothing
}

// Differs from the previous test in that the connection has already left the manager's count, so
// StopAll has to wait for disposals in progress as well as for listed connections.
TEST_F(BypassManagerTest, StopWaitsForDisposeThreads) {
  auto& m = Make({.Shared = false});
  TKktBypassConnection* c = m.AcquireConnection("session-A", "127.0.0.1", Device(), "test");
  EXPECT_TRUE(m.ReleaseForSession("session-A", Device()));  // its dispose thread now waits
  auto stop = std::async(std::launch::async, [&] { m.StopAll(); });
  EXPECT_EQ(stop.wait_for(100ms), std::future_status::timeout);
  m.ReleaseUse(c, "test");
  GetWithin(stop, kManagerWait);
}

TEST_F(BypassManagerTest, LogLinesShowSessionIdsOnlyAsAPrefix) {
  const std::string a = "aaaaaaaa-1111-2222-3333-444444444444";
  const std::string b = "bbbbbbbb-1111-2222-3333-444444444444";
  InitLogger((Dir / "log").string(), true, true, 0, 0);
  // The path is taken while the logger is running, because the file is read only after it has been
  // finalized.
  const std::string path = ServerLogPath();
  std::string key;
  {
    auto& m = Make({.Shared = true, .MaxPerSession = 1});
    TKktBypassConnection* c = Touch(a, Device());
    key = c->GetKey();
    Touch(b, Device());
    // Session a already has its one allowed connection, so this second device is refused and the
    // limit line with the shortened id is written.
    EXPECT_EQ(CodeOf([&] { Touch(a, ManagerTcp(7001)); }), kRpcLimitExceeded);
    c->Lock(a, "127.0.0.1", "", "");
    TBytes rx;
    EXPECT_EQ(c->SendCommand(a, {0x10}, rx, 5000), 0);
    // Session a is still attached, so this only detaches b and produces the detach_only line.
    EXPECT_FALSE(m.ReleaseForSession(b, Device()));
    Clock.Advance(30001);
    m.CleanupExpired();
    // Waits for the disposal started by the expiry, so its finish line is written before the
    // logger closes.
    m.StopAll();
  }
  FinalizeLogger();
  const std::string log = ReadWholeFile(path);
  const std::vector<std::string> expected = {
      "Bypass KKT connection allocated: " + key,
      "bypass.session.attach",
      "Bypass KKT per-session connection limit exceeded: session=aaaaaaaa...",
      "perf.bypass.send: connection_key=" + key,
      "bypass.manager.detach_only",
      "Bypass KKT connection expired and released: " + key,
      "bypass.dispose_async.finish",
      "bypass.manager.stop_all"};
  // Finding these lines first shows that the logged actions really took place; without that, the
  // absence of the full ids below would prove nothing.
  for (const std::string& line : expected) EXPECT_NE(log.find(line), std::string::npos) << line;
  EXPECT_EQ(log.find(a), std::string::npos);
  EXPECT_EQ(log.find(b), std::string::npos);
}

// A remote URL as a reply shows it ("***" for its user information) names the
// direct connection that holds the password; with none, it opens nothing.
TEST_F(BypassManagerTest, AMaskedRemoteUrlOpensNoConnection) {
  auto& m = Make();
  // Only the user information varies, so the URLs below differ in nothing but their credentials.
  auto remote = [&](const std::string& UserInfo) {
    TConnectionParams p = Device();
    p.UsePelliton = true;
    p.PellitonUrl = "http://" + UserInfo + "@127.0.0.1:" + std::to_string(Emu.Port()) + "/api";
    return p;
  };
  // Masks everything, the password alone, and the user name alone. Each form is refused while no
  // matching connection is open.
  for (const char* masked : {"***", "op:***", "***:pw"}) {
    try {
      m.AcquireConnection("session-A", "127.0.0.1", remote(masked), "test");
      ADD_FAILURE() << masked << " opened a connection";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("pelliton_url"), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(m.ConnectionCount(), 0u);
  TKktBypassConnection* opened = Touch("session-A", remote("op:Pw0rd"));
  EXPECT_EQ(Touch("session-B", remote("***")), opened);
  // The masked request found the connection but did not overwrite its stored URL, which still
  // holds the real password.
  EXPECT_EQ(opened->GetParams().PellitonUrl, remote("op:Pw0rd").PellitonUrl);
  EXPECT_EQ(m.ConnectionCount(), 1u);
}

TEST_F(BypassManagerTest, InvalidParametersAndFailedCreationChangeNothing) {
  auto& m = Make();
  TConnectionParams bad;
  // An unknown connection type is rejected with an exception instead of falling back to a default.
  bad.ConnectionType = "pigeon";
  EXPECT_THROW(m.AcquireConnection("session-A", "127.0.0.1", bad, "test"), std::runtime_error);
  // These defaults are shared beyond this test, so they are saved and put back. EXPECT_THROW does
  // not leave the test on failure, so the restoring call is still reached.
  const TKktDriverSettings saved = DefaultKktDriverSettings();
  TKktDriverSettings broken = saved;
  broken.DriverClass = "No.Such.Driver";
  SetDefaultKktDriverSettings(broken);
  EXPECT_THROW(m.AcquireConnection("session-A", "127.0.0.1", Device(), "test"), std::runtime_error);
  SetDefaultKktDriverSettings(saved);
  // Neither failure leaves an entry behind, so a later acquire with good settings starts from
  // nothing.
  EXPECT_EQ(m.ConnectionCount(), 0u);
}

}  // namespace
}  // namespace vessor
