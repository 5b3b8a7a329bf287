#include "server/runtime/kkt_bypass_connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <sstream>
#include <thread>

#include "emulator/kktemu.h"
#include "server/foundation/errors.h"
#include "server/foundation/path_utils.h"
#include "server/testing/error_code.h"
#include "server/testing/files.h"
#include "server/testing/kkt_driver_support.h"
#include "server/testing/wait.h"

namespace vessor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::EmulatorParams;

constexpr auto kConnectionWait = 20s;

TConnectionParams BypassParams(const std::string& Type, const std::string& Port, std::int32_t Baud = -1) {
  TConnectionParams p;
  p.ConnectionType = Type;
  p.ComPort = TOptional<std::string>::Some(Port);
  if (Baud >= 0) p.Baudrate = TOptional<std::int32_t>::Some(Baud);
  return p;
}

TConnectionParams BypassTcp(const std::string& Ip, std::int32_t Port) {
  TConnectionParams p;
  p.ConnectionType = "tcp";
  p.IpAddress = TOptional<std::string>::Some(Ip);
  p.TcpPort = TOptional<std::int32_t>::Some(Port);
  return p;
}

TEST(BypassTrafficLogFileNameTest, NamesFollowTheConnection) {
  TConnectionParams viaServer = BypassTcp("127.0.0.5", 7778);
  viaServer.UsePelliton = true;
  viaServer.PellitonUrl = "https://srv.example:8443/api";
  // A file name never carries the password of the URL.
  TConnectionParams withPassword = viaServer;
  withPassword.PellitonUrl = "https://user:Secret1@srv.example:8443/api";
  struct TCase {
    TConnectionParams P;
    std::string Name;
  } cases[] = {
      {BypassParams("com_port", "com3", 9600), "bypass-com_3_9600.log"},
      {BypassParams("btserial", "COM5"), "bypass-com_5_115200.log"},
      {BypassParams("com_port", "", 9600), "bypass-com_unknown_9600.log"},
      {BypassParams("serial", " X-COM12 ", 9600), "bypass-com_X-COM12_9600.log"},
      {BypassTcp("127.0.0.5", 7778), "bypass-tcp_127_0_0_5_7778.log"},
      {viaServer, "bypass-tcp_127_0_0_5_7778_via_https_srv_example_8443_api.log"},
      {withPassword, "bypass-tcp_127_0_0_5_7778_via_https_srv_example_8443_api.log"},
  };
  for (const TCase& c : cases) EXPECT_EQ(BuildBypassTrafficLogFileName(c.P), c.Name);
}

TEST(BypassTrafficLogFileNameTest, SanitizeKeepsSafeBytesOnly) {
  EXPECT_EQ(SanitizeFileNamePart(""), "unknown");
  EXPECT_EQ(SanitizeFileNamePart("__a..b__"), "a_b");
  EXPECT_EQ(SanitizeFileNamePart("ККТ"), "unknown");
  EXPECT_EQ(SanitizeFileNamePart("Ab-9_z"), "Ab-9_z");
  EXPECT_EQ(NormalizeComPortForFileName(" com12 "), "12");
}

class BypassConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Emu.Start();
    Dir = fs::temp_directory_path() /
          ("vessor-bypass-conn-test-" + std::to_string(std::random_device{}()));
    fs::create_directories(Dir);
    DeviceParams = EmulatorParams(Emu.Port());
    ValidateConnectionParams(DeviceParams);
  }
  void TearDown() override {
    Emu.Stop();
    std::error_code ec;
    fs::remove_all(Dir, ec);
  }
  std::unique_ptr<TKktBypassConnection> Make(const std::string& Owner = "session-A",
                                             bool TrafficLog = false) {
    return std::make_unique<TKktBypassConnection>(ConnectionParamsToConnectionKey(DeviceParams),
                                                  DeviceParams, Owner, "127.0.0.1",
                                                  Dir.string() + "/", TrafficLog, &Clock);
  }

  kktemu::TEmulator Emu;
  fs::path Dir;
  TConnectionParams DeviceParams;
  TFakeClock Clock;
};

TEST_F(BypassConnectionTest, FreshConnectionStatus) {
  auto c = Make();
  TKKTStatus s;
  c->GetStatus(s);
  EXPECT_EQ(s.Name, "Bypass KKT");
  EXPECT_EQ(s.Id, "");
  EXPECT_FALSE(s.Connected);
  EXPECT_EQ(s.ConnectionScope, "bypass");
  EXPECT_EQ(s.RuntimeMode, "bypass_shared");
  EXPECT_EQ(s.ConnectionParams, DeviceParams);
  EXPECT_EQ(s.LastResultDescription, "Bypass connection created");
  EXPECT_FALSE(s.Busy);
  EXPECT_FALSE(s.CurrentTask.Active);
  EXPECT_TRUE(c->HasSession("session-A"));
  EXPECT_EQ(Emu.ConnectionCount(), 0u);  // the driver exists, the device is not dialled
}

