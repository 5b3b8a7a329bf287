// Which device a request names, as clients and other sessions see it: every
// spelling of one address is one device with one owner, and a remote server's
// password reaches its driver but never a reply.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "server/testing/files.h"
#include "server/testing/rpc_commands_fixture.h"

namespace vessor {
namespace {

// The spellings of a loopback address that the system's address parsers dial
// as it, and spellings they read as no address (a zone is no part of one).
struct TSpellingsOfLoopback {
  const char* Address;
  std::vector<const char*> Spellings;
  // One of them, as a client may write it and see it kept.
  const char* Given;
  std::vector<const char*> Refused;
};

// A case is named by its address in a failure.
void PrintTo(const TSpellingsOfLoopback& Case, std::ostream* Out) {
  *Out << Case.Address;
}

const TSpellingsOfLoopback kSpellingsOfLoopback[] = {
    {"127.0.0.1",
     {"127.0.0.01", "127.1", "0x7f000001", "2130706433", "0x7f.1", "localhost", "LocalHost",
      "LOCALHOST", "::ffff:127.0.0.1", "[::ffff:127.0.0.1]", "0:0:0:0:0:ffff:7f00:1",
      "::ffff:7f00:1"},
     "LocalHost",
     {"::ffff:127.0.0.1%lo", "[::ffff:127.0.0.1%lo]"}},
    {"::1",
     {"[::1]", "0:0:0:0:0:0:0:1", "::0:1", "0::1", "0000:0000:0000:0000:0000:0000:0000:0001",
      "::0001", "[0::1]", " ::1 ", "::0.0.0.1"},
     "[0:0::1]",
     {"::1%lo", "[::1%lo]", "::1%1"}},
};

const std::string kSecret = "Pw0rdZq7Secret";

TJson Command() {
  TJson item = TJson::object();
  item["request"] = BytesToBase64(TBytes{0x10});
  return TJson::array({item});
}

class RpcTargetsTest : public RpcCommandsFixture {
 protected:
  explicit RpcTargetsTest(const std::string& EmulatorAddress = "127.0.0.1")
      : RpcCommandsFixture(EmulatorAddress), EmulatorAddress(EmulatorAddress) {}

  static TJson At(std::uint16_t Port, const std::string& Ip) {
    TJson p = TcpParams(Port);
    p["ip_address"] = Ip;
    return p;
  }

  // The device on Port reached through a remote server, which the emulated driver
  // finds at the URL's host and port; the password has capitals.
  static TJson ViaRemote(std::uint16_t Port) {
    TJson p = TcpParams(Port);
    p["use_pelliton"] = true;
    p["pelliton_url"] = "http://Till:" + kSecret + "@127.0.0.1:" + std::to_string(Port) + "/";
    return p;
  }

  std::string RegistrationFile(const std::string& Id) const {
    return ReadWholeFile(Dir.Path / "registry" / "KKT" / (Id + ".json"));
  }

  static std::string UrlOf(std::uint16_t Port) {
    return "http://Till:" + kSecret + "@127.0.0.1:" + std::to_string(Port);
  }

