// The task, list and discovery methods through the JSON-RPC processor. Discovery
// runs the real helper child (this test executable in its helper mode) with the
// emulated driver, which asks the emulator named by KKTEMU_DISCOVERY.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "emulator/kktemu.h"
#include "server/foundation/logger.h"
#include "server/platform/environment.h"
#include "server/platform/fs_path.h"
#include "server/runtime/discovery.h"
#include "server/testing/env_override.h"
#include "server/testing/files.h"
#include "server/testing/rpc_commands_fixture.h"

namespace vessor {
namespace {

TJson TcpTarget(std::int32_t Port) {
  return {{"connection_type", "tcp"}, {"ip_address", "127.0.0.1"}, {"tcp_port", Port}};
}

// A device as the driver's discovery reports it.
TJson Found(const TJson& Params, const TJson& Metrics = TJson()) {
  TJson device = {{"connection_params", Params}};
  if (!Metrics.is_null()) device["metrics"] = Metrics;
  return device;
}

// The "connection_scope" of every entry, in order.
std::vector<std::string> Scopes(const TJson& List) {
  std::vector<std::string> out;
  for (const TJson& entry : List) out.push_back(entry.value("connection_scope", "?"));
  return out;
}

// One registered device (emulator A) and one direct connection (emulator B) to
// list; the helper child inherits the emulated driver and no ini file.
class RpcListsTest : public RpcCommandsFixture {
 protected:
  RpcListsTest() {
    Env.Set("VESSOR_CONFIG", platform::PathToUtf8(Dir.Path / "missing.ini"));
    Env.Set("VESSOR_KKT_DRIVER", "emulator");
    Env.Unset("KKTEMU_DISCOVERY");
    Env.Unset("VESSOR_DISCOVERY_CHILD_MODE");
  }
  ~RpcListsTest() override {
    if (Finder) Finder->Stop();
  }

  // Starts the emulator that discovery asks; it reports Devices.
  void Discovers(const std::vector<TJson>& Devices) {
    kktemu::TDeviceConfig config;
    config.DiscoveryDevices = Devices;
    Finder = std::make_unique<kktemu::TEmulator>(config);
    Finder->Start();
    Env.Set("KKTEMU_DISCOVERY", std::to_string(Finder->Port()));
  }
  std::string RegisterA() { return Register("A", EmulatorA); }
  void OpenBypassB() {
    Result("kkt.connect", {{"connection_params", TcpParams(EmulatorB.Port())}});
  }
  // A call that may run a helper child: the handler's own wait bounds it, and one
  // that outlives that by far ends the test program instead of hanging it.
  TJson Bounded(const std::string& Method, const TJson& Params) {
    auto call = std::async(std::launch::async, [&] { return Call(Method, Params); });
    if (call.wait_for(std::chrono::seconds(200)) != std::future_status::ready) {
      ADD_FAILURE() << Method << " did not return";
      std::abort();
    }
    return call.get();
  }
  TJson BoundedResult(const std::string& Method, const TJson& Params) {
    const TJson reply = Bounded(Method, Params);
    EXPECT_TRUE(reply.contains("result")) << Method << ": " << DumpJson(reply);
    return reply.contains("result") ? reply["result"] : TJson();
  }
  // The same, with the server log lines written meanwhile.
  TJson ResultAndLog(const std::string& Method, const TJson& Params, std::string& Log) {
    ::testing::internal::CaptureStdout();
    TJson result = BoundedResult(Method, Params);
    Log = ::testing::internal::GetCapturedStdout();
    return result;
  }
  std::int32_t SearchTimeoutSeen() const {
    const TJson seen = Finder->LastProperty("SearchTimeout");
    return seen.is_number_integer() ? seen.get<std::int32_t>() : -1;
  }
  // The search time-out that a call's helper child handed the driver, -1 when none
  // came. On a loaded machine a child can start too late for the handler's wait
  // (the clamped 1000 ms gives it 3 s); such a call is made again, each time before
  // a fresh emulator, so a value seen is never one an earlier call left behind.
  std::int32_t SearchTimeoutOf(const std::string& Method, const TJson& Params) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      Discovers({});
      BoundedResult(Method, Params);
      const std::int32_t seen = SearchTimeoutSeen();
      if (seen != -1) return seen;
    }
    return -1;
  }