TEST_F(BypassConnectionTest, BlankOwnerAttachesNobody) {
  auto c = Make("  ");
  EXPECT_FALSE(c->HasSession("  "));
  EXPECT_FALSE(c->HasSession(""));
  c->AttachSession("session-B", "127.0.0.2");
  EXPECT_TRUE(c->HasSession("session-B"));
  EXPECT_EQ(c->GetLastClientIp(), "127.0.0.2");
  EXPECT_TRUE(c->DetachSession("session-B"));
}

TEST_F(BypassConnectionTest, CountedUses) {
  auto c = Make();
  EXPECT_TRUE(c->TryAcquireUse("t"));
  c->ReleaseUse("t");
  c->ReleaseUse("t");  // one too many: stays at zero
  EXPECT_EQ(c->ActiveUses(), 0);
  EXPECT_TRUE(c->TryAcquireUse("t"));
  c->MarkClosing("release");
  EXPECT_FALSE(c->TryAcquireUse("t"));
  auto waited = std::async(std::launch::async, [&] { c->WaitForUsers("test"); });
  EXPECT_EQ(waited.wait_for(50ms), std::future_status::timeout);
  c->ReleaseUse("t");
  GetWithin(waited, kConnectionWait);
}

// Session A and B on one connection; each step names the actor, the call and the
// expected refusal, and the lock state afterwards.
TEST_F(BypassConnectionTest, LockMatrixForTwoSessions) {
  auto c = Make("session-A");
  const TBytes frame = {0x10};
  enum TOp { Lock, Unlock, Send, Connect, Detach, Admin };
  struct TStep {
    std::string Who;
    TOp Op;
    std::string Message;
    std::int32_t Code;
    bool LockedAfter;
  } steps[] = {
      {"session-C", Unlock, "", 0, false},  // nothing to unlock, even for a stranger
      {"session-A", Lock, "m1", 0, true},
      {"session-A", Lock, "m2", 0, true},  // the owner locks again: message replaced
      {"session-B", Lock, "", kRpcKktLocked, true},
      {"session-B", Unlock, "", kRpcKktLocked, true},
      {"session-B", Send, "", kRpcKktLocked, true},
      {"session-B", Connect, "", kRpcKktLocked, true},
      {"session-A", Send, "", 0, true},
      {"session-B", Detach, "", 0, true},   // B's detach leaves A's lock alone
      {"session-A", Detach, "", 0, false},  // the owner's detach releases it
      {"session-B", Lock, "b", 0, true},
      {"session-A", Unlock, "", kRpcKktLocked, true},
      {"session-A", Send, "", kRpcKktLocked, true},
      {"", Admin, "", 0, false},
      {"", Admin, "", 0, false},  // a free lock: still succeeds
      {"session-A", Send, "", 0, false},
      {"session-A", Lock, "a", 0, true},
      {"session-A", Unlock, "", 0, false},
  };
  for (const TStep& s : steps) {
    SCOPED_TRACE(s.Who + " op " + std::to_string(s.Op));
    TJson data;
    const std::int32_t code = CodeOf(
        [&] {
          TBytes rx;
          TLockInfo previous;
          switch (s.Op) {
            case Lock:
              c->Lock(s.Who, "127.0.0.9", "", s.Message);
              break;
            case Unlock:
              c->Unlock(s.Who);
              break;
            case Send:
              EXPECT_EQ(c->SendCommand(s.Who, frame, rx, 5000), 0);
              break;
            case Connect:
              c->Connect(s.Who);
              break;
            case Detach:
              c->DetachSession(s.Who);
              break;
            case Admin:
              c->AdminUnlock(previous);
              break;
          }
        },
        nullptr, &data);
    EXPECT_EQ(code, s.Code);
    if (code == kRpcKktLocked) {
      EXPECT_EQ(data["locked"], true);
      EXPECT_EQ(data["locked_by"], "client");
      EXPECT_EQ(DumpJson(data).find("session-"), std::string::npos) << DumpJson(data);
    }
    TKKTStatus st;
    c->GetStatus(st);
    EXPECT_EQ(st.LockStatus.Locked, s.LockedAfter);
    if (s.Op == Lock && code == 0) {
      EXPECT_EQ(st.LockStatus.Message, s.Message);
    }
  }
  // Locking attaches the session.
  EXPECT_TRUE(c->HasSession("session-A"));
}

