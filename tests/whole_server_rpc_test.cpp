// The real server in console mode with emulated devices behind it, driven the
// way a client drives it: JSON-RPC over loopback HTTP.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "emulator/kktemu.h"
#include "server/platform/fs_path.h"
#include "server/testing/files.h"
#include "server/testing/http_client.h"
#include "server/testing/temp_dir.h"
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

// A client lock keeps the device with its holder: another session can neither
// switch it to manual and then drive it, nor change, drop or register over it.
// In manual mode the lock binds the device's registration and mode, not its commands.
TEST_F(WholeServerTest, AnotherSessionCannotTakeOverALockedDevice) {
  kktemu::TEmulator device;
  device.Start();
  TServer server(DataDir());
  ASSERT_TRUE(server.Start());
  TRpcClient a(server.Port());
  TRpcClient b(server.Port());
  const TJson params = TcpParams(device.Port());
  const std::string id =
      a.Result("kkt.register", {{"name", "A"}, {"connection_params", params}}).value("id", "");
  ASSERT_EQ(id.size(), 36u);
  const TJson byId = {{"kkt_id", id}};
  const TJson command = {{"kkt_id", id}, {"cmd", {{{"request", ToBase64({0x10})}}}}};
  const TJson update = {{"kkt_id", id}, {"name", "B"}, {"connection_params", params}};
  a.Result("kkt.lock", {{"kkt_id", id}, {"lock_timeout_ms", 600000}});
  auto refused = [&](const std::string& Method, const TJson& Params) {
    SCOPED_TRACE(Method);
    const TJson error = b.Error(Method, Params);
    EXPECT_EQ(error.value("code", 0), -32020) << Dump(error);
    EXPECT_EQ(error.value("message", ""), "KKT is locked") << Dump(error);
    EXPECT_EQ(error["data"].value("locked", false), true) << Dump(error);
    EXPECT_EQ(Dump(error).find(a.Session), std::string::npos) << Dump(error);
  };

  // Managed: the two-step takeover fails at its first step, and so does the rest.
  refused("kkt.setManagedMode", {{"kkt_id", id}, {"managed", false}});
  refused("kkt.sendCommand", command);
  refused("kkt.updateRegistration", update);
  refused("kkt.unregister", byId);
  refused("kkt.disconnect", byId);
  refused("kkt.register", {{"name", "B"}, {"connection_params", params}});
  TJson status = a.Result("kkt.getStatus", byId);
  EXPECT_EQ(status.value("runtime_mode", ""), "managed") << Dump(status);
  EXPECT_EQ(status["lock_status"].value("locked", false), true) << Dump(status);

  // Manual, switched by the holder: the lock stays and still guards the device.
  EXPECT_EQ(a.Result("kkt.setManagedMode", {{"kkt_id", id}, {"managed", false}})
                .value("runtime_mode", ""),
            "manual");
  refused("kkt.setManagedMode", {{"kkt_id", id}, {"managed", true}});
  refused("kkt.updateRegistration", update);
  refused("kkt.unregister", byId);
  refused("kkt.register", {{"name", "B"}, {"connection_params", params}});
  const TJson sent = b.Result("kkt.sendCommand", command);
  ASSERT_EQ(sent["command_results"].size(), 1u) << Dump(sent);
  EXPECT_EQ(FromBase64(sent["command_results"][0].value("cmd_response", "")), (Bytes{0x10, 0x00}));
  status = a.Result("kkt.getStatus", byId);
  EXPECT_EQ(status.value("name", ""), "A") << Dump(status);
  EXPECT_EQ(status["lock_status"].value("locked", false), true) << Dump(status);

  // An admin unlock hands the device back to everyone.
  b.Result("kkt.adminUnlock", byId);
  EXPECT_EQ(b.Result("kkt.updateRegistration", update)["registration"].value("name", ""), "B");
  EXPECT_EQ(b.Result("kkt.unregister", byId).value("last_result_description", ""), "Unregistered");
  EXPECT_TRUE(server.Stop());
}