  TEnvOverride Env;
  std::unique_ptr<kktemu::TEmulator> Finder;
};

TEST_F(RpcListsTest, ScopeChoosesTheListsAndRefusesOtherValues) {
  RegisterA();
  OpenBypassB();
  const std::vector<std::string> both = {"registered", "bypass"};
  struct TCase {
    const char* What;
    TJson Params;
    std::vector<std::string> Scopes;  // empty: refused
  } cases[] = {
      {"no scope", TJson::object(), both},
      {"all", {{"scope", "all"}}, both},
      {"padded, mixed case", {{"scope", " Registered "}}, {"registered"}},
      {"bypass", {{"scope", "BYPASS"}}, {"bypass"}},
      {"null is all", {{"scope", nullptr}}, both},
      {"a number is all", {{"scope", 5}}, both},
      {"empty", {{"scope", ""}}, {}},
      {"unknown", {{"scope", "none"}}, {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    if (c.Scopes.empty()) {
      const TJson error = Error("kkt.getDeviceList", c.Params);
      EXPECT_EQ(error.value("code", 0), -32602);
      EXPECT_EQ(error.value("message", ""), R"(scope must be "all", "registered" or "bypass")");
      continue;
    }
    const TJson list = Result("kkt.getDeviceList", c.Params);
    EXPECT_EQ(Scopes(list), c.Scopes) << DumpJson(list);
  }
  // Without a bypass manager there is nothing to list there.
  Context.Bypass = nullptr;
  EXPECT_EQ(Scopes(Result("kkt.getDeviceList", {{"scope", "bypass"}})), std::vector<std::string>{});
  EXPECT_EQ(Scopes(Result("kkt.getDeviceList", TJson::object())),
            std::vector<std::string>{"registered"});
}

// The list written as text is, byte for byte, the reply of the list's document
// built as before: a KKTStatusToJson object per status, dumped in the reply. A
// status changes while the devices' workers run, so a reply is compared only
// when the documents read just before and just after it agree.
TEST_F(RpcListsTest, DeviceListRepliesAreTheDumpOfTheStatusDocuments) {
  Register(
      "\xD0\x9A\xD0\x9A\xD0\xA2 \"A\"\t\x01 \xE2\x84\x96"
      "1",
      EmulatorA);
  OpenBypassB();
  struct TCase {
    const char* Scope;
    bool Registered;
    bool Bypass;
  } cases[] = {{"all", true, true}, {"registered", true, false}, {"bypass", false, true}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Scope);
    auto documentList = [&] {
      TJson list = TJson::array();
      if (c.Registered)
        for (const TJson& device : Registry->GetDeviceList()) list.push_back(device);
      if (c.Bypass)
        for (const TJson& device : Bypass->GetStatusList()) list.push_back(device);
      return list;
    };
    auto documentReply = [&](const TJson& List) {
      TJson reply = TJson::object();
      reply["jsonrpc"] = "2.0";
      reply["result"] = List;
      reply["id"] = 1;
      return DumpJson(reply);
    };
    // The reply to Params next to the document's reply of the same moment. A
    // keyed attempt that is tried again takes a key of its own (Key says the
    // last): the same key would replay the earlier attempt's statuses.
    auto replyAndDocument = [&](TJson Params, std::string& Document, std::string* Key = nullptr) {
      const std::string baseKey = Key != nullptr ? *Key : std::string();
      std::string reply;
      for (int attempt = 0; attempt < 50; ++attempt) {
        if (Key != nullptr) Params["idempotency_key"] = *Key = baseKey + std::to_string(attempt);
        const std::string request = DumpJson(TJson{
            {"jsonrpc", "2.0"}, {"method", "kkt.getDeviceList"}, {"params", Params}, {"id", 1}});
        const TJson before = documentList();
        reply = Server.ProcessRequest(request, Context);
        if (documentList() == before) {
          Document = documentReply(before);
          return reply;
        }
      }
      ADD_FAILURE() << "the statuses did not hold still";
      return reply;
    };
    std::string document;
    const std::string reply = replyAndDocument({{"scope", c.Scope}}, document);
    EXPECT_EQ(reply, document);
    EXPECT_EQ(ParseJson(reply)["result"].size(), (c.Registered ? 1u : 0u) + (c.Bypass ? 1u : 0u));

    // A keyed request stores the same bytes and its retry replays them.
    std::string key = std::string("list-") + c.Scope + "-";
    const std::string first = replyAndDocument({{"scope", c.Scope}}, document, &key);
    const TJson keyed = {{"scope", c.Scope}, {"idempotency_key", key}};
    EXPECT_EQ(first, document);
    std::string stored;
    ASSERT_TRUE(Server.IdempotencyCache().TryGet("session-a|kkt.getDeviceList|" + key, stored));
    EXPECT_EQ(stored, DumpJson(TJson{{"result", ParseJson(document)["result"]}}));
    EXPECT_EQ(
        Server.ProcessRequest(
            DumpJson(TJson{
                {"jsonrpc", "2.0"}, {"method", "kkt.getDeviceList"}, {"params", keyed}, {"id", 1}}),
            Context),
        first);
  }
  // Nothing to list: an empty list.
  Context.Bypass = nullptr;
  EXPECT_EQ(
      Server.ProcessRequest(
          R"({"jsonrpc":"2.0","method":"kkt.getDeviceList","params":{"scope":"bypass"},"id":1})",
          Context),
      R"({"jsonrpc":"2.0","result":[],"id":1})");
}

TEST_F(RpcListsTest, DiscoverTimeoutReachesTheSearchClamped) {
  struct TCase {
    const char* What;
    TJson Timeout;  // null: no member
    std::int32_t Seen;
  } cases[] = {
      {"missing", TJson(), 15000},
      {"number", 20000, 20000},
      {"text", "20000", 20000},
      {"padded text", " 7000 ", 7000},
      {"fraction", 20000.7, 20000},
      {"not a number", "abc", 15000},
      {"true", true, 15000},
      {"false", false, 15000},
      {"zero", 0, 15000},
      {"negative", -5, 15000},
      {"negative text", "-5", 15000},
      {"array", TJson::array({20000}), 15000},
      {"below the floor", 500, 1000},
      {"above the ceiling", 600000, 120000},
      // 2^32 + 20000 would be 20000 in 32 bits.
      {"past 32 bits", std::int64_t{4294987296}, 120000},
      {"past 32 bits as text", "4294987296", 120000},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    TJson params = TJson::object();
    if (!c.Timeout.is_null()) params["discover_timeout"] = c.Timeout;
    const std::int32_t seen = SearchTimeoutOf("kkt.search", params);
    // The floor's wait is the shortest there is (3 s): on a loaded machine a child
    // may start too late for it every time. That run shows nothing (the clamp itself
    // is the discovery module's own test); any value that does come must be the floor.
    if (seen == -1 && c.Seen == kDiscoveryMinTimeoutMs) {
      std::cout << "[ NOTE     ] " << c.What << ": the helper child started too late each time\n";
      continue;
    }
    EXPECT_EQ(seen, c.Seen);
  }
  // "kkt.getDeviceList" reads it the same way.
  EXPECT_EQ(SearchTimeoutOf("kkt.getDeviceList",
                            {{"discover_devices", true}, {"discover_timeout", "9000"}}),
            9000);
}

TEST_F(RpcListsTest, DiscoveredDevicesAreNamedAndDescribed) {
  Discovers({
      {{"connection_params",
        {{"connection_type", "tcp"},
         {"ip_address", "127.0.0.1"},
         {"tcp_port", 7001},
         {"protocol_type", "v2"},
         {"connection_timeout_ms", 5000}}},
       {"metrics",
        {{"kkt_name", " Касса "},
         {"kkt_serial_number", " 42 "},
         {"firmware_version", "3.1"},
         {"kkt_connection_type", 6},
         {"mode", 4}}},
       {"connection_check",
        {{"performed", true}, {"success", true}, {"error_code", 0}, {"error_message", "OK"}}}},
      Found(TcpTarget(7002), {{"kkt_name", "Касса"}, {"kkt_serial_number", "  "}}),
      Found(TcpTarget(7003), {{"kkt_serial_number", "0099"}}),
      Found(TcpTarget(7004)),
      Found({{"connection_type", "TCP"}, {"ip_address", "127.0.0.1"}, {"tcp_port", 7005}},
            {{"kkt_name", ""}}),
      Found({{"connection_type", "com_port"}, {"com_port", "COM7"}}),
      Found({{"connection_type", "com"}, {"com_port", "COM8"}, {"baudrate", 9600}}),
      Found({{"connection_type", "serial"}, {"com_port", "/dev/ttyS1"}}),
      Found({{"connection_type", "cdcacm"}, {"com_port", "/dev/ttyACM0"}}),
      Found({{"connection_type", "tcp"}, {"ip_address", "127.0.0.1"}, {"tcp_port", 7006}},
            {{"kkt_name", "Касса"}}),
  });
  const TJson list =
      BoundedResult("kkt.getDeviceList", {{"scope", "registered"}, {"discover_devices", true}});
  const std::vector<std::string> names = {
      "Касса №42",
      "Касса",
      "ККТ №0099",
      "Найденная ККТ TCP 127.0.0.1:7004",
      "Найденная ККТ TCP 127.0.0.1:7005",
      "Найденная ККТ COM7",
      "Найденная ККТ COM8",
      "Найденная ККТ",
      "Найденная ККТ",
      "Касса",
  };
  ASSERT_EQ(list.size(), names.size()) << DumpJson(list);
  for (std::size_t i = 0; i < names.size(); ++i)
    EXPECT_EQ(list[i].value("name", ""), names[i]) << i;

  // The whole entry: parameters without time-outs, metrics from the device's
  // own object, the connection check deciding "connected".
  const TJson expected = ParseJson(R"({
    "id": "", "name": "Касса №42", "connected": true, "connection_scope": "discovered",
    "registered": false, "discovered": true,
    "connection_params": {"connection_type": "tcp", "protocol_type": "v2",
                          "ip_address": "127.0.0.1", "tcp_port": 7001, "plain_transfer": false},
    "managed_status": {"managed": false},
    "metrics": {"kkt_serial_number": " 42 ", "firmware_version": "3.1", "firmware_date": "",
                "kkt_connection_type": 6, "fn_serial_number": "", "kkt_name": " Касса ",
                "mode": 4, "advanced_mode": 0, "license": "", "license_signature": "",
                "battery_voltage": 0.0, "paper_state": 0, "last_result_code": 0,
                "last_result_description": "", "last_command_time": ""},
    "connection_check": {"performed": true, "success": true, "error_code": 0,
                         "error_message": "OK"},
    "last_result_code": 0, "last_result_description": "OK"})");
  EXPECT_EQ(DumpJson(list[0]), DumpJson(expected));
  // Without a check the device is not connected; serial parameters keep their port.
  EXPECT_FALSE(list[3]["connected"].get<bool>());
  EXPECT_EQ(DumpJson(list[3]["connection_check"]),
            R"({"performed":false,"success":false,"error_code":0,"error_message":""})");
  EXPECT_EQ(DumpJson(list[3]["metrics"]["kkt_connection_type"]), "-1");
  EXPECT_EQ(DumpJson(list[6]["connection_params"]),
            R"({"connection_type":"com_port","protocol_type":"v1","com_port":"COM8",)"
            R"("baudrate":9600})");
}

