// Discovery through real child processes of the real executable: harnwick run
// as its own helper ("--discover-helper"), and the server starting that helper
// for "kkt.search" and "kkt.getDeviceList".
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <tuple>

#include "emulator/kktemu.h"
#include "server/foundation/json_utils.h"
#include "server/platform/fs_path.h"
#include "server/runtime/discovery.h"
#include "server/testing/files.h"
#include "server/testing/temp_dir.h"
#include "tests/whole_server_harness.h"

namespace vessor::wholetest {
namespace {

namespace fs = std::filesystem;

// The devices the emulator's driver reports; the second, fourth and fifth are
// garbage that the server must skip.
std::vector<kktemu::TJson> DiscoveredDevices() {
  return {
      kktemu::TJson::parse(R"({"connection_params":{"connection_type":"tcp",)"
                           R"("ip_address":"127.0.0.1","tcp_port":7778},)"
                           R"("metrics":{"kkt_name":"ККТ Эмулятор","kkt_serial_number":"0012"}})"),
      kktemu::TJson::parse(R"({"connection_type":"tcp","ip_address":"127.0.0.1"})"),
      kktemu::TJson::parse(R"({"connection_type":"com_port","com_port":"COM3"})"),
      kktemu::TJson("garbage"),
      kktemu::TJson::parse(R"({"connection_params":[1,2,3]})"),
  };
}

class DiscoveryProcessTest : public ::testing::Test {
 protected:
  DiscoveryProcessTest() : Dir("vessor-discovery-whole") {
    kktemu::TDeviceConfig config;
    config.DiscoveryDevices = DiscoveredDevices();
    Emulator = std::make_unique<kktemu::TEmulator>(config);
    Emulator->Start();
    Env.Set("VESSOR_CONFIG", platform::PathToUtf8(Dir.Path / "none.ini"));
    Env.Set("VESSOR_KKT_DRIVER", "emulator");
    Env.Set("VESSOR_SYSTEMD_UNIT_DIR", platform::PathToUtf8(Dir.Path / "units"));
    Env.Set("KKTEMU_DISCOVERY", std::to_string(Emulator->Port()));
    for (const char* name : {"VESSOR_DATA_DIR", "VESSOR_LOG_DIR", "VESSOR_PORT",
                             "VESSOR_JSON_RPC_PORT", "NOTIFY_SOCKET", "KKTEMU_COM_PORTS"})
      Env.Unset(name);
    fs::create_directories(Dir.Path / "units");
  }
  ~DiscoveryProcessTest() override {
    Emulator->Release();
    Emulator->Stop();
  }
  std::string DataDir() const { return platform::PathToUtf8(Dir.Path / "data"); }
  std::int32_t SearchTimeoutSeen() const {
    const kktemu::TJson seen = Emulator->LastProperty("SearchTimeout");
    return seen.is_number_integer() ? seen.get<std::int32_t>() : -1;
  }
  // The server log, once the server has stopped.
  std::string ServerLog() const { return ReadWholeFile(Dir.Path / "data" / "logs" / "vessor.log"); }