TEST_F(BypassConnectionTest, AdminUnlockReportsThePreviousLock) {
  auto c = Make();
  c->Lock("session-A", "127.0.0.7", " cashier ", "closing day");
  TLockInfo previous;
  c->AdminUnlock(previous);
  EXPECT_TRUE(previous.Locked);
  EXPECT_EQ(previous.LockedBy, "cashier");
  EXPECT_EQ(previous.ClientIp, "127.0.0.7");
  EXPECT_EQ(previous.Message, "closing day");
  EXPECT_EQ(previous.ExpiresAt, 0);
  EXPECT_EQ(previous.RemainingMs, 0);
}

TEST_F(BypassConnectionTest, SendShowsItsTaskAndBusyStateWhileItRuns) {
  auto c = Make("session-A");
  EXPECT_EQ(c->Connect("session-A"), 0);
  Emu.Hang();
  auto send = std::async(std::launch::async, [&] {
    TBytes rx;
    return c->SendCommand("session-A", {0x10}, rx, 10000);
  });
  TKKTStatus st;
  ASSERT_TRUE(WaitUntil(
      [&] {
        c->GetStatus(st);
        return st.CurrentTask.Progress == 50;
      },
      kConnectionWait));
  EXPECT_TRUE(c->IsBusy());
  EXPECT_TRUE(st.CurrentTask.Active);
  EXPECT_EQ(st.CurrentTask.TaskName, "send_command");
  EXPECT_EQ(st.CurrentTask.Stage, "waiting for KKT response");
  EXPECT_EQ(st.CurrentTask.TaskId.rfind("bypass-sync-send:", 0), 0u);
  EXPECT_EQ(st.CurrentTask.TaskId.find("session"), std::string::npos);
  EXPECT_FALSE(st.Busy);  // a bypass status never reports busy

  TJson other;
  EXPECT_EQ(CodeOf([&] { c->EnsureNotBusy("disconnect", "session-B"); }, nullptr, &other),
            kRpcKktBusy);
  TJson owner;
  EXPECT_EQ(CodeOf([&] { c->EnsureNotBusy("disconnect", "session-A"); }, nullptr, &owner),
            kRpcKktBusy);

  Emu.Release();
  EXPECT_EQ(GetWithin(send, kConnectionWait), 0);
  EXPECT_FALSE(c->IsBusy());
  c->GetStatus(st);
  EXPECT_FALSE(st.CurrentTask.Active);
  EXPECT_EQ(st.CurrentTask.TaskId, "");

  std::vector<std::string> members;
  for (auto it = other.begin(); it != other.end(); ++it) members.push_back(it.key());
  EXPECT_EQ(members,
            (std::vector<std::string>{"reason", "connection_key", "bypass", "busy", "shared",
                                      "attached_session_count", "operation", "current_task"}));
  EXPECT_EQ(other["reason"], "bypass_operation");
  EXPECT_EQ(other["connection_key"], c->GetKey());
  EXPECT_EQ(other["operation"], "disconnect");
  EXPECT_EQ(other["attached_session_count"], 1);
  EXPECT_EQ(other["current_task"]["task_name"], "send_command");
  EXPECT_EQ(owner["owner_session_id"], "session-A");
}

TEST_F(BypassConnectionTest, OverlappingSendsBothFinish) {
  auto c = Make();
  Emu.Hang();
  auto first = std::async(std::launch::async, [&] {
    TBytes rx;
    return c->SendCommand("session-A", {0x10}, rx, 10000);
  });
  auto second = std::async(std::launch::async, [&] {
    TBytes rx;
    return c->SendCommand("session-A", {0x11}, rx, 10000);
  });
  ASSERT_TRUE(WaitUntil([&] { return c->IsBusy(); }, kConnectionWait));
  Emu.Release();
  EXPECT_EQ(GetWithin(first, kConnectionWait), 0);
  EXPECT_EQ(GetWithin(second, kConnectionWait), 0);
  EXPECT_FALSE(c->IsBusy());
}