TEST_F(RpcListsTest, ListedTargetsAreNotRepeatedAndBadDevicesAreSkipped) {
  Discovers({
      Found(TcpParams(EmulatorB.Port()), {{"kkt_name", "B again"}}),
      Found(TcpParams(EmulatorA.Port()), {{"kkt_name", "A again"}}),
      Found(TcpTarget(7010), {{"kkt_name", "First"}}),
      Found(TcpTarget(7010), {{"kkt_name", "Second"}}),
      Found({{"connection_type", "tcp"}, {"ip_address", "127.0.0.1"}}),
      TJson("not a device"),
      TJson{{"metrics", {{"kkt_name", "no parameters"}}}},
      Found({{"connection_type", "com_port"}, {"com_port", "COM9"}}),
  });
  RegisterA();
  OpenBypassB();
  std::string log;
  const TJson list = ResultAndLog("kkt.getDeviceList", {{"discover_devices", true}}, log);
  ASSERT_EQ(Scopes(list),
            (std::vector<std::string>{"registered", "bypass", "discovered", "discovered"}))
      << DumpJson(list);
  EXPECT_EQ(list[2]["name"], "First");
  EXPECT_EQ(list[3]["name"], "Найденная ККТ COM9");
  EXPECT_NE(log.find("[WARN]"), std::string::npos) << log;
  EXPECT_NE(log.find("DiscoverDevices returned invalid connection_params: "
                     "tcp_port is required for tcp/ssl connection"),
            std::string::npos)
      << log;

  // Only the listed scopes count: the registered device's target is listed as
  // discovered when registered devices are not listed.
  const TJson bypassOnly =
      BoundedResult("kkt.getDeviceList", {{"scope", "bypass"}, {"discover_devices", "true"}});
  ASSERT_EQ(Scopes(bypassOnly),
            (std::vector<std::string>{"bypass", "discovered", "discovered", "discovered"}))
      << DumpJson(bypassOnly);
  EXPECT_EQ(bypassOnly[1]["name"], "A again");

  // A search consults neither list: the registered device's target is found too.
  const TJson found = BoundedResult("kkt.search", TJson::object());
  ASSERT_EQ(found.size(), 4u) << DumpJson(found);
  EXPECT_EQ(DumpJson(found[0]), DumpJson(TJson{{"connection_type", "tcp"},
                                               {"protocol_type", "v1"},
                                               {"ip_address", "127.0.0.1"},
                                               {"tcp_port", EmulatorB.Port()},
                                               {"plain_transfer", false}}));
  EXPECT_EQ(found[1]["tcp_port"], EmulatorA.Port());
  EXPECT_EQ(found[3]["com_port"], "COM9");
}