// What a client sends in the envelope cannot grow the reply past its cap, and
// its numeric ids come back in their own digits.
TEST_F(WholeServerTest, RepliesKeepTheirCapAndTheIdsAsTheyCame) {
  TServer server(DataDir());
  ASSERT_TRUE(server.Start());
  // A sanitizer build on a loaded machine takes a minute or more for the large batch.
  auto post = [&](const std::string& Body) {
    return testing::RawHttpExchange(server.Port(), testing::PostRequest("/v1/rpc", Body),
                                    5 * kCallWaitMs);
  };
  for (const std::string id : {"1000000000000000000000000000000", "-1.50", "2.5E+3", "7"}) {
    const std::string request =
        R"({"jsonrpc":"2.0","method":"kkt.getTaskList","params":{},"id":)" + id + "}";
    for (const std::string& body : {request, "[" + request + "]"}) {
      const testing::TRawReply reply = post(body);
      ASSERT_EQ(reply.Status, 200) << reply.Text;
      EXPECT_NE(reply.Body.find(R"(,"id":)" + id + "}"), std::string::npos) << reply.Body;
      EXPECT_TRUE(TJson::parse(reply.Body, nullptr, false).is_structured()) << reply.Body;
    }
  }

  // A 900 KB batch of 450,000 tiny elements, each asking for an error reply.
  std::string batch = "[1";
  for (int i = 1; i < 450000; ++i) batch += ",1";
  batch += "]";
  const testing::TRawReply reply = post(batch);
  ASSERT_EQ(reply.Status, 200) << reply.StatusLine;
  EXPECT_LE(reply.Body.size(), 16u * 1024 * 1024);
  // The replies of the elements run, then one answer for all the others.
  const std::string invalid =
      R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request"},"id":null})";
  const std::string tooLarge =
      R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"Batch reply too large"},"id":null})";
  EXPECT_EQ(reply.Body.compare(0, invalid.size() + 1, "[" + invalid), 0);
  const std::string tail = "," + invalid + "," + tooLarge + "]";
  ASSERT_GT(reply.Body.size(), tail.size());
  EXPECT_EQ(reply.Body.substr(reply.Body.size() - tail.size()), tail);
  EXPECT_GT(reply.Body.size(), 8u * 1024 * 1024);
  EXPECT_TRUE(server.Stop());
}