  void WaitConnected(const std::string& Id) {
    for (int i = 0; i < 400; ++i) {
      if (Result("kkt.getStatus", {{"kkt_id", Id}}).value("connected", false)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    FAIL() << "device did not connect";
  }

  const std::string EmulatorAddress;
};

// The emulated devices on the loopback address of the case; where the machine
// cannot listen on it (no IPv6 loopback), they stay on 127.0.0.1 and the case
// says it skipped.
class RpcTargetSpellingsTest : public ::testing::WithParamInterface<TSpellingsOfLoopback>,
                               public RpcTargetsTest {
 protected:
  RpcTargetSpellingsTest()
      : RpcTargetsTest(CanListenOn(GetParam().Address) ? GetParam().Address : "127.0.0.1") {}

  void SetUp() override {
    if (EmulatorAddress != GetParam().Address)
      GTEST_SKIP() << "this machine cannot listen on " << GetParam().Address;
  }

  static bool CanListenOn(const std::string& Address) {
    kktemu::TEmulator probe;
    try {
      probe.Start(0, Address);
      return true;
    } catch (const std::runtime_error&) {
      return false;
    }
  }

  // The device on Port at the address of the case, as it is written there.
  static TJson AtHome(std::uint16_t Port) { return At(Port, GetParam().Address); }
};

TEST_P(RpcTargetSpellingsTest, EverySpellingOfTheAddressIsTheRegisteredDevice) {
  const std::uint16_t port = EmulatorA.Port();
  const std::string id =
      Result("kkt.register", {{"name", "A"}, {"connection_params", AtHome(port)}}).value("id", "");
  WaitConnected(id);
  for (const char* spelling : GetParam().Spellings) {
    SCOPED_TRACE(spelling);
    EXPECT_EQ(Error("kkt.register", {{"name", "again"}, {"connection_params", At(port, spelling)}},
                    "session-c")["code"],
              -32040);
  }
  Result("kkt.lock", {{"kkt_id", id}}, "session-b");
  for (const char* spelling : GetParam().Spellings) {
    SCOPED_TRACE(spelling);
    EXPECT_EQ(Result("kkt.getStatus", {{"connection_params", At(port, spelling)}}, "session-b")
                  .value("id", ""),
              id);
    // The lock of session-b holds under every spelling; a registration is told so.
    for (const char* method : {"kkt.sendCommand", "kkt.register"})
      EXPECT_EQ(
          Error(method,
                {{"name", "again"}, {"connection_params", At(port, spelling)}, {"cmd", Command()}},
                "session-c")
              .value("code", 0),
          -32020)
          << method;
    EXPECT_EQ(RuntimeUses(id), 0);
  }
  EXPECT_EQ(Result("kkt.getDeviceList", {{"scope", "registered"}}).size(), 1u);
  EXPECT_EQ(Bypass->ConnectionCount(), 0u);
  // A spelling that reads as no address names another device, which is never
  // dialled: nothing reaches the locked one.
  const std::uint64_t operations = EmulatorA.OperationCount();
  for (const char* spelling : GetParam().Refused) {
    SCOPED_TRACE(spelling);
    EXPECT_FALSE(Call("kkt.sendCommand",
                      {{"connection_params", At(port, spelling)}, {"cmd", Command()}}, "session-c")
                     .contains("result"));
    Call("kkt.disconnect", {{"connection_params", At(port, spelling)}}, "session-c");
  }
  EXPECT_EQ(EmulatorA.OperationCount(), operations);
  EXPECT_EQ(RuntimeUses(id), 0);

  // What is stored and shown keeps the client's spelling.
  const char* given = GetParam().Given;
  const TJson other =
      Result("kkt.register", {{"name", "B"}, {"connection_params", At(EmulatorB.Port(), given)}});
  EXPECT_EQ(other["registration"]["connection_params"]["ip_address"], given);
  EXPECT_EQ(Result("kkt.getStatus",
                   {{"kkt_id", other.value("id", "")}})["connection_params"]["ip_address"],
            given);
}

TEST_P(RpcTargetSpellingsTest, ADirectConnectionIsFoundUnderEverySpelling) {
  const std::uint16_t port = EmulatorB.Port();
  Result("kkt.connect", {{"connection_params", AtHome(port)}}, "session-b");
  for (const char* spelling : GetParam().Spellings) {
    SCOPED_TRACE(spelling);
    Result("kkt.connect", {{"connection_params", At(port, spelling)}}, "session-b");
    EXPECT_EQ(Bypass->ConnectionCount(), 1u);
  }
  Result("kkt.lock", {{"connection_params", AtHome(port)}}, "session-b");
  for (const char* spelling : GetParam().Spellings) {
    SCOPED_TRACE(spelling);
    EXPECT_EQ(Error("kkt.sendCommand",
                    {{"connection_params", At(port, spelling)}, {"cmd", Command()}}, "session-c")
                  .value("code", 0),
              -32020);
    // A registration sees the locked connection too, and leaves it be.
    EXPECT_EQ(Error("kkt.register", {{"name", "B"}, {"connection_params", At(port, spelling)}},
                    "session-c")
                  .value("code", 0),
              -32020);
    EXPECT_EQ(Bypass->ConnectionCount(), 1u);
  }
  EXPECT_EQ(Result("kkt.getDeviceList", {{"scope", "registered"}}).size(), 0u);

  // Unlocked, a registration under another spelling takes the device over.
  Result("kkt.unlock", {{"connection_params", At(port, GetParam().Spellings.front())}},
         "session-b");
  Result("kkt.register", {{"name", "B"}, {"connection_params", At(port, GetParam().Given)}},
         "session-c");
  EXPECT_EQ(Bypass->ConnectionCount(), 0u);
}

// The driver dials every spelling that names the device: a registration and a
// direct connection under any of them reach it.
TEST_P(RpcTargetSpellingsTest, EverySpellingConnects) {
  const std::uint16_t port = EmulatorB.Port();
  for (const char* spelling : GetParam().Spellings) {
    SCOPED_TRACE(spelling);
    EXPECT_TRUE(Result("kkt.connect", {{"connection_params", At(port, spelling)}}, "session-b")
                    .value("connected", false));
    Result("kkt.disconnect", {{"connection_params", At(port, spelling)}}, "session-b");
    const std::string id =
        Result("kkt.register", {{"name", "S"}, {"connection_params", At(port, spelling)}})
            .value("id", "");
    WaitConnected(id);
    Result("kkt.unregister", {{"kkt_id", id}});
  }
}

INSTANTIATE_TEST_SUITE_P(LoopbackAddresses, RpcTargetSpellingsTest,
                         ::testing::ValuesIn(kSpellingsOfLoopback),
                         [](const ::testing::TestParamInfo<TSpellingsOfLoopback>& Info) {
                           return std::string(Info.index == 0 ? "Ipv4" : "Ipv6");
                         });

TEST_F(RpcTargetsTest, RepliesNeverCarryARemoteServerPassword) {
  const TJson registered =
      Result("kkt.register", {{"name", "R"}, {"connection_params", ViaRemote(EmulatorA.Port())}});
  const std::string id = registered.value("id", "");
  WaitConnected(id);
  // The driver gets the URL as the client gave it, the password in its own case.
  EXPECT_EQ(EmulatorA.LastProperty("PellitonUrl"),
            "http://Till:" + kSecret + "@127.0.0.1:" + std::to_string(EmulatorA.Port()));
  const TJson viaB = ViaRemote(EmulatorB.Port());
  Result("kkt.connect", {{"connection_params", viaB}}, "session-b");
  const std::string taskId =
      Result("kkt.scheduleTask", {{"kkt_id", id},
                                  {"task_name", "update_firmware"},
                                  {"run_at", "2099-01-01T00:00:00"},
                                  {"file_name", "https://fw:" + kSecret + "@127.0.0.1:1/fw.bin"}})
          .value("task_id", "");

  EXPECT_EQ(DumpJson(registered).find(kSecret), std::string::npos) << DumpJson(registered);
  for (const char* session : {"session-a", "session-b", "session-c"}) {
    SCOPED_TRACE(session);
    const TJson replies[] = {
        Result("kkt.getDeviceList", TJson::object(), session),
        Result("kkt.getStatus", {{"kkt_id", id}}, session),
        Result("kkt.getStatus", {{"connection_params", viaB}}, session),
        Result("kkt.adminUnlock", {{"connection_params", viaB}}, session),
        Result("kkt.getTaskList", TJson::object(), session),
        Result("kkt.getTaskStatus", {{"task_id", taskId}}, session),
    };
    for (const TJson& reply : replies) {
      const std::string text = DumpJson(reply);
      EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
      EXPECT_NE(text.find("***@127.0.0.1:"), std::string::npos) << text;
    }
  }

  // What a reply shows, sent back, names the device it came from.
  const TJson shown = Result("kkt.getStatus", {{"kkt_id", id}})["connection_params"];
  EXPECT_EQ(shown["pelliton_url"], "http://***@127.0.0.1:" + std::to_string(EmulatorA.Port()));
  EXPECT_EQ(Result("kkt.getStatus", {{"connection_params", shown}}).value("id", ""), id);
  EXPECT_EQ(Error("kkt.register", {{"name", "again"}, {"connection_params", shown}})["code"],
            -32040);
  const TJson shownB = Result("kkt.getStatus", {{"connection_params", viaB}})["connection_params"];
  Result("kkt.connect", {{"connection_params", shownB}}, "session-b");
  EXPECT_EQ(Bypass->ConnectionCount(), 1u);
}

// A client renames a device by sending back what a reply showed: the mask stands
// for the password it hides, which the registration and its driver keep.
TEST_F(RpcTargetsTest, AUrlCopiedFromAReplyKeepsItsPassword) {
  const std::uint16_t port = EmulatorA.Port();
  const std::string id =
      Result("kkt.register", {{"name", "R"}, {"connection_params", ViaRemote(port)}})
          .value("id", "");
  WaitConnected(id);
  const auto copiedFromList = [&] {
    for (const TJson& d : Result("kkt.getDeviceList", {{"scope", "registered"}}, "session-b"))
      if (d.value("id", "") == id) return d["connection_params"];
    ADD_FAILURE() << "device not listed";
    return TJson();
  };
  const auto copiedFromStatus = [&] {
    return Result("kkt.getStatus", {{"kkt_id", id}}, "session-b")["connection_params"];
  };
  int renames = 0;
  for (const auto& copied :
       {std::function<TJson()>(copiedFromList), std::function<TJson()>(copiedFromStatus)}) {
    const TJson shown = copied();
    ASSERT_EQ(shown["pelliton_url"], "http://***@127.0.0.1:" + std::to_string(port));
    const std::string name = "R" + std::to_string(++renames);
    const TJson updated =
        Result("kkt.updateRegistration",
               {{"kkt_id", id}, {"name", name}, {"connection_params", shown}}, "session-b");
    EXPECT_EQ(updated["registration"]["connection_params"]["pelliton_url"], shown["pelliton_url"]);
    const std::string file = RegistrationFile(id);
    EXPECT_NE(file.find(UrlOf(port) + "\""), std::string::npos) << file;
    EXPECT_EQ(file.find("***"), std::string::npos) << file;
    EXPECT_NE(file.find(name), std::string::npos) << file;
    WaitConnected(id);
    EXPECT_EQ(EmulatorA.LastProperty("PellitonUrl"), UrlOf(port));
  }

  // A mask with no stored password to keep is refused and stores nothing.
  const std::string before = RegistrationFile(id);
  TJson otherHost = copiedFromStatus();
  otherHost["pelliton_url"] = "http://***@127.0.0.2:" + std::to_string(port);
  TJson otherPath = copiedFromStatus();
  otherPath["pelliton_url"] = otherPath["pelliton_url"].get<std::string>() + "/v2";
  TJson newDevice = ViaRemote(EmulatorB.Port());
  newDevice["pelliton_url"] = "http://***@127.0.0.1:" + std::to_string(EmulatorB.Port());
  for (const TJson& params : {otherHost, otherPath}) {
    SCOPED_TRACE(DumpJson(params));
    const TJson error = Error("kkt.updateRegistration",
                              {{"kkt_id", id}, {"name", "X"}, {"connection_params", params}});
    EXPECT_EQ(error["code"], -32602);
    EXPECT_NE(error.value("message", "").find("pelliton_url"), std::string::npos);
  }
  EXPECT_EQ(RegistrationFile(id), before);
  // Refused before the session's direct connection to that device is closed for it.
  Result("kkt.connect", {{"connection_params", ViaRemote(EmulatorB.Port())}});
  const TJson refused = Error("kkt.register", {{"name", "B"}, {"connection_params", newDevice}});
  EXPECT_EQ(Bypass->ConnectionCount(), 1u);
  Result("kkt.disconnect", {{"connection_params", ViaRemote(EmulatorB.Port())}});
  EXPECT_EQ(refused["code"], -32602);
  EXPECT_NE(refused.value("message", "").find("pelliton_url"), std::string::npos);
  EXPECT_EQ(Result("kkt.getDeviceList", {{"scope", "registered"}}).size(), 1u);

  // A device stored without user information has none for a mask to keep.
  TJson bare = ViaRemote(EmulatorB.Port());
  bare["pelliton_url"] = "http://127.0.0.1:" + std::to_string(EmulatorB.Port());
  const std::string bareId =
      Result("kkt.register", {{"name", "B"}, {"connection_params", bare}}).value("id", "");
  const std::string bareFile = RegistrationFile(bareId);
  EXPECT_EQ(Error("kkt.updateRegistration",
                  {{"kkt_id", bareId}, {"name", "B2"}, {"connection_params", newDevice}})["code"],
            -32602);
  EXPECT_EQ(RegistrationFile(bareId), bareFile);
}

// Copies sent back by several sessions at once, while the owner locks and unlocks
// the device: each is refused under another's lock or keeps the password.
TEST_F(RpcTargetsTest, CopiesBackFromOtherSessionsNeverStoreTheMask) {
  const std::uint16_t port = EmulatorA.Port();
  const std::string id =
      Result("kkt.register", {{"name", "R"}, {"connection_params", ViaRemote(port)}})
          .value("id", "");
  const TJson shown = Result("kkt.getStatus", {{"kkt_id", id}}, "session-b")["connection_params"];
  Result("kkt.lock", {{"kkt_id", id}}, "session-a");
  const std::string locked = RegistrationFile(id);
  EXPECT_EQ(
      Error("kkt.updateRegistration", {{"kkt_id", id}, {"name", "B"}, {"connection_params", shown}},
            "session-b")["code"],
      -32020);
  EXPECT_EQ(RegistrationFile(id), locked);

  constexpr int kRounds = 4;
  std::vector<std::future<void>> runs;
  runs.push_back(std::async(std::launch::async, [&] {
    // A lock asked for while an update swaps the runtime may be refused: only
    // the copies' outcome counts here.
    for (int i = 0; i < kRounds; ++i) {
      Call("kkt.unlock", {{"kkt_id", id}}, "session-a");
      Call("kkt.lock", {{"kkt_id", id}}, "session-a");
    }
    Call("kkt.unlock", {{"kkt_id", id}}, "session-a");
  }));
  for (const char* session : {"session-b", "session-c"}) {
    runs.push_back(std::async(std::launch::async, [&, session] {
      for (int i = 0; i < kRounds; ++i) {
        const TJson reply = Call("kkt.updateRegistration",
                                 {{"kkt_id", id},
                                  {"name", std::string(session) + std::to_string(i)},
                                  {"connection_params", shown}},
                                 session);
        if (reply.contains("error")) {
          EXPECT_EQ(reply["error"]["code"], -32020) << DumpJson(reply);
        }
        const std::string file = RegistrationFile(id);
        EXPECT_EQ(file.find("***"), std::string::npos) << file;
      }
    }));
  }
  for (auto& run : runs)
    ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  for (auto& run : runs) run.get();
  const std::string file = RegistrationFile(id);
  EXPECT_NE(file.find(UrlOf(port) + "\""), std::string::npos) << file;
  EXPECT_EQ(file.find("***"), std::string::npos) << file;
}

}  // namespace
}  // namespace vessor