TEST_F(RpcListsTest, AFailedOrUnreadableDiscoveryStillListsTheKnownDevices) {
  Discovers({Found(TcpTarget(7020))});
  RegisterA();
  OpenBypassB();
  struct TCase {
    const char* What;
    const char* Mode;  // of the helper child
    const char* Reason;
  } cases[] = {
      {"no envelope", "garbage", "Discovery helper returned invalid JSON envelope: "},
      {"discovery output is no JSON", "json:{\"devices\":[", "DiscoverDevices helper failed: "},
      {"discovery output is no object", "json:[1,2]",
       "DiscoverDevices JsonOutput root must be object"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    Env.Set("VESSOR_DISCOVERY_CHILD_MODE", c.Mode);
    std::string log;
    const TJson list = ResultAndLog("kkt.getDeviceList", {{"discover_devices", true}}, log);
    EXPECT_EQ(Scopes(list), (std::vector<std::string>{"registered", "bypass"}));
    EXPECT_NE(log.find("DiscoverDevices helper failed: "), std::string::npos) << log;
    EXPECT_NE(log.find(c.Reason), std::string::npos) << log;
    EXPECT_NE(log.find("; returning registered/bypass list only"), std::string::npos) << log;
    EXPECT_EQ(BoundedResult("kkt.search", TJson::object()), TJson::array());
  }
  // An empty discovery output, one without "devices" and devices without
  // parameter objects add nothing.
  for (const char* mode :
       {"json:", "json:  ", "json:{\"found\":[]}",
        "json:{\"devices\":[1,\"x\",{\"metrics\":{}},{\"connection_params\":null}]}"}) {
    SCOPED_TRACE(mode);
    Env.Set("VESSOR_DISCOVERY_CHILD_MODE", mode);
    EXPECT_EQ(Scopes(BoundedResult("kkt.getDeviceList", {{"discover_devices", true}})),
              (std::vector<std::string>{"registered", "bypass"}));
  }
  // The same child in its ordinary mode finds the device.
  Env.Unset("VESSOR_DISCOVERY_CHILD_MODE");
  EXPECT_EQ(Scopes(BoundedResult("kkt.getDeviceList", {{"discover_devices", true}})),
            (std::vector<std::string>{"registered", "bypass", "discovered"}));
}

// ---- Tasks -------------------------------------------------------------------------------

class RpcTasksTest : public RpcCommandsFixture {
 protected:
  std::string TaskStatus(const std::string& TaskId) {
    return Result("kkt.getTaskStatus", {{"task_id", TaskId}}).value("status", "?");
  }
  // Moves the scheduler's clock a cycle at a time until the task has ended.
  void RunUntilFinished(const std::string& TaskId) {
    for (int cycle = 0; cycle < 20; ++cycle) {
      const std::string status = TaskStatus(TaskId);
      if (status != "scheduled" && status != "running") return;
      const std::uint64_t done = Tasks->SchedulerCycles();
      TaskClock.Advance(kTaskSchedulerCycleMs);
      ASSERT_TRUE(Tasks->WaitForSchedulerCycles(done + 1, 30000));
    }
    ADD_FAILURE() << "task " << TaskId << " did not end";
  }
};

TEST_F(RpcTasksTest, ACollectMetricsTaskIsScheduledRunCancelledAndListed) {
  const std::string kktId = Register("A", EmulatorA);
  // Metrics are read over an open link; the device's own worker may not have
  // opened it yet.
  ASSERT_TRUE(Result("kkt.connect", {{"kkt_id", kktId}}).value("connected", false));
  EXPECT_EQ(Result("kkt.getTaskList", TJson::object()), TJson::array());

  const TJson scheduled =
      Result("kkt.scheduleTask", {{"kkt_id", kktId}, {"task_name", "collect_metrics"}});
  const std::string taskId = scheduled.value("task_id", "");
  ASSERT_FALSE(taskId.empty()) << DumpJson(scheduled);
  EXPECT_EQ(scheduled.value("kkt_id", ""), kktId);
  EXPECT_EQ(scheduled.value("task_name", ""), "collect_metrics");
  EXPECT_EQ(scheduled.value("status", ""), "scheduled");
  EXPECT_EQ(TaskStatus(taskId), "scheduled");

  RunUntilFinished(taskId);
  const TJson finished = Result("kkt.getTaskStatus", {{"task_id", taskId}});
  EXPECT_EQ(finished.value("status", ""), "completed") << DumpJson(finished);
  EXPECT_EQ(finished.value("result_code", -1), 0);
  EXPECT_NE(finished.value("finished_at", ""), "");
  // The device's metrics were read by the task.
  const TJson device = Result("kkt.getDeviceList", {{"scope", "registered"}});
  ASSERT_EQ(device.size(), 1u);
  EXPECT_EQ(device[0]["metrics"].value("kkt_serial_number", ""), "0012345678901234");

  // A pending task is cancelled at once; a finished one is answered unchanged.
  const std::string laterId = Result("kkt.scheduleTask", {{"kkt_id", kktId},
                                                          {"task_name", "collect_metrics"},
                                                          {"run_at", "2099-01-01T00:00:00"}})
                                  .value("task_id", "");
  const TJson cancelled = Result("kkt.cancelTask", {{"task_id", laterId}});
  EXPECT_EQ(cancelled.value("status", ""), "cancelled");
  EXPECT_EQ(cancelled.value("result_description", ""), "cancelled before start");
  EXPECT_EQ(DumpJson(Result("kkt.cancelTask", {{"task_id", taskId}})), DumpJson(finished));

  const TJson list = Result("kkt.getTaskList", {{"ignored", true}});
  ASSERT_EQ(list.size(), 2u) << DumpJson(list);
  EXPECT_EQ(list[0].value("task_id", ""), taskId);
  EXPECT_EQ(list[1].value("task_id", ""), laterId);
  EXPECT_EQ(list[1].value("status", ""), "cancelled");
}

// A firmware file named by a URL with a password fails the task; no line of the
// server log, whichever part wrote it, shows the password.
TEST_F(RpcTasksTest, AFailedFirmwareTaskLogsNoPassword) {
  const std::string kktId = Register("A", EmulatorA);
  const std::string secret = "Pw0rdZq7Secret";
  InitLogger(Dir.Utf8() + "/logs", true, true, 0, 0);
  const std::string logPath = ServerLogPath();
  const std::string taskId =
      Result("kkt.scheduleTask", {{"kkt_id", kktId},
                                  {"task_name", "update_firmware"},
                                  {"file_name", "http://fw:" + secret + "@127.0.0.1:1/fw.bin"}})
          .value("task_id", "");
  RunUntilFinished(taskId);
  EXPECT_EQ(TaskStatus(taskId), "failed");
  InitLogger("", false, false, 0, 0);
  ::testing::internal::CaptureStdout();
  FinalizeLogger();
  ::testing::internal::GetCapturedStdout();

  bool failureLogged = false;
  for (const std::string& line : ReadCrLfLines(logPath)) {
    EXPECT_EQ(line.find(secret), std::string::npos) << line;
    if (line.find("[ERROR]") != std::string::npos &&
        line.find("Firmware file not found: http://***@127.0.0.1:1/fw.bin") != std::string::npos)
      failureLogged = true;
  }
  EXPECT_TRUE(failureLogged);
}

const char kMaskedFileName[] =
    "file_name holds masked user information (***) with no password to keep: send the password";

TEST_F(RpcTasksTest, RefusalsOfTheTaskMethods) {
  struct TCase {
    const char* What;
    const char* Method;
    TJson Params;
    std::int32_t Code;
    std::string Message;
  } cases[] = {
      {"status without task_id", "kkt.getTaskStatus", TJson::object(), -32602,
       R"(Required JSON field "task_id" is missing)"},
      {"cancel without task_id",
       "kkt.cancelTask",
       {{"other", "x"}},
       -32602,
       R"(Required JSON field "task_id" is missing)"},
      {"status of an unknown task",
       "kkt.getTaskStatus",
       {{"task_id", "nope"}},
       -32110,
       "Task not found: nope"},
      {"cancel of an unknown task",
       "kkt.cancelTask",
       {{"task_id", " nope"}},
       -32110,
       "Task not found:  nope"},
      {"unknown device",
       "kkt.scheduleTask",
       {{"kkt_id", "missing"}, {"task_name", "collect_metrics"}},
       -32010,
       "KKT not found: missing"},
      {"unreadable run_at",
       "kkt.scheduleTask",
       {{"kkt_id", "missing"}, {"task_name", "collect_metrics"}, {"run_at", "soon"}},
       -32602,
       "run_at must be an ISO 8601 date-time"},
      // A file name copied from a task list: no stored password for the mask to keep.
      {"masked file_name",
       "kkt.scheduleTask",
       {{"kkt_id", "missing"},
        {"task_name", "update_firmware"},
        {"file_name", "http://***@127.0.0.1/fw.bin"}},
       -32602,
       kMaskedFileName},
      {"masked file_name in task_params",
       "kkt.scheduleTask",
       {{"task_name", "update_server"},
        {"task_params", {{"file_name", "https://***@127.0.0.1:1/srv.exe"}}}},
       -32602,
       kMaskedFileName},
      {"masked file_name percent-encoded",
       "kkt.scheduleTask",
       {{"task_name", "update_server"},
        {"file_name", "https://h/get?u=http%3A%2F%2F***%40127.0.0.1%2Ffw"}},
       -32602,
       kMaskedFileName},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    const TJson error = Error(c.Method, c.Params);
    EXPECT_EQ(error.value("code", 0), c.Code) << DumpJson(error);
    EXPECT_EQ(error.value("message", ""), c.Message);
  }
  EXPECT_EQ(Result("kkt.getTaskList", TJson::object()).size(), 0u);
  // The task manager's own refusals pass unchanged.
  Tasks->Stop();
  const TJson error = Error("kkt.scheduleTask", {{"task_name", "update_server"}});
  EXPECT_EQ(error.value("code", 0), -32603);
  EXPECT_EQ(error.value("message", ""), "Task manager is stopped");
}

// Client text that an error message quotes is cut at one bound, whatever the
// place: the first kMaxQuotedClientChars characters and "...", after the
// message's own prefix. Ids echoed in error data stay whole up to the length
// of any id the server keeps.
TEST_F(RpcTasksTest, QuotedClientTextIsCutAtOneBound) {
  const std::string kktId = Register("A", EmulatorA);
  const std::string huge(100000, 'q');
  const std::string quoted = std::string(kMaxQuotedClientChars, 'q') + "...";
  const std::string echoed = std::string(kMaxEchoedIdChars, 'q') + "...";
  struct TCase {
    const char* What;
    std::string Method;
    TJson Params;
    std::int32_t Code;
    std::string Prefix;
    const char* DataMember;  // the echoed id in "data", or null
  } cases[] = {
      {"a method name", huge, TJson::object(), -32601, "Method not found: ", nullptr},
      {"an unknown kkt_id",
       "kkt.getStatus",
       {{"kkt_id", huge}},
       -32010,
       "KKT not found: ",
       "kkt_id"},
      {"an unknown kkt_id of a task",
       "kkt.scheduleTask",
       {{"kkt_id", huge}, {"task_name", "collect_metrics"}},
       -32010,
       "KKT not found: ",
       "kkt_id"},
      {"the status of an unknown task",
       "kkt.getTaskStatus",
       {{"task_id", huge}},
       -32110,
       "Task not found: ",
       "task_id"},
      {"the cancel of an unknown task",
       "kkt.cancelTask",
       {{"task_id", huge}},
       -32110,
       "Task not found: ",
       "task_id"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    const TJson error = Error(c.Method, c.Params);
    EXPECT_EQ(error.value("code", 0), c.Code) << DumpJson(error).substr(0, 300);
    EXPECT_EQ(error.value("message", ""), c.Prefix + quoted);
    if (c.DataMember) {
      EXPECT_EQ(error["data"].value(c.DataMember, ""), echoed);
    }
  }
  {
    SCOPED_TRACE("an id as long as a kept one is echoed whole");
    const std::string longest(kMaxEchoedIdChars, 'q');
    const TJson error = Error("kkt.getStatus", {{"kkt_id", longest}});
    EXPECT_EQ(error.value("message", ""), "KKT not found: " + quoted);
    EXPECT_EQ(error["data"].value("kkt_id", ""), longest);
  }
  {
    SCOPED_TRACE("a task name the device does not know");
    const std::string taskId =
        Result("kkt.scheduleTask", {{"kkt_id", kktId}, {"task_name", huge}}).value("task_id", "");
    ASSERT_FALSE(taskId.empty());
    RunUntilFinished(taskId);
    const TJson task = Result("kkt.getTaskStatus", {{"task_id", taskId}});
    EXPECT_EQ(task.value("result_description", ""), "Unknown task_name: " + quoted)
        << DumpJson(task).substr(0, 300);
  }
  {
    SCOPED_TRACE("a COM port name the driver cannot read");
    const std::string id =
        Result("kkt.register",
               {{"name", "C"},
                {"connection_params", {{"connection_type", "com_port"}, {"com_port", huge}}}})
            .value("id", "");
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(Error("kkt.connect", {{"kkt_id", id}}).value("message", ""),
              "Connect failed at configure_windows_driver: Invalid COM port name \"" + quoted +
                  "\": expected COM followed by the port number");
  }
}

}  // namespace
}  // namespace vessor