// A batch cut by the reply cap answers each of its ids once, in order: the
// elements run by their replies, each one not run by its own error with its id
// in the text it came with. It has run nothing its reply does not show: the
// tasks there are afterwards are those its results scheduled.
TEST_F(WholeServerTest, ACutBatchAnswersEachIdOnceAndRunsNothingItDoesNotShow) {
  kktemu::TEmulator device;
  device.Start();
  TServer server(DataDir());
  ASSERT_TRUE(server.Start());
  TRpcClient a(server.Port());
  auto post = [&](const std::string& Body) {
    const testing::TRawReply reply = testing::RawHttpExchange(
        server.Port(), testing::PostRequest("/v1/rpc", Body), 5 * kCallWaitMs);
    EXPECT_EQ(reply.Status, 200) << reply.StatusLine;
    return reply.Body;
  };
  const std::string kktId =
      a.Result("kkt.register", {{"name", "K"}, {"connection_params", TcpParams(device.Port())}})
          .value("id", "");
  ASSERT_FALSE(kktId.empty());
  auto element = [](const std::string& Method, const std::string& Params, const std::string& Id) {
    return R"({"jsonrpc":"2.0","method":")" + Method + R"(","params":)" + Params +
           (Id.empty() ? "" : R"(,"id":)" + Id) + "}";
  };
  const std::string schedule =
      TJson{{"kkt_id", kktId}, {"task_name", "collect_metrics"}, {"run_at", "2099-01-01T00:00:00"}}
          .dump();
  // 300 waiting tasks make a task list some 100 KB.
  constexpr std::size_t kTasks = 300;
  std::string tasks;
  for (std::size_t i = 0; i < kTasks; ++i)
    tasks += "," + element("kkt.scheduleTask", schedule, std::to_string(i));
  ASSERT_EQ(TJson::parse(post("[" + tasks.substr(1) + "]")).size(), kTasks);

  // Task lists with ids of each kind, notifications among them, and now and then a task.
  std::string batch;
  std::vector<std::string> ids;  // as sent, in order
  std::vector<bool> schedules;   // whether the element of each id schedules a task
  for (int i = 0; i < 220; ++i) {
    std::string id = i % 3 == 0 ? "\"s" + std::to_string(i) + "\"" : std::to_string(i);
    if (i == 217) id = "null";
    if (i == 218) id = "-0";
    if (i == 219) id = "123456789012345678901234567890";
    const bool task = i % 11 == 10;
    if (i % 20 == 7) {
      batch += "," + element("kkt.getTaskList", "{}", "");
      continue;
    }
    batch +=
        "," + element(task ? "kkt.scheduleTask" : "kkt.getTaskList", task ? schedule : "{}", id);
    ids.push_back(id);
    schedules.push_back(task);
  }
  const std::string text = post("[" + batch.substr(1) + "]");
  const TJson reply = TJson::parse(text, nullptr, false);
  ASSERT_TRUE(reply.is_array()) << text.substr(0, 1000);
  ASSERT_EQ(reply.size(), ids.size());
  const std::string tooLarge = R"({"code":-32603,"message":"Batch reply too large"})";
  std::size_t run = 0, scheduled = 0;
  while (run < reply.size() && reply[run].contains("result")) {
    if (schedules[run]) {
      ++scheduled;
    } else {
      // Each list holds the tasks the batch scheduled before it.
      EXPECT_EQ(reply[run]["result"].size(), kTasks + scheduled) << run;
    }
    ++run;
  }
  EXPECT_GT(run, 100u);
  EXPECT_LT(run, ids.size() - 20);
  for (std::size_t k = 0; k < reply.size(); ++k) {
    EXPECT_EQ(reply[k]["id"], TJson::parse(ids[k])) << k;
    if (k >= run) {
      EXPECT_EQ(reply[k]["error"].dump(), tooLarge) << k;
    }
  }
  // The ids a number cannot hold come back in their own digits.
  for (const std::string id : {"-0", "123456789012345678901234567890"})
    EXPECT_NE(text.find(R"("message":"Batch reply too large"},"id":)" + id + "}"),
              std::string::npos)
        << id;
  EXPECT_EQ(a.Result("kkt.getTaskList", TJson::object()).size(), kTasks + scheduled);
  EXPECT_TRUE(server.Stop());
}

// Every file under Dir (names included), as one text per file.
std::vector<std::pair<std::string, std::string>> ReadLogFiles(const fs::path& Dir) {
  std::vector<std::pair<std::string, std::string>> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(Dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    files.emplace_back(platform::PathToUtf8(it->path()), ReadWholeFile(it->path()));
  }
  return files;
}