  TTestTempDir Dir;
  TEnvOverride Env;
  std::unique_ptr<kktemu::TEmulator> Emulator;
};

// The envelope's members, read the way the server reads them.
struct TEnvelope {
  bool Parsed = false;
  int ResultCode = 99;
  std::string Json;
  std::string Error;
};

TEnvelope ReadEnvelope(const std::string& Line) {
  TEnvelope e;
  const TJson j = TJson::parse(Line, nullptr, false);
  if (!j.is_object()) return e;
  e.Parsed = true;
  e.ResultCode = j.value("result_code", 99);
  const auto bytes = FromBase64(j.value("json_output_utf8_base64", ""));
  e.Json.assign(bytes.begin(), bytes.end());
  const auto error = FromBase64(j.value("error_message_base64", ""));
  e.Error.assign(error.begin(), error.end());
  return e;
}

TEST_F(DiscoveryProcessTest, TheExecutableIsItsOwnHelper) {
  // The server's own log settings reach the helper too; it still writes nothing
  // but the envelope, and no log.
  Env.Set("VESSOR_SERVER_LOG_VERBOSE_ENABLED", "true");
  Env.Set("VESSOR_LOG_DIR", platform::PathToUtf8(Dir.Path / "logs"));
  struct TCase {
    std::vector<std::string> Args;
    std::int32_t SearchTimeout;
  } cases[] = {
      {{"--discover-helper", "--discover-timeout-ms", "4000"}, 4000},
      {{"--discover-helper"}, 15000},
      {{"--discover-helper", "--discover-timeout-ms", "abc"}, 15000},
      // The helper comes before every verb.
      {{"install", "--DISCOVER-HELPER", "--discover-timeout-ms", "3000"}, 3000},
      {{"debug", "--discover-helper", "--discover-timeout-ms", "2000"}, 2000},
  };
  for (const TCase& c : cases) {
    std::string line;
    for (const auto& a : c.Args) line += "[" + a + "]";
    const TRunResult r = RunProgram(HarnwickPath(), c.Args);
    ASSERT_FALSE(r.TimedOut) << line;
    EXPECT_EQ(r.ExitCode, 0) << line;
    const std::vector<std::string> lines = SplitLines(r.Output);
    ASSERT_EQ(lines.size(), 1u) << line << "\n" << r.Output;
    const TEnvelope e = ReadEnvelope(lines[0]);
    ASSERT_TRUE(e.Parsed) << line << "\n" << r.Output;
    EXPECT_EQ(e.ResultCode, 0) << line;
    EXPECT_EQ(e.Error, "") << line;
    const TJson devices = TJson::parse(e.Json, nullptr, false);
    ASSERT_TRUE(devices.is_object()) << e.Json;
    EXPECT_EQ(devices["devices"].size(), 5u) << e.Json;
    EXPECT_EQ(devices["devices"][0]["metrics"].value("kkt_name", ""), "ККТ Эмулятор");
    EXPECT_EQ(SearchTimeoutSeen(), c.SearchTimeout) << line;
  }
  EXPECT_TRUE(fs::is_empty(Dir.Path / "units")) << "the helper installed the service";
  EXPECT_FALSE(fs::exists(Dir.Path / "logs" / "vessor.log"));

  // A driver that cannot be made: the envelope says so, and the device is not asked.
  Env.Set("VESSOR_KKT_DRIVER", "Vessor.NoSuchDriver");
  const std::uint64_t before = Emulator->OperationCount();
  const TRunResult r = RunProgram(HarnwickPath(), {"--discover-helper"});
  EXPECT_EQ(r.ExitCode, 0);
  const TEnvelope e = ReadEnvelope(SplitLines(r.Output).empty() ? "" : SplitLines(r.Output)[0]);
  ASSERT_TRUE(e.Parsed) << r.Output;
  EXPECT_EQ(e.ResultCode, -1);
  EXPECT_NE(e.Error, "");
  EXPECT_EQ(Emulator->OperationCount(), before);
}

TEST_F(DiscoveryProcessTest, ServerListsWhatItsHelperFinds) {
  TServer server(DataDir());
  ASSERT_TRUE(server.Start());
  TRpcClient client(server.Port());

  // Search time-outs far beyond what the emulator takes (it answers at once): the
  // server waits for its helper only the time-out and a margin, and a helper that
  // starts late on a loaded machine must still be heard.
  const TJson found = client.Result("kkt.search", {{"discover_timeout", 30000}});
  ASSERT_EQ(found.size(), 2u) << Dump(found);
  EXPECT_EQ(found[0].value("connection_type", ""), "tcp");
  EXPECT_EQ(found[0].value("ip_address", ""), "127.0.0.1");
  EXPECT_EQ(found[0].value("tcp_port", 0), 7778);
  EXPECT_EQ(found[1].value("connection_type", ""), "com_port");
  EXPECT_EQ(found[1].value("com_port", ""), "COM3");
  EXPECT_EQ(SearchTimeoutSeen(), 30000);

  const TJson list = client.Result("kkt.getDeviceList",
                                   {{"discover_devices", true}, {"discover_timeout", "20000"}});
  ASSERT_EQ(list.size(), 2u) << Dump(list);
  EXPECT_EQ(list[0].value("name", ""), "ККТ Эмулятор №0012");
  EXPECT_EQ(list[0].value("connection_scope", ""), "discovered");
  EXPECT_EQ(list[1].value("name", ""), "Найденная ККТ COM3");
  EXPECT_EQ(SearchTimeoutSeen(), 20000);
  EXPECT_TRUE(server.Stop());
  EXPECT_NE(ServerLog().find("DiscoverDevices returned invalid connection_params: "
                             "tcp_port is required for tcp/ssl connection"),
            std::string::npos)
      << ServerLog();
}

// The helper's open descriptors, read from /proc while it runs.
std::vector<std::string> DescriptorsOf(std::uint64_t Pid) {
  std::vector<std::string> out;
  std::error_code ec;
  const fs::path dir = fs::path("/proc") / std::to_string(Pid) / "fd";
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::error_code linkEc;
    out.push_back(entry.path().filename().string() + "->" +
                  fs::read_symlink(entry.path(), linkEc).string());
  }
  std::sort(out.begin(), out.end(),
            [](const std::string& A, const std::string& B) { return std::stoi(A) < std::stoi(B); });
  return out;
}

// A /proc file of a process that may end while it is read (the read then fails
// with ESRCH, which the stream reports by throwing): empty then.
std::string ReadProcFile(const fs::path& Path) {
  try {
    return ReadWholeFile(Path);
  } catch (const std::ios_base::failure&) {
    return std::string();
  }
}

// The ids of the running children of Parent whose command line holds Text.
std::vector<std::uint64_t> ChildrenOf(std::uint64_t Parent, const std::string& Text) {
  std::vector<std::uint64_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string all = ReadProcFile(entry.path() / "stat");
    // "pid (name) state ppid ...": the name may hold blanks, so read after the ')'.
    const auto close = all.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(all.substr(close + 1));
    std::string state;
    std::uint64_t ppid = 0;
    rest >> state >> ppid;
    if (ppid != Parent || state == "Z") continue;
    const std::string cmdline = ReadProcFile(entry.path() / "cmdline");
    if (cmdline.find(Text) != std::string::npos) out.push_back(std::stoull(name));
  }
  return out;
}

