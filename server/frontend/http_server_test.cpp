#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "emulator/kktemu.h"
#include "server/foundation/logger.h"
#include "server/frontend/http.h"
#include "server/platform/fs_path.h"
#include "server/runtime/kkt_runtime_registry.h"
#include "server/runtime/tasks.h"
#include "server/testing/files.h"
#include "server/testing/http_client.h"
#include "server/testing/json_spelling.h"
#include "server/testing/loopback_port.h"
#include "server/testing/temp_dir.h"

namespace vessor {
namespace {

using namespace std::chrono_literals;
using testing::PostRequest;
using testing::RawHttpExchange;
using testing::TRawReply;

const std::string kServerUnknownMethod = R"({"jsonrpc":"2.0","method":"x.unknown","id":3})";
const std::string kUnknownMethodReply =
    R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: x.unknown"},"id":3})";

// Index of the first line holding Part, or -1.
int LineOf(const std::vector<std::string>& Lines, const std::string& Part) {
  for (std::size_t i = 0; i < Lines.size(); ++i)
    if (Lines[i].find(Part) != std::string::npos) return static_cast<int>(i);
  return -1;
}

int CountOf(const std::vector<std::string>& Lines, const std::string& Part) {
  int n = 0;
  for (const auto& l : Lines)
    if (l.find(Part) != std::string::npos) ++n;
  return n;
}

class KktHttpServerTest : public ::testing::Test {
 protected:
  KktHttpServerTest() : Dir("vessor-http-server-test") {
    InitLogger(platform::PathToUtf8(Dir.Path / "logs"), true, true, 0, 0);
    LogPath = ServerLogPath();
    Settings.Config.DataDir = platform::PathToUtf8(Dir.Path / "data");
    Settings.Config.JsonRpcPort = 0;
    Settings.Config.UdpSearchBroadcast = false;
    Settings.ListenAddress = "127.0.0.1";
  }
  ~KktHttpServerTest() override {
    Server.reset();
    CloseLog();
  }

  // Frees the server (no thread logs any more) and reads the log.
  std::vector<std::string> LogLines() {
    Server.reset();
    CloseLog();
    return ReadCrLfLines(LogPath);
  }
  void CloseLog() {
    InitLogger("", false, false, 0, 0);
    ::testing::internal::CaptureStdout();
    FinalizeLogger();
    ::testing::internal::GetCapturedStdout();
  }

  TRawReply Post(const std::string& Body) {
    return RawHttpExchange(Server->Port(), PostRequest("/v1/rpc", Body));
  }
  // From the loopback address From, with the session header when Session is not empty.
  TRawReply PostFrom(const std::string& From, const std::string& Session, const std::string& Body) {
    testing::TRawConnection c(Server->Port(), "127.0.0.1", From);
    const std::string header = Session.empty() ? "" : "X-Kkt-Session-Id: " + Session + "\r\n";
    if (!c.Connected || !c.Send(PostRequest("/v1/rpc", Body, header))) return {};
    return c.ReadToClose(30000);
  }
  static TJson Request(const std::string& Method, const TJson& Params) {
    return {{"jsonrpc", "2.0"}, {"id", 1}, {"method", Method}, {"params", Params}};
  }
  // The reply's document; {"http_status": ...} when the reply is no 200.
  TJson Call(const std::string& From, const std::string& Session, const std::string& Method,
             const TJson& Params) {
    const TRawReply r = PostFrom(From, Session, DumpJson(Request(Method, Params)));
    TJson reply = r.Status == 200 ? ParseJson(r.Body) : TJson();
    if (!reply.is_object()) reply = TJson{{"http_status", r.Status}};
    return reply;
  }
  // The id of the registered device of Emulator, switched to manual mode.
  std::string RegisterManual(const kktemu::TEmulator& Emulator) {
    const TJson params = {
        {"name", "M"},
        {"connection_params",
         {{"connection_type", "tcp"}, {"ip_address", "127.0.0.1"}, {"tcp_port", Emulator.Port()}}}};
    const std::string id = Call("127.0.0.1", "", "kkt.register", params)
                               .value("result", TJson::object())
                               .value("id", "");
    if (!id.empty()) {
      EXPECT_TRUE(Call("127.0.0.1", "", "kkt.setManagedMode", {{"kkt_id", id}, {"managed", false}})
                      .contains("result"));
    }
    return id;
  }
  // Whether the device is connected, or the reply when the status could not be read.
  bool Connected(const std::string& KktId) {
    const TJson reply = Call("127.0.0.1", "", "kkt.getStatus", {{"kkt_id", KktId}});
    EXPECT_TRUE(reply.contains("result")) << DumpJson(reply);
    return reply.value("result", TJson::object()).value("connected", false);
  }
  // Polls until the device is disconnected; false when it stays connected.
  bool WaitDisconnected(const std::string& KktId) {
    for (int i = 0; i < 400; ++i) {
      if (!Connected(KktId)) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }

  TTestTempDir Dir;
  std::string LogPath;
  TKktHttpServerSettings Settings;
  std::unique_ptr<TKktHttpServer> Server;
};

TEST_F(KktHttpServerTest, ServesJsonRpcOverHttpBetweenStartAndStop) {
  Server = std::make_unique<TKktHttpServer>(Settings);
  EXPECT_FALSE(Server->HasUdpSearchBroadcaster());
  Server->Start();
  const std::uint16_t port = Server->Port();
  ASSERT_NE(port, 0);

  TRawReply r = Post(kServerUnknownMethod);
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, kUnknownMethodReply);
  EXPECT_FALSE(r.Header("x-kkt-session-id").empty());

