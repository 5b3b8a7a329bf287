// The real server in console mode with emulated devices behind it, driven the
// way a client drives it: JSON-RPC over loopback HTTP.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "emulator/kktemu.h"
#include "server/foundation/test_temp_dir.h"
#include "server/platform/fs_path.h"
#include "tests/whole_server_harness.h"

namespace vessor::wholetest {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// The environment every server of these tests inherits: no ini file, the
// emulated driver, nothing left over from the caller's shell.
class WholeServerTest : public ::testing::Test {
 protected:
  WholeServerTest() : Dir("vessor-whole") {
    Env.Set("VESSOR_CONFIG", platform::PathToUtf8(Dir.Path / "none.ini"));
    Env.Set("VESSOR_KKT_DRIVER", "emulator");
    for (const char* name : {"VESSOR_DATA_DIR", "VESSOR_LOG_DIR", "VESSOR_PORT",
                             "VESSOR_JSON_RPC_PORT", "KKTEMU_COM_PORTS", "KKTEMU_DISCOVERY"})
      Env.Unset(name);
  }
  std::string DataDir() const { return platform::PathToUtf8(Dir.Path / "data"); }

  TTestTempDir Dir;
  TEnvOverride Env;
};

// kkt-emulator as its own process, with a scenario file; ends with the test.
class TEmulatorProgram {
 public:
  TEmulatorProgram(const fs::path& Scenario) {
    Program = std::make_unique<TProgram>(
        EmulatorPath(),
        std::vector<std::string>{"--port", "0", "--scenario", platform::PathToUtf8(Scenario)},
        platform::TChildStdio{false, false});
    const std::string mark = "listening 127.0.0.1:";
    if (!Program->WaitForOutput(mark, kStartWaitMs)) {
      ADD_FAILURE() << "kkt-emulator did not start: " << Program->Output();
      return;
    }
    // The line is complete once its end has arrived.
    Program->WaitForOutput("\n", kStartWaitMs);
    const std::string out = Program->Output();
    Port = static_cast<std::uint16_t>(std::stoi(out.substr(out.find(mark) + mark.size())));
  }
  std::unique_ptr<TProgram> Program;
  std::uint16_t Port = 0;
};

std::string Dump(const TJson& J) {
  return J.dump();
}

TEST_F(WholeServerTest, RegisteredDeviceAnswersLocksForOneSessionAndSurvivesARestart) {
  const fs::path scenario = Dir.Path / "scenario.json";
  std::ofstream(scenario) << R"({"serial_number":"0099000000001111",)"
                          << R"("answers":[{"prefix":"01","answer":"01AABB"}]})";
  TEmulatorProgram device(scenario);
  ASSERT_NE(device.Port, 0);

  std::string id;
  {
    TServer server(DataDir());
    ASSERT_TRUE(server.Start());
    TRpcClient a(server.Port());
    const TJson registered = a.Result(
        "kkt.register", {{"name", "Касса 1"}, {"connection_params", TcpParams(device.Port)}});
    id = registered.value("id", "");
    ASSERT_EQ(id.size(), 36u) << Dump(registered);
    EXPECT_FALSE(a.Session.empty());
    EXPECT_EQ(registered["registration"].value("connection_scope", ""), "registered");
    EXPECT_TRUE(fs::exists(Dir.Path / "data" / "registry" / "KKT" / (id + ".json")));

    const TJson connected = a.Result("kkt.connect", {{"kkt_id", id}});
    EXPECT_EQ(connected.value("connected", false), true) << Dump(connected);

    // Two frames: one the scenario answers, one the device's default echo.
    const TJson sent = a.Result(
        "kkt.sendCommand",
        {{"kkt_id", id},
         {"cmd", {{{"request", ToBase64({0x01, 0x02})}}, {{"request", ToBase64({0x10})}}}}});
    EXPECT_EQ(sent.value("kkt_id", ""), id);
    ASSERT_EQ(sent["command_results"].size(), 2u) << Dump(sent);
    EXPECT_EQ(FromBase64(sent["command_results"][0].value("cmd_response", "")),
              (Bytes{0x01, 0xAA, 0xBB}));
    EXPECT_EQ(sent["command_results"][0].value("result_code", -99), 0);
    EXPECT_EQ(FromBase64(sent["command_results"][1].value("cmd_response", "")),
              (Bytes{0x10, 0x00}));

    // A lock belongs to the session that took it.
    const TJson locked = a.Result("kkt.lock", {{"kkt_id", id}, {"lock_timeout_ms", 600000}});
    EXPECT_EQ(locked["lock_status"].value("locked", false), true) << Dump(locked);
    TRpcClient b(server.Port());
    const TJson command = {{"kkt_id", id}, {"cmd", {{{"request", ToBase64({0x10})}}}}};
    for (const auto& [method, params] :
         std::vector<std::pair<std::string, TJson>>{{"kkt.sendCommand", command},
                                                    {"kkt.lock", {{"kkt_id", id}}},
                                                    {"kkt.unlock", {{"kkt_id", id}}}}) {
      const TJson refused = b.Error(method, params);
      EXPECT_EQ(refused.value("code", 0), -32020) << method << ": " << Dump(refused);
      // The lock's credential never reaches another client.
      EXPECT_EQ(Dump(refused).find(a.Session), std::string::npos) << Dump(refused);
    }
    EXPECT_NE(a.Session, b.Session);
    EXPECT_EQ(a.Result("kkt.sendCommand", command)["command_results"].size(), 1u);
    a.Result("kkt.unlock", {{"kkt_id", id}});
    EXPECT_EQ(b.Result("kkt.sendCommand", command)["command_results"].size(), 1u);
    EXPECT_TRUE(server.Stop());
  }

  // A new server over the same data folder finds the device again.
  TServer again(DataDir());
  ASSERT_TRUE(again.Start());
  TRpcClient c(again.Port());
  const TJson list = c.Result("kkt.getDeviceList", {{"scope", "registered"}});
  ASSERT_EQ(list.size(), 1u) << Dump(list);
  EXPECT_EQ(list[0].value("id", ""), id);
  EXPECT_EQ(list[0].value("name", ""), "Касса 1");
  EXPECT_EQ(list[0]["connection_params"].value("tcp_port", 0), device.Port);
  EXPECT_EQ(c.Result("kkt.connect", {{"kkt_id", id}}).value("connected", false), true);
  const TJson sent =
      c.Result("kkt.sendCommand", {{"kkt_id", id}, {"cmd", {{{"request", ToBase64({0x01})}}}}});
  ASSERT_EQ(sent["command_results"].size(), 1u) << Dump(sent);
  EXPECT_EQ(FromBase64(sent["command_results"][0].value("cmd_response", "")),
            (Bytes{0x01, 0xAA, 0xBB}));
  EXPECT_TRUE(again.Stop());
}

// The quick start: register a device, then at once send to it by its connection
// parameters. The command waits for the device's first connection instead of
// failing with -32030, every time.
TEST_F(WholeServerTest, RegisterThenSendAtOnceWorksEveryTime) {
  TServer server(DataDir());
  ASSERT_TRUE(server.Start());
  TRpcClient client(server.Port());
  for (int round = 0; round < 5; ++round) {
    kktemu::TEmulator device;
    device.Start();
    const TJson params = TcpParams(device.Port());
    const TJson registered =
        client.Result("kkt.register", {{"name", "Emulated KKT"}, {"connection_params", params}});
    ASSERT_EQ(registered.value("id", "").size(), 36u) << Dump(registered);
    const TJson reply = client.Call(
        "kkt.sendCommand", {{"connection_params", params}, {"cmd", {{{"request", "EA=="}}}}});
    ASSERT_TRUE(reply.contains("result")) << "round " << round << ": " << Dump(reply);
    EXPECT_EQ(reply["result"]["command_results"][0].value("result_code", -99), 0)
        << "round " << round << ": " << Dump(reply);
    client.Result("kkt.unregister", {{"kkt_id", registered["id"]}});
  }
  EXPECT_TRUE(server.Stop());
}

TEST_F(WholeServerTest, DirectConnectionsByParameters) {
  kktemu::TEmulator tcpDevice;
  tcpDevice.Start();
  kktemu::TEmulator comDevice;
  comDevice.Start();
  // COM7 is the emulator on that loopback port, for the server and its driver.
  Env.Set("KKTEMU_COM_PORTS", "COM7=" + std::to_string(comDevice.Port()));
  TServer server(DataDir());
  ASSERT_TRUE(server.Start());
  TRpcClient a(server.Port());
  TRpcClient b(server.Port());

  const TJson comParams = {{"connection_type", "com_port"}, {"com_port", "COM7"}};
  for (const TJson& params : {TcpParams(tcpDevice.Port()), comParams}) {
    SCOPED_TRACE(Dump(params));
    const TJson sent =
        a.Result("kkt.sendCommand",
                 {{"connection_params", params}, {"cmd", {{{"request", ToBase64({0x22, 0x01})}}}}});
    EXPECT_TRUE(sent["kkt_id"].is_null()) << Dump(sent);
    ASSERT_EQ(sent["command_results"].size(), 1u) << Dump(sent);
    EXPECT_EQ(FromBase64(sent["command_results"][0].value("cmd_response", "")),
              (Bytes{0x22, 0x00}));
    const TJson status = a.Result("kkt.getStatus", {{"connection_params", params}});
    EXPECT_EQ(status.value("connection_scope", ""), "bypass") << Dump(status);
  }
  EXPECT_GE(tcpDevice.OperationCount(), 1u);
  EXPECT_GE(comDevice.OperationCount(), 1u);
  EXPECT_EQ(a.Result("kkt.getDeviceList", {{"scope", "bypass"}}).size(), 2u);
  EXPECT_EQ(a.Result("kkt.getDeviceList", {{"scope", "registered"}}).size(), 0u);

  // A direct connection's lock holds for other sessions too.
  const TJson tcp = TcpParams(tcpDevice.Port());
  a.Result("kkt.lock", {{"connection_params", tcp}});
  const TJson refused = b.Error(
      "kkt.sendCommand", {{"connection_params", tcp}, {"cmd", {{{"request", ToBase64({0x10})}}}}});
  EXPECT_EQ(refused.value("code", 0), -32020) << Dump(refused);
  EXPECT_EQ(Dump(refused).find(a.Session), std::string::npos) << Dump(refused);
  a.Result("kkt.unlock", {{"connection_params", tcp}});
  EXPECT_EQ(
      b.Result("kkt.sendCommand", {{"connection_params", tcp},
                                   {"cmd", {{{"request", ToBase64({0x10})}}}}})["command_results"]
          .size(),
      1u);

  // A device that answers nobody: no connection, reported as such.
  const TJson nowhere =
      a.Error("kkt.sendCommand", {{"connection_params", TcpParams(FreeLoopbackPort())},
                                  {"cmd", {{{"request", ToBase64({0x10})}}}}});
  EXPECT_EQ(nowhere.value("code", 0), -32030) << Dump(nowhere);
  EXPECT_TRUE(server.Stop());
}

TEST_F(WholeServerTest, StopWhileACommandIsParkedInTheDevice) {
  kktemu::TEmulator device;
  device.Start();
  std::string id;
  {
    TServer server(DataDir());
    ASSERT_TRUE(server.Start());
    TRpcClient a(server.Port());
    // How long the device is waited for is the connection's own time-out.
    TJson params = TcpParams(device.Port());
    params["connection_timeout_ms"] = 3000;
    id = a.Result("kkt.register", {{"name", "parked"}, {"connection_params", params}})
             .value("id", "");
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(a.Result("kkt.connect", {{"kkt_id", id}}).value("connected", false), true);

    // The device takes the frame and holds the answer back.
    const std::uint64_t before = device.OperationCount();
    device.Hang();
    TRpcClient parkedClient = a;
    auto parked = std::async(std::launch::async, [&parkedClient, id] {
      return parkedClient.Call("kkt.sendCommand",
                               {{"kkt_id", id}, {"cmd", {{{"request", ToBase64({0x10})}}}}},
                               kStopWaitMs);
    });
    for (int i = 0; i < 3000 && device.OperationCount() == before; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GT(device.OperationCount(), before) << "the frame never reached the device";

    // The server stops with the command still in the device, and ends cleanly.
    EXPECT_TRUE(server.Stop());
    ASSERT_EQ(parked.wait_for(std::chrono::milliseconds(kStopWaitMs)), std::future_status::ready);
    const TJson reply = parked.get();
    // The parked command ends as the device's silence allows: no connection.
    ASSERT_TRUE(reply.contains("error")) << Dump(reply);
    EXPECT_EQ(reply["error"].value("code", 0), -32030) << Dump(reply);
    device.Release();
  }

  // Nothing was lost on the way down.
  TServer again(DataDir());
  ASSERT_TRUE(again.Start());
  TRpcClient c(again.Port());
  const TJson list = c.Result("kkt.getDeviceList", {{"scope", "registered"}});
  ASSERT_EQ(list.size(), 1u) << Dump(list);
  EXPECT_EQ(list[0].value("id", ""), id);
  EXPECT_TRUE(again.Stop());
}

}  // namespace
}  // namespace vessor::wholetest