TEST_F(BypassConnectionTest, ConnectFailureIsNoConnection) {
  Emu.Stop();
  auto c = Make();
  TJson data;
  EXPECT_EQ(CodeOf([&] { c->Connect("session-A"); }, nullptr, &data), kRpcNoConnection);
  EXPECT_EQ(data["reason"], "connect_failed");
  EXPECT_EQ(data["connection_key"], c->GetKey());
  EXPECT_EQ(data["operation"], "connect");
  EXPECT_EQ(data["result_code"], -1);
  EXPECT_FALSE(data.contains("failed_command_index"));
  TBytes rx;
  EXPECT_EQ(CodeOf([&] { c->SendCommand("session-A", {0x10}, rx, 1000); }, nullptr, &data),
            kRpcNoConnection);
  EXPECT_EQ(data["operation"], "send_command");
  EXPECT_FALSE(c->IsBusy());
  TKKTStatus st;
  c->GetStatus(st);
  EXPECT_FALSE(st.Connected);
  EXPECT_FALSE(st.CurrentTask.Active);
}

TEST_F(BypassConnectionTest, DeviceCodeOtherThanMinusOneIsReturned) {
  Emu.SetOperation("Connect", {-3, "Port busy", 0});
  auto c = Make();
  EXPECT_EQ(c->Connect("session-A"), -3);
  TKKTStatus st;
  c->GetStatus(st);
  EXPECT_FALSE(st.Connected);
  EXPECT_EQ(st.LastResultCode, -3);
  EXPECT_NE(st.LastResultDescription.find("Port busy"), std::string::npos);
}

std::size_t CountOf(const std::string& Text, const std::string& Part) {
  std::size_t n = 0;
  for (std::size_t at = Text.find(Part); at != std::string::npos; at = Text.find(Part, at + 1)) ++n;
  return n;
}

TEST_F(BypassConnectionTest, TrafficLogHeaderAndLinkMarkers) {
  auto c = Make("session-A", true);
  const std::string path = c->GetTrafficLogFilePath();
  EXPECT_EQ(fs::path(path).filename().string(),
            "bypass-tcp_127_0_0_1_" + std::to_string(Emu.Port()) + ".log");
  TBytes rx;
  EXPECT_EQ(c->SendCommand("session-A", {0x10}, rx, 5000), 0);  // connects: up, no marker
  Emu.DropNow();
  ASSERT_TRUE(WaitUntil(
      [&] {
        TBytes r;
        return c->SendCommand("session-A", {0x10}, r, 2000) == -1;
      },
      kConnectionWait));
  EXPECT_EQ(c->SendCommand("session-A", {0x10}, rx, 5000), 0);  // connects again: restored
  c.reset();                                                    // flushes the log
  const std::string log = ReadWholeFile(path);
  EXPECT_NE(log.find("KKT: {\"type\":\"By-pass KKT\",\"connection_key\":"), std::string::npos);
  EXPECT_NE(log.find("{\"connection_scope\":\"bypass\",\"runtime_mode\":\"bypass\"}"),
            std::string::npos);
  EXPECT_EQ(CountOf(log, "[E] [VESSOR] CONNECTION LOST"), 1u) << log;
  EXPECT_EQ(CountOf(log, "[I] [VESSOR] CONNECTION RESTORED"), 1u) << log;
  EXPECT_LT(log.find("CONNECTION LOST"), log.find("CONNECTION RESTORED"));
}

TEST_F(BypassConnectionTest, IdleTestIgnoresLockAndSessionsButNotARunningSend) {
  auto c = Make("session-A");
  c->Lock("session-A", "127.0.0.1", "", "");
  const TDateTime created = Clock.Now();
  EXPECT_FALSE(c->IsExpired(created));  // strictly earlier only
  Clock.Advance(1);
  EXPECT_TRUE(c->IsExpired(Clock.Now()));

  EXPECT_EQ(c->Connect("session-A"), 0);
  Emu.Hang();
  auto send = std::async(std::launch::async, [&] {
    TBytes rx;
    return c->SendCommand("session-A", {0x10}, rx, 10000);
  });
  ASSERT_TRUE(WaitUntil([&] { return c->IsBusy(); }, kConnectionWait));
  Clock.Advance(60000);
  EXPECT_FALSE(c->IsExpired(Clock.Now()));
  Emu.Release();
  EXPECT_EQ(GetWithin(send, kConnectionWait), 0);
  EXPECT_FALSE(c->IsExpired(Clock.Now()));  // the send's end counts as activity
  Clock.Advance(1);
  EXPECT_TRUE(c->IsExpired(Clock.Now()));
}

TEST_F(BypassConnectionTest, DriverCreationFailurePassesOn) {
  const TKktDriverSettings saved = DefaultKktDriverSettings();
  TKktDriverSettings broken = saved;
  broken.DriverClass = "No.Such.Driver";
  SetDefaultKktDriverSettings(broken);
  EXPECT_THROW(Make(), std::runtime_error);
  SetDefaultKktDriverSettings(saved);
}

}  // namespace
}  // namespace vessor