  Server->Stop();
  Server->Stop();  // the second call does nothing
  TRawReply after = RawHttpExchange(port, PostRequest("/v1/rpc", kServerUnknownMethod), 5000);
  EXPECT_NE(after.Status, 200);

  const auto lines = LogLines();
  EXPECT_GE(LineOf(lines, "http.server.create: port=0, data_dir=" + Settings.Config.DataDir +
                              ", auto_register_by_connection_params=false"),
            0);
  EXPECT_GE(LineOf(lines, "udp_search_broadcast=false"), 0);
  EXPECT_GE(LineOf(lines, "Starting HTTP JSON-RPC server on port 0"), 0);
  EXPECT_GE(LineOf(lines, "Bypass cleanup: idle_timeout_ms=30000, cleanup_interval_ms=5000"), 0);
  EXPECT_EQ(LineOf(lines, "Experimental option enabled"), -1);
  // The stop's steps in their order, each once.
  const char* steps[] = {"Stopping HTTP JSON-RPC server",
                         "HTTP JSON-RPC server stop requested",
                         "Waiting for HTTP JSON-RPC server thread",
                         "HTTP JSON-RPC server thread stopped",
                         "Stopping task scheduler",
                         "Task scheduler stopped",
                         "Stopping Bypass KKT connections",
                         "Bypass KKT connections stopped",
                         "Stopping KKT runtime workers",
                         "KKT runtime workers stopped"};
  int previous = -1;
  for (const char* step : steps) {
    const int at = LineOf(lines, step);
    EXPECT_GT(at, previous) << step;
    EXPECT_EQ(CountOf(lines, step), 1) << step;
    previous = at;
  }
}

TEST_F(KktHttpServerTest, AutoRegisterSwitchIsAnnouncedAtStart) {
  Settings.Config.AutoRegisterByConnectionParams = true;
  Server = std::make_unique<TKktHttpServer>(Settings);
  Server->Start();
  EXPECT_GE(LineOf(LogLines(),
                   "Experimental option enabled: auto-register KKT by connection_params after "
                   "successful connection"),
            0);
}

TEST_F(KktHttpServerTest, BroadcasterExistsOnlyWhenEnabled) {
  Settings.Config.UdpSearchBroadcast = true;
  Settings.UdpSearchBroadcastAddress = "127.255.255.255";
  Server = std::make_unique<TKktHttpServer>(Settings);
  EXPECT_TRUE(Server->HasUdpSearchBroadcaster());
  Server->Start();
  Server->Stop();
}

TEST_F(KktHttpServerTest, PortInUseFailsTheStartWithTheReason) {
  TLoopbackPort holder;
  Settings.Config.JsonRpcPort = holder.Port();
  Server = std::make_unique<TKktHttpServer>(Settings);
  std::string message;
  try {
    Server->Start();
  } catch (const std::exception& e) {
    message = e.what();
  }
  EXPECT_NE(message.find("HTTP port " + std::to_string(holder.Port())), std::string::npos)
      << message;
  // Stop still completes, and so does the release.
  Server->Stop();
  const auto lines = LogLines();
  EXPECT_GE(LineOf(lines, "HTTP server thread failed: " + message), 0);
  EXPECT_GE(LineOf(lines, "KKT runtime workers stopped"), 0);
}

// A body limit the budget can never admit is announced at the start, once.
TEST_F(KktHttpServerTest, ABodyLimitPastWhatTheBudgetAdmitsIsWarnedAtStart) {
  struct TCase {
    std::int32_t Limit;
    bool Warned;
  };
  for (const TCase c : {TCase{1048576, false}, TCase{104857600, true}, TCase{0, true}}) {
    // Removed before the logger opens it again: a file removed while open
    // would take this start's lines with it.
    std::remove(LogPath.c_str());
    InitLogger(platform::PathToUtf8(Dir.Path / "logs"), true, false, 0, 0);
    Settings.Config.MaxHttpBodyBytes = c.Limit;
    Server = std::make_unique<TKktHttpServer>(Settings);
    Server->Start();
    const auto lines = LogLines();
    const std::string text =
        "HTTP body limit is above what the in-flight budget admits: max_http_body_bytes=" +
        std::to_string(c.Limit);
    EXPECT_EQ(CountOf(lines, text), c.Warned ? 1 : 0) << c.Limit;
    if (c.Warned) {
      const int at = LineOf(lines, text);
      ASSERT_GE(at, 0);
      EXPECT_NE(lines[static_cast<std::size_t>(at)].find("[WARN]"), std::string::npos);
      EXPECT_NE(lines[static_cast<std::size_t>(at)].find("largest_body_bytes=26843545"),
                std::string::npos);
    }
  }
}

// With a 100 MiB body limit on an idle server, a body whose working memory is
// over one address's share but within the whole budget is served; one whose
// working memory passes the whole budget gets 413 naming it, whole or
// chunked, never 503 with Retry-After.
TEST_F(KktHttpServerTest, ALoneRequestMayUseTheWholeBudgetAndOneBeyondItGets413) {
  Settings.Config.MaxHttpBodyBytes = 104857600;
  Settings.Config.MaxHttpRequestsPerIpPerMinute = 0;
  Server = std::make_unique<TKktHttpServer>(Settings);
  Server->Start();
  const std::uint16_t port = Server->Port();
  for (const std::size_t mib : {4u, 8u}) {
    std::string body = kServerUnknownMethod;
    body.resize(mib << 20, ' ');
    const TRawReply r = RawHttpExchange(port, PostRequest("/v1/rpc", body), 60000);
    EXPECT_EQ(r.Status, 200) << mib << " MiB: " << r.Body;
    EXPECT_EQ(r.Body, kUnknownMethodReply) << mib << " MiB";
  }
  const std::string refusal =
      R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Request is too large for the )"
      R"(in-flight memory budget of 268435456 bytes","data":{"limit_kind":"in_flight_budget",)"
      R"("limit":268435456,"max_body_bytes":26843545}},"id":null})";
  const std::size_t large = 60u << 20;
  // Refused from the header: only a part of the body is sent.
  testing::TRawConnection whole(port);
  ASSERT_TRUE(whole.Connected);
  ASSERT_TRUE(whole.Send("POST /v1/rpc HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                         std::to_string(large) + "\r\n\r\n" + std::string(1u << 20, ' ')));
  const TRawReply r = whole.ReadToClose(30000);
  // Refused as it comes: 27 MiB of chunks, past what the budget admits. They
  // are made before the connection: a client silent for the first seconds
  // of its header is dropped for its pace.
  std::string chunks = "POST /v1/rpc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 27; ++i) chunks += "100000\r\n" + std::string(1u << 20, ' ') + "\r\n";
  testing::TRawConnection chunked(port);
  ASSERT_TRUE(chunked.Connected);
  // The server answers once the chunks pass the size and lingers only a while
  // for the rest: on a slow machine the last chunks may meet a closed socket.
  // What is asserted is the answer, which has arrived before the close.
  chunked.Send(chunks, 60000);
  const TRawReply c = chunked.ReadToClose(30000);
  for (const TRawReply* reply : {&r, &c}) {
    EXPECT_EQ(reply->Status, 413) << (reply == &r ? "announced" : "chunked");
    EXPECT_EQ(reply->Body, refusal);
    EXPECT_FALSE(reply->HasHeader("retry-after"));
  }
}

TEST_F(KktHttpServerTest, StopWaitsForTheRequestInsideAndFreesNothingEarly) {
  Server = std::make_unique<TKktHttpServer>(Settings);
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  Server->MethodRouter()->RegisterMethod(
      "test.park", [&entered, released](const TRpcContext& Context, const TJson&) {
        entered.set_value();
        released.wait_for(20s);
        // The services are still there: the registry answers, the scheduler
        // has not been stopped yet.
        TJson devices = Context.Registry->GetDeviceList();
        TJson tasks = Context.Tasks->GetTaskList();
        LogInfo("test.park finished");
        return TJson{{"devices", devices}, {"tasks", tasks}};
      });
  Server->Start();
  const std::uint16_t port = Server->Port();

  auto parked = std::async(std::launch::async, [port] {
    return RawHttpExchange(
        port, PostRequest("/v1/rpc", R"({"jsonrpc":"2.0","method":"test.park","id":9})"), 30000);
  });
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  auto stopped = std::async(std::launch::async, [this] { Server->Stop(); });
  // The gate is shut and the listener is gone, but the stop waits.
  for (int i = 0; i < 200 && Server->TryEnterRequest(); ++i) {
    Server->LeaveRequest();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(Server->TryEnterRequest());
  EXPECT_EQ(Server->ActiveRequestCount(), 1);
  EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout);

  release.set_value();
  ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(parked.wait_for(30s), std::future_status::ready);
  TRawReply r = parked.get();
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, R"({"jsonrpc":"2.0","result":{"devices":[],"tasks":[]},"id":9})");

  const auto lines = LogLines();
  const int finished = LineOf(lines, "test.park finished");
  ASSERT_GE(finished, 0);
  EXPECT_LT(finished, LineOf(lines, "Stopping task scheduler"));
  EXPECT_EQ(LineOf(lines, "Timed out waiting for active HTTP requests"), -1);
}

TEST_F(KktHttpServerTest, StopDuringAFirmwareUpdateSendsTheCancelBeforeWaitingForTheTask) {
  kktemu::TFirmwareScript script;
  script.DurationMs = -1;  // the update runs until it is cancelled
  kktemu::TEmulator device;
  device.SetFirmwareScript(script);
  device.Start();
  const std::string firmware = platform::PathToUtf8(Dir.Path / "firmware.bin");
  std::ofstream(Dir.Path / "firmware.bin", std::ios::binary) << "image";
  // Without the cancellation the stop would wait out this whole update.
  Settings.Config.FirmwareUpdateTimeoutSec = 180;
  Server = std::make_unique<TKktHttpServer>(Settings);
  Server->Start();

  const TJson registered = ParseJson(
      Post(R"({"jsonrpc":"2.0","id":1,"method":"kkt.register","params":{"name":"F",)"
           R"("connection_params":{"connection_type":"tcp","ip_address":"127.0.0.1","tcp_port":)" +
           std::to_string(device.Port()) + "}}}")
          .Body);
  const std::string id = registered["result"].value("id", "");
  ASSERT_FALSE(id.empty()) << DumpJson(registered);
  TJson schedule = {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "kkt.scheduleTask"}};
  schedule["params"] = {{"kkt_id", id},
                        {"task_name", "update_firmware"},
                        {"file_name", firmware},
                        {"update_type", 1}};
  const TJson scheduled = ParseJson(Post(DumpJson(schedule)).Body);
  ASSERT_TRUE(scheduled.contains("result")) << DumpJson(scheduled);
  bool running = false;
  for (int i = 0; i < 1000 && !running; ++i) {
    running = device.FirmwareStatus() == 1;
    if (!running) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(running);

  auto stopped = std::async(std::launch::async, [this] { Server->Stop(); });
  ASSERT_EQ(stopped.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(device.FirmwareCancelRequested());
  const auto lines = LogLines();
  const int cancel = LineOf(lines, "Firmware cancel request sent: kkt_id=" + id);
  ASSERT_GE(cancel, 0);
  EXPECT_NE(lines[cancel].find("reason=server_stop"), std::string::npos) << lines[cancel];
  EXPECT_LT(cancel, LineOf(lines, "Task scheduler stopped"));
  EXPECT_GE(LineOf(lines, "Firmware update failed: kkt_id=" + id), 0);
}

// What a session owns in the services (a device lock, a direct connection, an
// idempotency entry) keeps it: it is never forgotten to make room and it fills
// its address's share as before, while header-less polls around it are served.
TEST_F(KktHttpServerTest, SessionsOwningServiceStateStayAndFillTheShare) {
  kktemu::TEmulator registered, direct;
  registered.Start();
  direct.Start();
  Settings.SessionLimits.MaxPerAddress = 4;
  Settings.SessionLimits.MaxTotal = 8;
  Server = std::make_unique<TKktHttpServer>(Settings);
  Server->Start();
  auto call = [&](const std::string& Session, const std::string& Method, const TJson& Params) {
    const TJson request = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", Method}, {"params", Params}};
    const std::string header = Session.empty() ? "" : "X-Kkt-Session-Id: " + Session + "\r\n";
    return RawHttpExchange(Server->Port(), PostRequest("/v1/rpc", DumpJson(request), header));
  };
  auto result = [&](const std::string& Session, const std::string& Method, const TJson& Params) {
    const TRawReply reply = call(Session, Method, Params);
    EXPECT_EQ(reply.Status, 200) << Method;
    const TJson body = ParseJson(reply.Body);
    EXPECT_TRUE(body.contains("result")) << Method << ": " << reply.Body;
    return body.value("result", TJson());
  };
  auto tcp = [](std::uint16_t Port) {
    return TJson{{"connection_type", "tcp"}, {"ip_address", "127.0.0.1"}, {"tcp_port", Port}};
  };
  const std::string id =
      result("", "kkt.register", {{"name", "A"}, {"connection_params", tcp(registered.Port())}})
          .value("id", "");
  ASSERT_FALSE(id.empty());

  std::vector<std::pair<std::string, TDateTime>> owners;
  auto own = [&](const std::string& Session, const std::string& Method, const TJson& Params) {
    result(Session, Method, Params);
    owners.emplace_back(Session,
                        Server->SessionManager().ResolveSession(Session, "127.0.0.1").CreatedAt);
  };
  own("locker", "kkt.lock", {{"kkt_id", id}});
  own("direct", "kkt.connect", {{"connection_params", tcp(direct.Port())}});
  own("keyed", "kkt.getDeviceList", {{"idempotency_key", "k"}});
  for (int i = 0; i < 30; ++i) ASSERT_EQ(call("", "kkt.getDeviceList", {}).Status, 200) << i;
  own("keyed2", "kkt.getDeviceList", {{"idempotency_key", "k"}});
  const TRawReply refused = call("", "kkt.getDeviceList", {});
  EXPECT_EQ(refused.Status, 503);
  EXPECT_NE(refused.Body.find("Too many client sessions"), std::string::npos);
  for (const auto& [session, createdAt] : owners)
    EXPECT_EQ(Server->SessionManager().ResolveSession(session, "127.0.0.1").CreatedAt, createdAt)
        << session;
  Server.reset();  // before the devices go
}

TEST_F(KktHttpServerTest, ALockAcknowledgedWhileAnotherSessionUpdatesTheDeviceIsKept) {
  kktemu::TEmulator device;
  device.Start();
  // Several thousand requests from one address in a few seconds.
  Settings.Config.MaxHttpRequestsPerIpPerMinute = 0;
  Server = std::make_unique<TKktHttpServer>(Settings);
  Server->Start();
  // The reply's document; an object without "result" when the exchange failed.
  const auto call = [this](const std::string& Session, const std::string& Method,
                           const TJson& Params) {
    const TJson request = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", Method}, {"params", Params}};
    const TRawReply r = RawHttpExchange(
        Server->Port(),
        PostRequest("/v1/rpc", DumpJson(request), "X-Kkt-Session-Id: " + Session + "\r\n"), 30000);
    TJson reply = r.Status == 200 ? ParseJson(r.Body) : TJson();
    if (!reply.is_object()) reply = TJson{{"http_status", r.Status}};
    return reply;
  };
  const auto lockedIn = [](const TJson& Reply) {
    const TJson result = Reply.value("result", TJson::object());
    return result.is_object() &&
           result.value("lock_status", TJson::object()).value("locked", false);
  };
  const auto errorCode = [](const TJson& Reply) {
    const TJson error = Reply.value("error", TJson::object());
    return error.is_object() ? error.value("code", 0) : 0;
  };
  const TJson target = {
      {"connection_type", "tcp"}, {"ip_address", "127.0.0.1"}, {"tcp_port", device.Port()}};
  const TJson registered =
      call("session-r", "kkt.register", {{"name", "D"}, {"connection_params", target}});
  const std::string id = registered.value("result", TJson::object()).value("id", "");
  ASSERT_FALSE(id.empty()) << DumpJson(registered);
  const TJson byId = {{"kkt_id", id}};

  // Session E updates the device's registration over and over meanwhile.
  std::atomic<bool> done{false};
  auto updates = std::async(std::launch::async, [&] {
    int updated = 0;
    for (int n = 0; !done; ++n) {
      const TJson r = call(
          "session-e", "kkt.updateRegistration",
          {{"kkt_id", id}, {"name", "D" + std::to_string(n % 2)}, {"connection_params", target}});
      if (r.contains("result")) ++updated;
    }
    return updated;
  });
  // However the loop below ends, the updates end too (before the future is waited for).
  struct TStopUpdates {
    std::atomic<bool>& Done;
    ~TStopUpdates() { Done = true; }
  } stopUpdates{done};
  int acknowledged = 0, lost = 0;
  const auto deadline = std::chrono::steady_clock::now() + 4s;
  for (int i = 0; i < 400 && lost == 0 && std::chrono::steady_clock::now() < deadline; ++i) {
    TJson lock = byId;
    lock["lock_timeout_ms"] = 600000;
    if (!lockedIn(call("session-b", "kkt.lock", lock))) continue;
    ++acknowledged;
    // Another session is refused the device and sees the lock held.
    const TJson unregistered = call("session-c", "kkt.unregister", byId);
    const TJson status = call("session-c", "kkt.getStatus", byId);
    const bool held = lockedIn(status) && errorCode(unregistered) == -32020;
    if (!held) {
      ++lost;
      ADD_FAILURE() << "lock " << acknowledged << " lost: " << DumpJson(status) << " "
                    << DumpJson(unregistered);
    }
    call("session-b", "kkt.unlock", byId);
  }
  done = true;
  ASSERT_EQ(updates.wait_for(60s), std::future_status::ready);
  const int updated = updates.get();
  EXPECT_EQ(lost, 0);
  EXPECT_GT(acknowledged, 0);
  EXPECT_GT(updated, 0);
  Server.reset();  // before the device goes
}

// Another address's keyed calls, however many, cannot push a client's stored
// outcome out before its time: the client's retry of a keyed command is
// answered from the cache and the device is not asked again.
TEST_F(KktHttpServerTest, AnotherAddressCannotPushOutAClientsStoredOutcome) {
  kktemu::TEmulator device;
  device.Start();
  Server = std::make_unique<TKktHttpServer>(Settings);
  Server->Start();
  const std::string id = RegisterManual(device);
  ASSERT_FALSE(id.empty());
  const auto exchanges = [&] {
    const std::vector<std::string> log = device.OperationLog();
    return std::count(log.begin(), log.end(), "Exchange");
  };
  const std::string command = DumpJson(
      Request("kkt.sendCommand", {{"kkt_id", id},
                                  {"cmd", {{{"request", BytesToBase64(TBytes{0x10, 0x01})}}}},
                                  {"idempotency_key", "receipt-1"}}));
  const TRawReply first = PostFrom("127.0.0.1", "victim", command);
  ASSERT_EQ(first.Status, 200);
  ASSERT_NE(first.Body.find("\"command_results\""), std::string::npos) << first.Body;
  const auto sent = exchanges();
  ASSERT_EQ(sent, 1);

  // 3,100 keyed calls from another address, more than the whole cache holds.
  for (int b = 0; b < 10; ++b) {
    TJson batch = TJson::array();
    for (int i = 0; i < 310; ++i) {
      TJson call =
          Request("kkt.getTaskList", {{"idempotency_key", "list-" + std::to_string(b * 310 + i)}});
      call["id"] = i;
      batch.push_back(std::move(call));
    }
    const TRawReply r = PostFrom("127.0.0.2", "other", DumpJson(batch));
    ASSERT_EQ(r.Status, 200) << b;
    ASSERT_EQ(ParseJson(r.Body).size(), 310u) << b;
  }
  const TRawReply retry = PostFrom("127.0.0.1", "victim", command);
  EXPECT_EQ(retry.Status, 200);
  EXPECT_EQ(retry.Body, first.Body);
  EXPECT_EQ(exchanges(), sent) << "the retry reached the device again";
  Server.reset();  // before the device goes
}

// A manual-mode attachment alone keeps no session at a cap: sessions that only
// attached are forgotten as ones that own nothing, and forgetting detaches them
// as their expiry would, so the device is let go once none is attached. A
// session that holds the device's lock stays.
TEST_F(KktHttpServerTest, SessionsOnlyAttachedToAManualDeviceAreForgottenAndDetached) {
  kktemu::TEmulator device;
  device.Start();
  Settings.Config.MaxHttpRequestsPerIpPerMinute = 0;
  Settings.SessionLimits.MaxPerAddress = 4;
  Settings.SessionLimits.MaxTotal = 8;
  Server = std::make_unique<TKktHttpServer>(Settings);
  Server->Start();
  const std::string id = RegisterManual(device);
  ASSERT_FALSE(id.empty());
  const TJson byId = {{"kkt_id", id}};
  for (const char* session : {"att1", "att2", "att3"})
    ASSERT_TRUE(Call("127.0.0.1", session, "kkt.connect", byId)
                    .value("result", TJson::object())
                    .value("connected", false))
        << session;
  TJson lock = byId;
  lock["lock_timeout_ms"] = 600000;
  ASSERT_TRUE(Call("127.0.0.1", "locker", "kkt.lock", lock).contains("result"));
  const TDateTime lockerSince =
      Server->SessionManager().ResolveSession("locker", "127.0.0.1").CreatedAt;

  // The address's share is full of sessions that attached and one that locks:
  // a header-less poll still gets a session, and the oldest attached one goes.
  EXPECT_TRUE(Connected(id)) << "two sessions are still attached";
  EXPECT_TRUE(WaitDisconnected(id)) << "the attached sessions were forgotten but not detached";
  const TJson status = Call("127.0.0.1", "", "kkt.getStatus", byId);
  EXPECT_TRUE(status.value("result", TJson::object())
                  .value("lock_status", TJson::object())
                  .value("locked", false))
      << DumpJson(status);
  EXPECT_EQ(Server->SessionManager().ResolveSession("locker", "127.0.0.1").CreatedAt, lockerSince);
  const std::vector<std::string> lines = LogLines();
  EXPECT_EQ(CountOf(lines, "runtime.manual.session_expired"), 3);
  EXPECT_GE(LineOf(lines, "runtime.manual.sessions_expired.release"), 0);
}

// Clients that attach to a manual-mode device by the dozen beside header-less
// pollers, all at one address's share at once: nobody is refused, and once the
// pollers have made the attached sessions go, the device is let go.
TEST_F(KktHttpServerTest, AttachingAndPollingSessionsOverlapAtTheCap) {
  kktemu::TEmulator device;
  device.Start();
  Settings.Config.MaxHttpRequestsPerIpPerMinute = 0;
  Settings.SessionLimits.MaxPerAddress = 8;
  Settings.SessionLimits.MaxTotal = 16;
  Server = std::make_unique<TKktHttpServer>(Settings);
  Server->Start();
  const std::string id = RegisterManual(device);
  ASSERT_FALSE(id.empty());
  const TJson byId = {{"kkt_id", id}};
  std::atomic<int> refused{0};
  std::vector<std::future<void>> done;
  for (int t = 0; t < 4; ++t)
    done.push_back(std::async(std::launch::async, [&, t] {
      const char* method = t % 2 == 0 ? "kkt.connect" : "kkt.getStatus";
      for (int i = 0; i < 30; ++i)
        if (!Call("127.0.0.1", "", method, byId).contains("result")) ++refused;
    }));
  for (auto& f : done) ASSERT_EQ(f.wait_for(120s), std::future_status::ready);
  EXPECT_EQ(refused.load(), 0);
  EXPECT_TRUE(WaitDisconnected(id));
  Server.reset();  // before the device goes
}

// One spelling of a URL with user information: the URL as the server reads it
// and the secret it must never show.
struct TUrlSpelling {
  const char* Name;
  std::string Url;     // as a parsed JSON string holds it
  std::string Secret;  // the password, or the user when there is no password
  std::string (*Spell)(const std::string& Url);  // the JSON string's content
};

// The URL as a JSON string holds it, with only the escapes JSON asks for.
std::string SpellPlain(const std::string& Url) {
  std::string out;
  for (const char c : Url) {
    if (c == '"' || c == '\\')
      out += std::string("\\") + c;
    else if (c == '\t')
      out += "\\t";
    else
      out += c;
  }
  return out;
}
std::string SpellSlashes(const std::string& Url) {
  std::string out;
  for (const char c : SpellPlain(Url)) out += c == '/' ? std::string("\\/") : std::string(1, c);
  return out;
}
std::string SpellAt(const std::string& Url) {
  std::string out;
  for (const char c : SpellPlain(Url)) out += c == '@' ? std::string("\\u0040") : std::string(1, c);
  return out;
}
std::string SpellPercent(const std::string& Url) {
  std::string out;
  char p[4];
  for (const char c : Url) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '.') {
      out += c;
    } else {
      std::snprintf(p, sizeof p, "%%%02X", static_cast<unsigned char>(c));
      out += p;
    }
  }
  return out;
}

// The pieces of Secret a leak would show: each run of four letters and digits
// (the secrets put other characters only between such runs), plain and with
// every character escaped.
std::vector<std::string> SecretPieces(const std::string& Secret) {
  std::vector<std::string> pieces;
  std::string run;
  for (const char c : Secret + "@") {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      run += c;
      if (run.size() == 4) {
        pieces.push_back(run);
        pieces.push_back(EveryCharacterJsonEscaped(run));
        run.clear();
      }
    } else {
      run.clear();
    }
  }
  return pieces;
}