// A verbose run that handles every secret a client or the configuration can
// give: session ids, a device URL with a password (registered, direct and in a
// driver URI) and the access code. None of them may reach any log, and no
// client text may write a line of its own.
TEST_F(WholeServerTest, LogsKeepNoSecretsAndOneLinePerEntry) {
  const std::string password = "S3cretPw7";
  kktemu::TEmulator registered;
  registered.Start();
  kktemu::TEmulator direct;
  direct.Start();
  auto url = [&](std::uint16_t Port) {
    return "http://admin:" + password + "@127.0.0.1:" + std::to_string(Port) + "/x";
  };
  TServer server(DataDir(),
                 {"--server-log-verbose", "--bypass-kkt-log-enabled", "--kkt-access-code", "47",
                  "--max-bypass-connections-per-session", "1"});
  ASSERT_TRUE(server.Start());
  TRpcClient a(server.Port());
  TRpcClient b(server.Port());
  const std::string forged = "2026-01-01 00:00:00.000 [ERROR] [tid=1] forged";

  TJson viaUrl = TcpParams(registered.Port());
  viaUrl["use_pelliton"] = true;
  viaUrl["pelliton_url"] = url(registered.Port());
  const TJson reg = a.Result("kkt.register", {{"name", "Касса\r\n" + forged + "\x1b[2J"},
                                              {"connection_params", viaUrl},
                                              {"log_params", {{"log_enabled", true}}}});
  const std::string id = reg.value("id", "");
  ASSERT_FALSE(id.empty()) << Dump(reg);
  const TJson frame = {{{"request", ToBase64({0x10})}}};
  EXPECT_EQ(a.Result("kkt.connect", {{"kkt_id", id}}).value("connected", false), true);
  a.Result("kkt.sendCommand", {{"kkt_id", id}, {"cmd", frame}});
  a.Result("kkt.lock", {{"kkt_id", id}, {"locked_by", "till\n" + forged}});
  EXPECT_EQ(b.Error("kkt.sendCommand", {{"kkt_id", id}, {"cmd", frame}}).value("code", 0), -32020);
  a.Result("kkt.adminUnlock", {{"kkt_id", id}, {"reason", "r\r\n" + forged}});
  // The line and paragraph separators end lines in some readers.
  a.Result("kkt.lock", {{"kkt_id", id}, {"locked_by", "ls\xE2\x80\xA8" + forged}});
  a.Result("kkt.adminUnlock", {{"kkt_id", id}, {"reason", "ps\xE2\x80\xA9" + forged}});

  // A direct connection whose driver URI carries the URL percent-encoded.
  const TJson bt = {{"connection_type", "btserial"},
                    {"com_port", "rfcomm0"},
                    {"use_pelliton", true},
                    {"pelliton_url", url(direct.Port())}};
  a.Result("kkt.sendCommand", {{"connection_params", bt}, {"cmd", frame}});
  a.Result("kkt.lock", {{"connection_params", bt}});
  a.Result("kkt.adminUnlock", {{"connection_params", bt}});
  // The per-session limit names the session in its error data.
  const TJson limited = a.Error(
      "kkt.sendCommand", {{"connection_params", TcpParams(FreeLoopbackPort())}, {"cmd", frame}});
  EXPECT_EQ(limited.value("code", 0), -32060) << Dump(limited);
  a.Call("kkt.getDeviceList", {{"scope", "all"}});
  a.Call("kkt.x\r\n" + forged, TJson::object());
  a.Call("kkt.y\xE2\x80\xA8" + forged, TJson::object());
  a.Result("kkt.unregister", {{"kkt_id", id}});
  ASSERT_FALSE(a.Session.empty());
  ASSERT_FALSE(b.Session.empty());
  EXPECT_TRUE(server.Stop());

  const auto files = ReadLogFiles(Dir.Path / "data" / "logs");
  ASSERT_GE(files.size(), 3u) << "server log, registered and direct traffic logs";
  const std::regex accessCode(R"(access.?code\W{0,4}47\b)", std::regex::icase);
  const std::regex serverLine(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[[A-Z]+\] \[tid=)");
  const std::regex trafficLine(R"(^\[\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\.\d{3}\] \[[A-Z]\] )");
  bool sawAdminUnlock = false;
  for (const auto& [name, text] : files) {
    SCOPED_TRACE(name);
    EXPECT_EQ(name.find(password), std::string::npos);
    const bool serverLog = name.size() >= 10 && name.substr(name.size() - 10) == "vessor.log";
    for (const std::string& line : SplitLines(text)) {
      if (line.empty()) continue;
      EXPECT_EQ(line.find(password), std::string::npos) << line;
      EXPECT_EQ(line.find(a.Session), std::string::npos) << line;
      EXPECT_EQ(line.find(b.Session), std::string::npos) << line;
      EXPECT_FALSE(std::regex_search(line, accessCode)) << line;
      EXPECT_TRUE(std::regex_search(line, serverLog ? serverLine : trafficLine)) << line;
      EXPECT_EQ(line.find_first_of("\r\x1b"), std::string::npos) << line;
      EXPECT_EQ(line.find("\xE2\x80\xA8"), std::string::npos) << line;
      EXPECT_EQ(line.find("\xE2\x80\xA9"), std::string::npos) << line;
      if (line.find("admin_session_id") != std::string::npos) sawAdminUnlock = true;
    }
  }
  EXPECT_TRUE(sawAdminUnlock) << "the logged replies were looked at";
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