TEST_F(DiscoveryProcessTest, HelperInheritsNothingOfTheServer) {
  TServer server(DataDir());
  ASSERT_TRUE(server.Start());
  TRpcClient client(server.Port());
  // The device holds its answer back until the test has looked at the helper; the
  // long search time-out keeps the helper waiting for it however slowly a loaded
  // machine started the child (the server waits for it 2 s past the time-out only).
  Emulator->Hang();
  TRpcClient searcher = client;
  auto search = std::async(std::launch::async, [&searcher] {
    return searcher.Call("kkt.search", {{"discover_timeout", 60000}});
  });

  if (HasProcFileSystem()) {
    std::vector<std::uint64_t> helpers;
    for (int i = 0; i < 2500 && helpers.empty(); ++i) {
      helpers = ChildrenOf(server.Program()->ProcessId(), "--discover-helper");
      if (helpers.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(helpers.size(), 1u) << "no helper child seen";
    // Its descriptors once it talks to the device, beside the server's own.
    for (int i = 0; i < 15000 && Emulator->ConnectionCount() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const std::vector<std::string> fds = DescriptorsOf(helpers[0]);
    std::vector<std::string> serverTargets;
    for (const std::string& f : DescriptorsOf(server.Program()->ProcessId()))
      serverTargets.push_back(f.substr(f.find("->") + 2));
    std::string listing;
    for (const auto& f : fds) listing += f + " ";
    ASSERT_GE(fds.size(), 3u) << listing;
    EXPECT_EQ(fds[0], "0->/dev/null") << listing;
    EXPECT_EQ(fds[1].rfind("1->pipe:", 0), 0u) << listing;
    EXPECT_EQ(fds[2], "2->/dev/null") << listing;
    // Whatever else it holds it opened itself (its connection to the device, its
    // own event descriptors): no socket, pipe or file that the server has open.
    for (std::size_t i = 3; i < fds.size(); ++i) {
      const std::string target = fds[i].substr(fds[i].find("->") + 2);
      if (target.rfind("anon_inode:", 0) == 0) continue;  // unnumbered, never shared here
      EXPECT_EQ(std::count(serverTargets.begin(), serverTargets.end(), target), 0)
          << fds[i] << " is the server's; helper: " << listing;
    }
  }

  Emulator->Release();
  ASSERT_EQ(search.wait_for(std::chrono::milliseconds(kCallWaitMs)), std::future_status::ready);
  const TJson reply = search.get();
  ASSERT_TRUE(reply["result"].is_array()) << Dump(reply);
  EXPECT_EQ(reply["result"].size(), 2u) << Dump(reply);
  if (HasProcFileSystem()) {
    EXPECT_TRUE(ChildrenOf(server.Program()->ProcessId(), "--discover-helper").empty());
  }
  EXPECT_TRUE(server.Stop());
}

// The server's own wait (search time-out + 2000 ms) outlasts what its driver
// waits for a device, so a helper is killed only when it hangs on its own; the
// parent side shows that with a wait shorter than the search.
TEST_F(DiscoveryProcessTest, HelperPastTheDeadlineIsKilled) {
  Emulator->Hang();
  auto run = std::async(std::launch::async, [] {
    std::int32_t code = 99;
    std::string json, error;
    const bool ok = RunDiscoveryInHelperProcess(60000, 3000, code, json, error, HarnwickPath());
    return std::make_tuple(ok, code, json, error);
  });
  ASSERT_EQ(run.wait_for(std::chrono::milliseconds(kCallWaitMs)), std::future_status::ready);
  const auto [ok, code, json, error] = run.get();
  EXPECT_FALSE(ok);
  EXPECT_EQ(code, -1);
  EXPECT_EQ(json, "");
  EXPECT_EQ(error, "Discovery helper timeout after 3000 ms");
}

}  // namespace
}  // namespace vessor::wholetest