// However a client spells a URL's user information, and wherever it puts it (a
// request, a batch, a body that does not parse, a lone string, a firmware
// task's file name), no line of the server log, in either log mode, no reply and
// no task status shows the password.
TEST_F(KktHttpServerTest, NoSpellingOfAPasswordReachesTheLogARepliesOrATaskStatus) {
  const std::string longPassword =
      "Lq8Rv2Mx7Tn4Kc9Wp3Zb6Hy1Jd5Fs0Gk8Nu2Xe7Ya4Vo9Qi3Pl6Bt1Cw5Dr0Sm8Ej2Uh7";
  const std::string tail = "@127.0.0.1:9/api";
  const TUrlSpelling spellings[] = {
      {"plain", "http://op:Zq7Wx9Kp3V" + tail, "Zq7Wx9Kp3V", SpellPlain},
      {"escaped slashes", "http://op:Sd4Fg6Hj8K" + tail, "Sd4Fg6Hj8K", SpellSlashes},
      {"escaped at sign", "http://op:Mn2Bv4Cx6Z" + tail, "Mn2Bv4Cx6Z", SpellAt},
      {"every character escaped", "http://op:Qa1Ws3Ed5R" + tail, "Qa1Ws3Ed5R", EveryCharacterJsonEscaped},
      {"percent-encoded", "http://op:Tg7Yh9Uj1I" + tail, "Tg7Yh9Uj1I", SpellPercent},
      {"upper-case scheme", "HTTP://op:Ol3Ik5Uj7Y" + tail, "Ol3Ik5Uj7Y", SpellPlain},
      {"user only", "http://Usr5Tk9QmAb" + tail, "Usr5Tk9QmAb", SpellSlashes},
      {"at sign and colon in the password", "http://op:Zx8Cv@Bn6Mq:Wd4Rf" + tail,
       "Zx8Cv@Bn6Mq:Wd4Rf", SpellAt},
      {"past the quote's cut", "http://op:" + longPassword + tail, longPassword, SpellSlashes},
      // Characters a URL parser takes into a password raw, and the JSON escapes
      // some of them need.
      {"raw characters", "http://op:Rw1x Tb2y\tQt3z\"Bs4w\\Cb5v{Cc6u}An7t<Ag8s>Sb9r[Sq0q]" + tail,
       "Rw1x Tb2y\tQt3z\"Bs4w\\Cb5v{Cc6u}An7t<Ag8s>Sb9r[Sq0q]", SpellPlain},
      {"raw characters, every one escaped",
       "http://op:Ew1x Eb2y\tEt3z\"Es4w\\Eb5v{Ec6u}En7t<Eg8s>Eb9r[Eq0q]" + tail,
       "Ew1x Eb2y\tEt3z\"Es4w\\Eb5v{Ec6u}En7t<Eg8s>Eb9r[Eq0q]", EveryCharacterJsonEscaped},
      {"raw characters, percent-encoded", "http://op:Pw1x Pb2y\"Ps4w\\Pb5v{Pc6u}Pn7t<Pg8s>" + tail,
       "Pw1x Pb2y\"Ps4w\\Pb5v{Pc6u}Pn7t<Pg8s>", SpellPercent},
      {"no scheme", "//op:Ns4Kx8Vm2Nw6" + tail, "Ns4Kx8Vm2Nw6", SpellSlashes},
      {"one slash after the scheme", "http:/op:Os5Lx9Wm3Qe" + tail, "Os5Lx9Wm3Qe", SpellSlashes},
      {"three slashes after the scheme", "http:///op:Ts6Mx1Wn4Rf" + tail, "Ts6Mx1Wn4Rf",
       EveryCharacterJsonEscaped},
  };
  auto registerBody = [](const std::string& Content) {
    return R"({"jsonrpc":"2.0","id":1,"method":"kkt.register","params":{"name":"R",)"
           R"("connection_params":{"connection_type":"tcp","ip_address":"127.0.0.1",)"
           R"("tcp_port":9,"use_pelliton":true,"pelliton_url":")" +
           Content + R"("}}})";
  };
  auto statusBody = [](const std::string& Content) {
    return R"({"jsonrpc":"2.0","id":2,"method":"kkt.getStatus","params":{"connection_params":)"
           R"({"connection_type":"tcp","ip_address":"127.0.0.1","tcp_port":9,)"
           R"("use_pelliton":true,"pelliton_url":")" +
           Content + R"("}}})";
  };

  kktemu::TEmulator emulator;
  emulator.Start();
  // The server goes before the device, also when an assertion ends the test.
  struct TServerFirst {
    std::unique_ptr<TKktHttpServer>& Server;
    ~TServerFirst() { Server.reset(); }
  } serverFirst{Server};
  for (const bool verbose : {false, true}) {
    SCOPED_TRACE(verbose ? "verbose log" : "default log");
    std::remove(LogPath.c_str());
    InitLogger(platform::PathToUtf8(Dir.Path / "logs"), true, verbose, 0, 0);
    Settings.Config.DataDir = platform::PathToUtf8(Dir.Path / (verbose ? "data-v" : "data"));
    Settings.Config.MaxHttpRequestsPerIpPerMinute = 0;
    Server = std::make_unique<TKktHttpServer>(Settings);
    Server->Start();
    const TJson device = {
        {"name", "F"},
        {"connection_params",
         {{"connection_type", "tcp"}, {"ip_address", "127.0.0.1"}, {"tcp_port", emulator.Port()}}}};
    const std::string kktId = Call("127.0.0.1", "", "kkt.register", device)
                                  .value("result", TJson::object())
                                  .value("id", "");
    ASSERT_FALSE(kktId.empty());

    // Every reply and task status, with the secret it must not show.
    std::vector<std::pair<std::string, const TUrlSpelling*>> seen;
    std::vector<std::pair<std::string, const TUrlSpelling*>> tasks;
    for (const TUrlSpelling& s : spellings) {
      const std::string content = s.Spell(s.Url);
      const std::string single = registerBody(content);
      // Cut where the user information ends, before the "@" that marks it.
      const std::string cut =
          single.substr(0, single.find(content)) + s.Spell(s.Url.substr(0, s.Url.rfind('@')));
      const std::string carriers[] = {
          single,
          "[" + single + "," + statusBody(content) + "]",
          single.substr(0, single.size() - 1) + ",}",
          cut,
          "\"" + content + "\"",
      };
      for (const std::string& body : carriers) {
        const TRawReply reply = PostFrom("127.0.0.1", "", body);
        EXPECT_EQ(reply.Status, 200) << s.Name << ": " << body;
        seen.emplace_back(reply.Body, &s);
      }
      // Bodies cut at every byte of the user information and its "@", inside
      // an escape too.
      const std::size_t from = single.find(content) + s.Spell(s.Url.substr(0, 7)).size();
      const std::size_t to =
          single.find(content) + s.Spell(s.Url.substr(0, s.Url.rfind('@') + 1)).size();
      for (std::size_t at = from; at < to; ++at) {
        const TRawReply reply = PostFrom("127.0.0.1", "", single.substr(0, at));
        EXPECT_EQ(reply.Status, 200) << s.Name << ": " << single.substr(0, at);
        seen.emplace_back(reply.Body, &s);
      }
      const std::string schedule =
          R"({"jsonrpc":"2.0","id":3,"method":"kkt.scheduleTask","params":{"kkt_id":")" + kktId +
          R"(","task_name":"update_firmware","file_name":")" + content + R"("}})";
      const TRawReply scheduled = PostFrom("127.0.0.1", "", schedule);
      seen.emplace_back(scheduled.Body, &s);
      const TJson result = ParseJson(scheduled.Body).value("result", TJson::object());
      ASSERT_FALSE(result.value("task_id", "").empty()) << s.Name << ": " << scheduled.Body;
      tasks.emplace_back(result.value("task_id", ""), &s);
    }
    // Each task fails: its file is no file here. Its status is read by another session.
    for (const auto& [taskId, s] : tasks) {
      TJson status;
      for (int i = 0; i < 600; ++i) {
        status = Call("127.0.0.1", "other", "kkt.getTaskStatus", {{"task_id", taskId}})
                     .value("result", TJson::object());
        if (status.value("status", "") == "failed") break;
        std::this_thread::sleep_for(50ms);
      }
      EXPECT_EQ(status.value("status", ""), "failed") << s->Name;
      EXPECT_NE(status.value("result_description", "").find("Firmware file not found: "),
                std::string::npos)
          << DumpJson(status);
      seen.emplace_back(DumpJson(status), s);
      seen.emplace_back(DumpJson(Call("127.0.0.1", "other", "kkt.getTaskList", TJson::object())),
                        s);
    }

    for (const auto& [text, s] : seen)
      for (const std::string& piece : SecretPieces(s->Secret))
        EXPECT_EQ(text.find(piece), std::string::npos) << s->Name << ": " << text;
    const auto lines = LogLines();
    EXPECT_GE(CountOf(lines, verbose ? "http.request:" : ") --> "),
              static_cast<int>(std::size(spellings) * 6));
    EXPECT_GE(CountOf(lines, "Task failed: "), static_cast<int>(std::size(spellings)));
    for (const std::string& line : lines)
      for (const TUrlSpelling& s : spellings)
        for (const std::string& piece : SecretPieces(s.Secret))
          EXPECT_EQ(line.find(piece), std::string::npos) << s.Name << ": " << line;
  }
}

}  // namespace
}  // namespace vessor
