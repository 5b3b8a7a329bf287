#include "server/frontend/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "server/foundation/logger.h"
#include "server/frontend/json_rpc.h"
#include "server/testing/files.h"
#include "server/testing/http_client.h"

namespace vessor {
namespace {

using namespace std::chrono_literals;
using testing::LowerText;
using testing::PostRequest;
using testing::RawHttpExchange;
using testing::TRawReply;

const std::string kStopping =
    R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"Server is stopping"},"id":null})";
const std::string kMethod = R"({"error":"Use POST JSON-RPC 2.0 at /v1/rpc"})";
const std::string kNotFound =
    R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Endpoint not found; use /v1/rpc"},"id":null})";
const std::string kTooLarge =
    R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Request body is too large"},"id":null})";
const std::string kSessionIdTooLong =
    R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid X-Kkt-Session-Id: longer than 128 characters"},"id":null})";
const std::string kTooManySessions =
    R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"Too many client sessions"},"id":null})";
const std::string kBusy =
    R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"Server is busy: too much request data in flight"},"id":null})";
const std::string kUnknownCoding =
    R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Transfer-Encoding not implemented; use Content-Length or chunked"},"id":null})";
const std::string kChunkedNotLast =
    R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Transfer-Encoding: chunked must be the last coding"},"id":null})";
const std::string kInternal =
    R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"Internal error"},"id":null})";
std::string RateLimited(int Limit) {
  return R"({"jsonrpc":"2.0","error":{"code":-32060,"message":"Too many requests from client IP","data":{"limit_kind":"http_rate","limit":)" +
         std::to_string(Limit) + "}},\"id\":null}";
}

const std::string kEcho = R"({"jsonrpc":"2.0","method":"test.echo","params":{"a":1},"id":1})";
const std::string kEchoReply = R"({"jsonrpc":"2.0","result":{"a":1},"id":1})";

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Router.RegisterMethod("test.echo",
                          [](const TRpcContext&, const TJson& Params) { return Params; });
    Router.RegisterMethod("test.session", [](const TRpcContext& Ctx, const TJson&) {
      return TJson{{"session", Ctx.SessionId}, {"ip", Ctx.ClientIp}};
    });
    Router.RegisterMethod("test.block", [this](const TRpcContext&, const TJson&) {
      Entered.set_value();
      Released.wait_for(20s);
      return TJson("done");
    });
    Released = Release.get_future().share();
    UseLog(false);
  }

  void TearDown() override {
    Listener.reset();
    Server.reset();
    InitLogger("", false, false, 0, 0);
    ::testing::internal::CaptureStdout();
    FinalizeLogger();
    ::testing::internal::GetCapturedStdout();
    std::error_code ec;
    if (!LogDir.empty()) std::filesystem::remove_all(LogDir, ec);
  }

  // The server log goes to a fresh folder of this test.
  void UseLog(bool Verbose) {
    static std::atomic<int> counter{0};
    std::error_code ec;
    if (!LogDir.empty()) std::filesystem::remove_all(LogDir, ec);
    LogDir = (std::filesystem::temp_directory_path() /
              ("vessor-http-test-" + std::to_string(std::random_device{}()) + "-" +
               std::to_string(++counter)))
                 .string();
    InitLogger(LogDir, true, Verbose, 0, 0);
    LogPath = ServerLogPath();
    LogClosed = false;
  }

  // Stops the listener (no thread logs any more), closes the log and reads it.
  std::vector<std::string> LogLines() {
    if (!LogClosed) {
      Listener.reset();
      InitLogger("", false, false, 0, 0);
      LogClosed = true;
      Lines = ReadCrLfLines(std::filesystem::path(LogPath));
    }
    return Lines;
  }
  bool Logged(const std::string& Part) {
    for (const auto& l : LogLines())
      if (l.find(Part) != std::string::npos) return true;
    return false;
  }

  void Start(std::int32_t MaxBody = 0, std::int32_t Rate = 0, IClock* UseClock = nullptr) {
    Server = std::make_unique<TKktHttpServer>(
        MaxBody, Rate,
        [this](TRpcRequestBody& Body, const TRpcContext& Ctx) {
          ++ProcessorCalls;
          if (Override) return Override(Body, Ctx);
          return Rpc.ProcessParsedRequest(Body, Ctx);
        },
        UseClock ? *UseClock : static_cast<IClock&>(Clock), SessionLimits);
    THttpListenerOptions o = ListenerOptions;
    o.BindAddress = "127.0.0.1";
    o.MaxBodyBytes = Server->MaxBodyBytesForListener();
    Listener = std::make_unique<THttpListener>(
        o,
        [this](const THttpRequest& Req, THttpResponse& Res) { Server->HandleRequest(Req, Res); });
    Listener->Start();
  }

  TRawReply Post(const std::string& Body, const std::string& Headers = "",
                 const std::string& Method = "POST", const std::string& Path = "/v1/rpc") {
    return RawHttpExchange(Listener->Port(), PostRequest(Path, Body, Headers, Method));
  }
  // From another loopback client address.
  TRawReply PostFrom(const std::string& From, const std::string& Body,
                     const std::string& Headers = "") {
    testing::TRawConnection c(Listener->Port(), "127.0.0.1", From);
    if (!c.Connected || !c.Send(PostRequest("/v1/rpc", Body, Headers))) return {};
    return c.ReadToClose(10000);
  }

  // Direct calls for what a loopback socket cannot show (other client addresses).
  THttpResponse Direct(const std::string& Remote, const std::string& Body = kEcho) {
    THttpRequest req;
    req.Method = "POST";
    req.Url = "/v1/rpc";
    req.RemoteAddress = Remote;
    req.Body = Body;
    req.BodyBytes = Body.size();
    THttpResponse res;
    Server->HandleRequest(req, res);
    return res;
  }

  void ExpectRefusal(const TRawReply& R, int Status, const std::string& Body) {
    EXPECT_EQ(R.Status, Status);
    EXPECT_EQ(R.Body, Body);
    EXPECT_EQ(R.Header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(R.Header("content-encoding"), "identity");
    EXPECT_FALSE(R.HasHeader("x-kkt-session-id"));
  }

  TFakeClock Clock;
  TSessionLimits SessionLimits;
  THttpListenerOptions ListenerOptions;
  TRpcCommandRouter Router;
  TJsonRpcServer Rpc{Router, 30000, 100, Clock};
  TKktHttpServer::TRpcProcessor Override;
  std::atomic<int> ProcessorCalls{0};
  std::promise<void> Entered, Release;
  std::shared_future<void> Released;
  std::string LogDir, LogPath;
  bool LogClosed = false;
  std::vector<std::string> Lines;
  std::unique_ptr<TKktHttpServer> Server;
  std::unique_ptr<THttpListener> Listener;
};

struct TRefusalCase {
  const char* Name;
  bool Stopping;
  bool RateExhausted;  // the single allowed request of the window is used up
  std::string Method;
  std::string Path;
  std::size_t BodySize;  // the limit is 100
  int Status;
  std::string Body;
};

class HttpRefusalOrderTest : public HttpServerTest,
                             public ::testing::WithParamInterface<TRefusalCase> {};

TEST_P(HttpRefusalOrderTest, FirstFailingCheckDecides) {
  const TRefusalCase& c = GetParam();
  Start(100, 1);
  std::string reason;
  if (c.RateExhausted) {
    ASSERT_TRUE(Server->CheckRateLimit("127.0.0.1", reason));
  }
  if (c.Stopping) {
    ASSERT_TRUE(Server->BeginStopping());
  }
  TRawReply r = Post(std::string(c.BodySize, ' '), "", c.Method, c.Path);
  ExpectRefusal(r, c.Status, c.Body);
  EXPECT_EQ(ProcessorCalls.load(), 0);
  EXPECT_EQ(Server->SessionManager().SessionCount(), 0u);
  EXPECT_EQ(Server->ActiveRequestCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpRefusalOrderTest,
    ::testing::Values(
        TRefusalCase{"StoppingBeforeMethod", true, true, "GET", "/x", 500, 503, kStopping},
        TRefusalCase{"MethodBeforePath", false, true, "GET", "/x", 500, 405, kMethod},
        TRefusalCase{"MethodEvenForRpcPath", false, true, "PUT", "/v1/rpc", 0, 405, kMethod},
        TRefusalCase{"PathBeforeSize", false, true, "POST", "/x", 500, 404, kNotFound},
        TRefusalCase{"SizeBeforeRate", false, true, "POST", "/v1/rpc", 101, 413, kTooLarge},
        TRefusalCase{"Rate", false, true, "POST", "/v1/rpc", 10, 429, RateLimited(1)}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(HttpServerTest, RefusalsBeforeTheRateCheckDoNotCount) {
  Start(100, 1);
  ExpectRefusal(Post(kEcho, "", "GET"), 405, kMethod);
  ExpectRefusal(Post(kEcho, "", "POST", "/v1/rpc/"), 404, kNotFound);
  ExpectRefusal(Post(std::string(101, ' ')), 413, kTooLarge);
  EXPECT_EQ(Post(kEcho).Body, kEchoReply);
  ExpectRefusal(Post(kEcho), 429, RateLimited(1));
}

// A 405 says which method the endpoint takes; no other reply claims to.
TEST_F(HttpServerTest, MethodNotAllowedNamesPost) {
  Start(100, 0);
  for (const char* method : {"GET", "PUT", "DELETE"}) {
    TRawReply r = Post(kEcho, "", method);
    ExpectRefusal(r, 405, kMethod);
    EXPECT_EQ(r.Header("allow"), "POST") << method;
  }
  EXPECT_FALSE(Post(kEcho, "", "POST", "/x").HasHeader("allow"));
  EXPECT_FALSE(Post(kEcho).HasHeader("allow"));
}

// HTTP/1.0 knows no interim reply: a client of it would read "100 Continue"
// as the answer. HTTP/1.1 still gets it.
TEST_F(HttpServerTest, ExpectContinueOnlyForHttp11) {
  Start();
  for (const char* version : {"HTTP/1.0", "HTTP/1.1"}) {
    const std::string request = std::string("POST /v1/rpc ") + version +
                                "\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: " +
                                std::to_string(kEcho.size()) + "\r\n\r\n" + kEcho;
    TRawReply r = RawHttpExchange(Listener->Port(), request);
    EXPECT_EQ(r.Status, 200) << version;
    EXPECT_EQ(r.Body, kEchoReply) << version;
    EXPECT_EQ(r.Text.find(" 100 Continue") != std::string::npos, std::string(version) == "HTTP/1.1")
        << r.Text;
  }
}

TEST_F(HttpServerTest, PathVariants) {
  Start();
  struct {
    const char* Path;
    const char* Method;
    int Status;
  } cases[] = {{"/v1/rpc", "POST", 200},       {"/v1/rpc?x", "POST", 200}, {"/V1/RPC", "POST", 200},
               {"/v1/rpc?a=1&b", "post", 200}, {"/v1/rpc/", "POST", 404},  {"/", "POST", 404},
               {"/v1/rpcx", "POST", 404},      {"/v1/rpc", "Post", 200}};
  for (const auto& c : cases) {
    TRawReply r = Post(kEcho, "", c.Method, c.Path);
    EXPECT_EQ(r.Status, c.Status) << c.Method << " " << c.Path;
    if (c.Status == 200) {
      EXPECT_EQ(r.Body, kEchoReply) << c.Path;
    }
  }
}

TEST_F(HttpServerTest, GetRequestPathTrimsAndCutsTheQuery) {
  struct {
    const char* Url;
    const char* Path;
    bool Rpc;
  } cases[] = {{" /v1/rpc?x=1 ", "/v1/rpc", true},
               {"", "/", false},
               {"?a", "/", false},
               {"/V1/Rpc", "/V1/Rpc", true},
               {"/v1/rpc/", "/v1/rpc/", false}};
  for (const auto& c : cases) {
    THttpRequest req;
    req.Url = c.Url;
    EXPECT_EQ(TKktHttpServer::GetRequestPath(req), c.Path) << c.Url;
    EXPECT_EQ(TKktHttpServer::IsRpcEndpoint(req), c.Rpc) << c.Url;
  }
}

std::string PaddedEcho(std::size_t Size) {
  std::string s = kEcho;
  s.resize(Size, ' ');
  return s;
}

TEST_F(HttpServerTest, BodyLimitAtAndAboveTheLimit) {
  Start(100);
  TRawReply at = Post(PaddedEcho(100));
  EXPECT_EQ(at.Status, 200);
  EXPECT_EQ(at.Body, kEchoReply);
  ExpectRefusal(Post(PaddedEcho(101)), 413, kTooLarge);
  std::string chunked =
      "POST /v1/rpc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n" +
      std::string(64, ' ') + "\r\n40\r\n" + std::string(64, ' ') + "\r\n0\r\n\r\n";
  ExpectRefusal(RawHttpExchange(Listener->Port(), chunked), 413, kTooLarge);
  EXPECT_TRUE(Logged("[WARN] [tid="));
  EXPECT_TRUE(Logged("HTTP request body limit exceeded: remote=127.0.0.1, bytes=101, limit=100"));
}

TEST_F(HttpServerTest, BodyLimitZeroMeansNoLimit) {
  Start(0);
  TRawReply r = Post(PaddedEcho(2 << 20));
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, kEchoReply);
}

TEST_F(HttpServerTest, RateLimitPerAddressWithFixedWindow) {
  Start(0, 2);
  EXPECT_EQ(Post(kEcho).Status, 200);
  Clock.Advance(1000);
  EXPECT_EQ(Post(kEcho).Status, 200);
  ExpectRefusal(Post(kEcho), 429, RateLimited(2));
  ExpectRefusal(Post(kEcho), 429, RateLimited(2));  // refused requests keep counting

  EXPECT_EQ(Direct("10.0.0.5").StatusCode, 200);  // another address has its own window

  Clock.Advance(58999);  // 59 999 ms after the window began
  ExpectRefusal(Post(kEcho), 429, RateLimited(2));
  Clock.Advance(1);  // 60 000 ms: a new window
  EXPECT_EQ(Post(kEcho).Status, 200);
  EXPECT_EQ(Post(kEcho).Status, 200);
  EXPECT_EQ(Post(kEcho).Status, 429);
  EXPECT_TRUE(Logged("HTTP rate limit exceeded: ip=127.0.0.1, limit_per_minute=2, count=3"));
  EXPECT_TRUE(Logged("HTTP rate limit exceeded: ip=127.0.0.1, limit_per_minute=2, count=4"));
}

TEST_F(HttpServerTest, EmptyAddressesShareOneRateEntry) {
  Start(0, 1);
  EXPECT_EQ(Direct("").StatusCode, 200);
  EXPECT_EQ(Direct("  ").StatusCode, 429);
  EXPECT_EQ(Server->RateEntryCount(), 1u);
  EXPECT_TRUE(Logged("HTTP rate limit exceeded: ip=<unknown>, limit_per_minute=1, count=2"));
}

TEST_F(HttpServerTest, IdleRateEntriesArePrunedAtMostOncePerMinute) {
  Start(0, 5);
  std::string reason;
  Server->CheckRateLimit("a", reason);  // first prune runs here (nothing to drop)
  Clock.Advance(30000);
  Server->CheckRateLimit("b", reason);
  Clock.Advance(600001 - 30000);  // "a" idle > 600 s, "b" not
  Server->CheckRateLimit("c", reason);
  EXPECT_EQ(Server->RateEntryCount(), 2u);  // "a" dropped, "c" added
  Clock.Advance(30000);                     // "b" now idle > 600 s, but the last prune is 30 s old
  Server->CheckRateLimit("c", reason);
  EXPECT_EQ(Server->RateEntryCount(), 2u);
  Clock.Advance(30000);
  Server->CheckRateLimit("c", reason);
  EXPECT_EQ(Server->RateEntryCount(), 1u);
}

TEST_F(HttpServerTest, SessionHeaderNewAdoptedAndRefused) {
  Start();
  const std::string call = R"({"jsonrpc":"2.0","method":"test.session","id":1})";
  TRawReply fresh = Post(call);
  std::string id = fresh.Header("x-kkt-session-id");
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id, LowerText(id));
  EXPECT_EQ(fresh.Body,
            R"({"jsonrpc":"2.0","result":{"session":")" + id + R"(","ip":"127.0.0.1"},"id":1})");
  EXPECT_EQ(fresh.Header("connection"), "close");
  EXPECT_NE(Post(call).Header("x-kkt-session-id"), id);  // no header: a new session each time

  TRawReply adopted = Post(call, "X-KKT-SESSION-ID:  {ABCDEF01-2345-6789-ABCD-EF0123456789} \r\n");
  EXPECT_EQ(adopted.Header("x-kkt-session-id"), "abcdef01-2345-6789-abcd-ef0123456789");
  EXPECT_NE(adopted.Body.find("\"session\":\"abcdef01-2345-6789-abcd-ef0123456789\""),
            std::string::npos);

  TRawReply posing = Post(call, "X-Kkt-Session-Id: server:fw-1\r\n");
  std::string issued = posing.Header("x-kkt-session-id");
  EXPECT_EQ(issued.size(), 36u);
  EXPECT_EQ(issued.find("server:"), std::string::npos);
  EXPECT_NE(posing.Body.find(issued), std::string::npos);
}

// The session table is bounded: a long id is a bad request and costs nothing
// kept; new sessions past an address's share or past the total are refused
// for now, while every live session (of that address too) goes on; one
// address's sessions never take another's share.
TEST_F(HttpServerTest, SessionIdsAndSessionsAreBounded) {
  SessionLimits.MaxPerAddress = 3;
  SessionLimits.MaxTotal = 5;
  Start();
  // Every session owns something here: none may make room for another.
  Server->SessionManager().SetOwnershipProbe([](const std::string&) { return ESessionHold::Owns; });
  const std::string call = R"({"jsonrpc":"2.0","method":"test.session","id":1})";
  auto withId = [](const std::string& Id) { return "X-Kkt-Session-Id: " + Id + "\r\n"; };

  const std::string atLimit(128, 'a');
  for (const std::string& id :
       {std::string(129, 'b'), std::string(7900, 'c'), "{" + std::string(129, 'D') + "}"}) {
    for (int i = 0; i < 20; ++i) {
      TRawReply r = Post(call, withId(id + std::to_string(i % 2)));
      ExpectRefusal(r, 400, kSessionIdTooLong);
    }
  }
  EXPECT_EQ(Server->SessionManager().SessionCount(), 0u);
  EXPECT_EQ(ProcessorCalls.load(), 0);
  // Braces and blanks do not count: the limit is on the normalised id.
  EXPECT_EQ(Post(call, withId(" {" + atLimit + "} ")).Header("x-kkt-session-id"), atLimit);

  // This address's share: two more, then refused with a time to come back.
  EXPECT_EQ(Post(call, withId("s2")).Status, 200);
  EXPECT_EQ(Post(call).Status, 200);  // no header: a new session too
  for (const std::string& headers : {withId("s4"), std::string()}) {
    TRawReply refused = Post(call, headers);
    ExpectRefusal(refused, 503, kTooManySessions);
    EXPECT_EQ(refused.Header("retry-after"), "60");
  }
  // Its live sessions go on.
  EXPECT_EQ(Post(call, withId("S2")).Header("x-kkt-session-id"), "s2");
  EXPECT_EQ(Post(call, withId(atLimit)).Status, 200);

  // Another address still has its share, up to the total; past it everyone waits.
  EXPECT_EQ(PostFrom("127.0.1.2", call, withId("t1")).Header("x-kkt-session-id"), "t1");
  EXPECT_EQ(PostFrom("127.0.1.2", call, withId("t2")).Status, 200);
  ExpectRefusal(PostFrom("127.0.1.3", call, withId("u1")), 503, kTooManySessions);
  // A live session answers from any address, at the total too.
  EXPECT_NE(PostFrom("127.0.1.3", call, withId("s2")).Body.find("\"ip\":\"127.0.1.3\""),
            std::string::npos);
  EXPECT_EQ(Server->SessionManager().SessionCount(), 5u);

  // Once sessions expire, room comes back.
  Clock.Advance(TKktHttpServer::kSessionTimeoutMs + TSessionManager::kCleanupIntervalMs + 1);
  EXPECT_EQ(PostFrom("127.0.1.3", call, withId("u1")).Header("x-kkt-session-id"), "u1");
  EXPECT_EQ(Server->SessionManager().SessionCount(), 1u);
}

// A client that sends no session id makes a session per request: one address
// polling far past its share, and many addresses past the total, are served,
// since sessions that own nothing make room. Sessions that own something (an
// idempotency entry, a request in progress) stay and fill the share as before.
TEST_F(HttpServerTest, HeaderlessPollersAndManyAddressesAreServed) {
  SessionLimits.MaxPerAddress = 3;
  SessionLimits.MaxTotal = 12;
  Start();
  Server->SessionManager().SetOwnershipProbe([this](const std::string& Id) {
    return Rpc.HoldsIdempotencyEntries(Id) ? ESessionHold::Owns : ESessionHold::Nothing;
  });
  const std::string call = R"({"jsonrpc":"2.0","method":"test.session","id":1})";
  const std::string keyed =
      R"({"jsonrpc":"2.0","method":"test.echo","params":{"idempotency_key":"k"},"id":1})";
  const std::string block = R"({"jsonrpc":"2.0","method":"test.block","id":1})";
  auto withId = [](const std::string& Id) { return "X-Kkt-Session-Id: " + Id + "\r\n"; };

  for (const char* id : {"keyed1", "keyed2"}) ASSERT_EQ(Post(keyed, withId(id)).Status, 200) << id;
  const TDateTime keyedSince = Clock.Now();
  auto blocked = std::async(std::launch::async, [&] { return Post(block, withId("blocked")); });
  ASSERT_EQ(Entered.get_future().wait_for(20s), std::future_status::ready);
  // Three sessions of this address own something: a new one waits, as before.
  for (int i = 0; i < 5; ++i) {
    TRawReply refused = Post(call);
    ExpectRefusal(refused, 503, kTooManySessions);
    EXPECT_EQ(refused.Header("retry-after"), "60");
  }
  EXPECT_EQ(PostFrom("127.0.2.1", call).Status, 200);  // another address has its share
  Release.set_value();
  ASSERT_EQ(blocked.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(blocked.get().Status, 200);

  // The request has ended: its session makes room, then each poll for the next.
  for (int i = 0; i < 40; ++i) {
    Clock.Advance(1);
    TRawReply r = Post(call);
    ASSERT_EQ(r.Status, 200) << i;
    EXPECT_EQ(r.Header("x-kkt-session-id").size(), 36u);
  }
  // Many addresses fill the total; a new client at another address is served.
  for (int a = 1; a <= 30; ++a)
    for (int i = 0; i < 2; ++i) {
      const std::string from = "127.0.3." + std::to_string(a);
      EXPECT_EQ(PostFrom(from, call).Status, 200) << from;
    }
  EXPECT_EQ(Server->SessionManager().SessionCount(), 12u);
  EXPECT_EQ(PostFrom("127.0.4.1", call, withId("newcomer")).Header("x-kkt-session-id"), "newcomer");
  // A forgotten id, presented again, is adopted as it stands.
  EXPECT_EQ(Post(call, withId("blocked")).Header("x-kkt-session-id"), "blocked");
  // The sessions with an idempotency entry were never forgotten.
  for (const char* id : {"keyed1", "keyed2"})
    EXPECT_EQ(Server->SessionManager().ResolveSession(id, "127.0.0.1").CreatedAt, keyedSince) << id;
}

// Request bodies in flight share the listener's budget; one that would pass it
// is refused before it is read or parsed, and served once the room is back.
TEST_F(HttpServerTest, InFlightBudgetRefusesWithRetryAfterThenServesAgain) {
  ListenerOptions.InFlightBudgetBytes = 4096;
  ListenerOptions.InFlightShareBytes = 4096;  // one address may hold all of it here
  Start();
  const std::string padded = R"({"jsonrpc":"2.0","method":"test.echo","params":{"p":")" +
                             std::string(3000, 'p') + R"("},"id":1})";
  auto blocked = std::async(std::launch::async, [&] {
    return Post(R"({"jsonrpc":"2.0","method":"test.block","params":{"p":")" +
                std::string(3000, 'p') + R"("},"id":2})");
  });
  ASSERT_EQ(Entered.get_future().wait_for(20s), std::future_status::ready);
  TRawReply busy = Post(padded);
  ExpectRefusal(busy, 503, kBusy);
  EXPECT_EQ(busy.Header("retry-after"), "1");
  EXPECT_EQ(ProcessorCalls.load(), 1);
  Release.set_value();
  ASSERT_EQ(blocked.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(blocked.get().Status, 200);
  TRawReply served = Post(padded);
  EXPECT_EQ(served.Status, 200);
  EXPECT_NE(served.Body.find(std::string(3000, 'p')), std::string::npos);
}

// A body framed by a Transfer-Encoding is read only when "chunked" comes once
// and last; a coding not known here gets 501, "chunked" elsewhere 400, both
// unread and followed by a close, and never as a Content-Length body.
TEST_F(HttpServerTest, TransferEncodingsOtherThanAFinalChunkedAreRefused) {
  Start();
  std::ostringstream hex;
  hex << std::hex << kEcho.size();
  const std::string chunked = hex.str() + "\r\n" + kEcho + "\r\n0\r\n\r\n";
  const std::string byLength = "Content-Length: " + std::to_string(kEcho.size()) + "\r\n";
  struct TCase {
    std::string Fields, Body;
    int Status;
    std::string Reply;
  } cases[] = {
      {"Transfer-Encoding: xchunked\r\n" + byLength, kEcho, 501, kUnknownCoding},
      {"Transfer-Encoding: identity\r\n" + byLength, kEcho, 501, kUnknownCoding},
      {"Transfer-Encoding: chunked, identity\r\n", chunked, 400, kChunkedNotLast},
      {"Transfer-Encoding: chunked, chunked\r\n", chunked, 400, kChunkedNotLast},
      {"Transfer-Encoding: gzip, chunked\r\n", chunked, 501, kUnknownCoding},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", chunked, 501, kUnknownCoding},
      {"Transfer-Encoding: ,\r\n" + byLength, kEcho, 400, kChunkedNotLast},
      {"Transfer-Encoding: Chunked ; x=1\r\n", chunked, 200, kEchoReply},
      {"Transfer-Encoding: chunked\r\n", chunked, 200, kEchoReply},
  };
  int served = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Fields);
    TRawReply r = RawHttpExchange(
        Listener->Port(), "POST /v1/rpc HTTP/1.1\r\nHost: x\r\n" + c.Fields + "\r\n" + c.Body);
    EXPECT_EQ(r.Status, c.Status);
    EXPECT_EQ(r.Body, c.Reply);
    EXPECT_EQ(r.Header("connection"), "close");
    EXPECT_TRUE(r.Closed);
    if (c.Status == 200) ++served;
  }
  EXPECT_EQ(ProcessorCalls.load(), served);
}

TEST_F(HttpServerTest, SessionIdsAppearInTheLogOnlyAsPrefix) {
  for (bool verbose : {false, true}) {
    UseLog(verbose);
    Start();
    TRawReply r = Post(kEcho, "X-Kkt-Session-Id: abcdef01-2345-6789-abcd-ef0123456789\r\n");
    EXPECT_EQ(r.Status, 200);
    auto lines = LogLines();
    bool prefix = false;
    for (const auto& l : lines) {
      bool ours = l.find("http.") != std::string::npos || l.find(") -->") != std::string::npos ||
                  l.find(") <--") != std::string::npos;
      if (!ours) continue;
      EXPECT_EQ(l.find("abcdef01-2345"), std::string::npos) << l;
      prefix = prefix || l.find("abcdef01...") != std::string::npos;
    }
    EXPECT_TRUE(prefix) << "verbose=" << verbose;
    if (!verbose) {
      EXPECT_TRUE(Logged(
          "(abcdef01..., 127.0.0.1) --> {\"method\":\"test.echo\",\"params\":{\"a\":1},\"id\":1}"));
      EXPECT_TRUE(Logged(") <-- ok"));
    } else {
      EXPECT_TRUE(
          Logged("http.request: remote=127.0.0.1, method=POST, raw_session_header=abcdef01..., "
                 "session=abcdef01..., bytes=" +
                 std::to_string(kEcho.size())));
      EXPECT_TRUE(Logged("perf.http.request: session=abcdef01..., remote=127.0.0.1, method=POST"));
    }
  }
}

TEST_F(HttpServerTest, NotificationsOnlyGiveEmptyBodyWithSessionHeader) {
  Start();
  TRawReply r =
      Post(R"([{"jsonrpc":"2.0","method":"test.echo"},{"jsonrpc":"2.0","method":"test.echo"}])");
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, "");
  EXPECT_EQ(r.Header("content-length"), "0");
  EXPECT_EQ(r.Header("x-kkt-session-id").size(), 36u);
  EXPECT_TRUE(Logged(") <-- no_response"));
}

TEST_F(HttpServerTest, ThrowingProcessorGives500) {
  Start();
  Override = [](TRpcRequestBody&, const TRpcContext&) -> std::string {
    throw std::runtime_error("processor broke\nbadly");
  };
  TRawReply r = Post(kEcho);
  ExpectRefusal(r, 500, kInternal);
  EXPECT_EQ(Server->ActiveRequestCount(), 0);
  EXPECT_TRUE(Logged("[ERROR] [tid="));
  EXPECT_TRUE(Logged("HTTP request failed: processor broke"));
}

TEST_F(HttpServerTest, ReplyTextIsRepairedToUtf8) {
  Start();
  Override = [](TRpcRequestBody&, const TRpcContext&) {
    return std::string(R"({"jsonrpc":"2.0","result":"\u0410","id":1})");
  };
  EXPECT_EQ(Post(kEcho).Body, "{\"jsonrpc\":\"2.0\",\"result\":\"\xD0\x90\",\"id\":1}");
}

TEST_F(HttpServerTest, StopWaitsForTheRequestInsideWithinTheLimit) {
  Start(0, 0, &SystemClock());
  auto blocked = std::async(std::launch::async, [this] {
    return Post(R"({"jsonrpc":"2.0","method":"test.block","id":7})");
  });
  ASSERT_EQ(Entered.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(Server->ActiveRequestCount(), 1);

  ASSERT_TRUE(Server->BeginStopping());
  EXPECT_FALSE(Server->BeginStopping());
  ExpectRefusal(Post(kEcho), 503, kStopping);  // arrives after the stop began
  Listener->Stop();                            // no new connections from here on

  auto waited = std::async(std::launch::async, [this] { Server->WaitForActiveRequests(30000); });
  EXPECT_EQ(waited.wait_for(300ms), std::future_status::timeout);
  Release.set_value();
  ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  TRawReply r = blocked.get();
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, R"({"jsonrpc":"2.0","result":"done","id":7})");
  EXPECT_TRUE(Listener->WaitForConnections(10000));

  Server->ClearStopping();
  EXPECT_TRUE(Server->TryEnterRequest());
  Server->LeaveRequest();
  EXPECT_FALSE(Logged("Timed out waiting for active HTTP requests"));
}

TEST_F(HttpServerTest, WaitForActiveRequestsGivesUpAfterTheLimit) {
  Start();
  ASSERT_TRUE(Server->TryEnterRequest());
  auto waited = std::async(std::launch::async, [this] { Server->WaitForActiveRequests(30000); });
  // The wait reads the fake clock again at each slice: it gives up once the
  // clock has passed the limit.
  for (int i = 0; i < 1000 && waited.wait_for(10ms) == std::future_status::timeout; ++i)
    Clock.Advance(1000);
  ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
  Server->LeaveRequest();
  Server->LeaveRequest();  // never below zero
  EXPECT_EQ(Server->ActiveRequestCount(), 0);
  Server->WaitForActiveRequests(-1);
  EXPECT_TRUE(
      Logged("Timed out waiting for active HTTP requests: active_requests=1, timeout_ms=30000"));
}

TEST(HttpLogFormatTest, Summaries) {
  struct {
    std::string In;
    std::string Request;
    std::string Response;
    std::string Outcome;
  } cases[] = {
      {R"({"id":3,"method":"m","jsonrpc":"2.0"})", R"({"method":"m","params":null,"id":3})",
       R"({"result":null,"error":null,"id":3})", "response"},
      {R"({"jsonrpc":"2.0","result":{"x":1},"id":1})", R"({"method":null,"params":null,"id":1})",
       R"({"result":{"x":1},"error":null,"id":1})", "ok"},
      {R"({"jsonrpc":"2.0","error":{"code":-32010,"message":"KKT not found"},"id":2})",
       R"({"method":null,"params":null,"id":2})",
       R"({"result":null,"error":{"code":-32010,"message":"KKT not found"},"id":2})",
       "error code=-32010, message=KKT not found"},
      {R"({"error":{"message":5}})", R"({"method":null,"params":null,"id":null})",
       R"({"result":null,"error":{"message":5},"id":null})", "error code=0, message="},
      {R"({"error":"text"})", R"({"method":null,"params":null,"id":null})",
       R"({"result":null,"error":"text","id":null})", "error_response"},
      {R"({"result":1,"note":"\"error\""})", R"({"method":null,"params":null,"id":null})",
       R"({"result":1,"error":null,"id":null})", "ok"},
      {R"([{"error":{"code":1}}])", R"([{"error":{"code":1}}])", R"([{"error":{"code":1}}])",
       "error_response"},
      {"not json \"error\"\r\n", "not json \"error\"\\n", "not json \"error\"\\n",
       "error_response"},
      {"  ", "  ", R"({ "result" : null, "error" : null, "id" : null })", "no_response"},
      {"plain", "plain", "plain", "response"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SummarizeRequestForLog(c.In), c.Request) << c.In;
    EXPECT_EQ(SummarizeResponseForLog(c.In), c.Response) << c.In;
    EXPECT_EQ(DescribeResponseOutcome(c.In), c.Outcome) << c.In;
  }
  std::string longText(5000, 'x');
  EXPECT_EQ(SummarizeRequestForLog(longText), std::string(4096, 'x') + "...<truncated len=5000>");
}

// The cases of the masking itself are the logger's (MaskSecretsForLog).
TEST(HttpLogFormatTest, SummariesKeepNoSecrets) {
  EXPECT_EQ(SummarizeRequestForLog(
                R"({"method":"kkt.register","params":{"url":"https://u:p@h/"},"id":1})"),
            R"({"method":"kkt.register","params":{"url":"https://***@h/"},"id":1})");
  const std::string session = "0123abcd-2345-6789-abcd-ef0123456789";
  const std::string reply =
      R"({"jsonrpc":"2.0","result":{"admin_session_id":")" + session +
      R"(","connection_key":"tcp|pelliton=1|url=http://u:p@h|ip=1|port=2"},"id":1})";
  EXPECT_EQ(SummarizeResponseForLog(reply),
            R"({"result":{"admin_session_id":"0123abcd...","connection_key":)"
            R"("tcp|pelliton=1|url=http://***@h|ip=1|port=2"},"error":null,"id":1})");
  const std::string limit = R"({"jsonrpc":"2.0","error":{"code":-32060,"message":"m","data":)"
                            R"({"limit_kind":"bypass_session","session_id":")" +
                            session + R"("}},"id":2})";
  EXPECT_EQ(SummarizeResponseForLog(limit).find(session), std::string::npos);
  EXPECT_NE(SummarizeResponseForLog(limit).find(R"("session_id":"0123abcd...")"),
            std::string::npos);
  // Not JSON: escaped and masked all the same, as a text its sender may have
  // cut (the authority still open at its end is masked to the end).
  EXPECT_EQ(SummarizeRequestForLog("x http://a:b@h/\r\n"), "x http://***@h/\\n");
  EXPECT_EQ(SummarizeRequestForLog("x http://a:b@h\r\n"), "x http://***");
  // The parsed form gives what the text form gives.
  const std::string body = R"({"id":7,"params":{"u":"ftp://a:b@c/"},"method":"m","x":1})";
  EXPECT_EQ(SummarizeRequestForLog(ParseRpcRequestBody(body)), SummarizeRequestForLog(body));
}

// A summary built only as far as the log line shows it gives the head of the
// whole summary and its length, however large the body: a URL the head cuts
// is masked to the head's end.
TEST(HttpLogFormatTest, ASummaryHeadIsTheWholeSummaryCut) {
  const std::string note(300000, 'n');
  const std::string bodies[] = {
      R"({"jsonrpc":"2.0","id":1,"method":"kkt.getDeviceList","params":{"note":")" + note +
          R"("}})",
      R"({"jsonrpc":"2.0","id":"a"b","method":"m","params":{"x":"a\b%25c"dé","n":[1,2.5,-0,true,null]}})",
      R"([{"jsonrpc":"2.0","id":1,"method":"m","params":{"note":")" + note + R"("}}])",
      R"({"jsonrpc":"2.0","result":{"session_id":"0123456789abcdef"},"id":1})",
  };
  for (const std::string& text : bodies) {
    const TRpcRequestBody body = ParseRpcRequestBody(text);
    const std::string whole = SummarizeRequestForLog(body);
    for (const std::size_t max : {std::size_t(1), std::size_t(40), kLogMessageHeadBytes}) {
      const TLogTextHead head = SummarizeRequestHeadForLog(body, max);
      EXPECT_EQ(head.WholeLength, whole.size()) << text.substr(0, 80);
      EXPECT_EQ(whole.compare(0, head.Text.size(), head.Text), 0) << head.Text;
      EXPECT_LE(head.Text.size(), std::max<std::size_t>(max, 4096) + 4096 + 64);
    }
    const TLogTextHead reply = SummarizeResponseHeadForLog(text, 40);
    EXPECT_EQ(reply.WholeLength, SummarizeResponseForLog(text).size());
  }
  // The head ends inside a password: masked to its end, the length counted.
  const std::string secret = R"({"method":"m","params":{"u":"http://op:Pw0rdZq7Kx@h/"},"id":1})";
  const TLogTextHead head = SummarizeRequestHeadForLog(ParseRpcRequestBody(secret), 40);
  EXPECT_EQ(head.Text.find("Pw0r"), std::string::npos) << head.Text;
  EXPECT_EQ(head.Text.find("***"), head.Text.find("//") + 2) << head.Text;
}

// The summary as it was made before it was written from the document itself:
// the three members copied into an object, session ids cut in the copy, the
// copy dumped and masked.
void OldMaskSessionIds(TJson& Value) {
  if (Value.is_object()) {
    for (auto& [name, member] : Value.items()) {
      const bool isSession =
          name.size() >= 10 && name.compare(name.size() - 10, 10, "session_id") == 0;
      if (member.is_string() && isSession)
        member = SessionIdForLog(member.get_ref<const std::string&>());
      else
        OldMaskSessionIds(member);
    }
  } else if (Value.is_array()) {
    for (auto& element : Value) OldMaskSessionIds(element);
  }
}
std::string OldSummary(const TJson& Doc, const char* A, const char* B, const char* C) {
  TJson out = TJson::object();
  for (const char* name : {A, B, C}) {
    auto it = Doc.find(name);
    out[name] = it == Doc.end() ? TJson(nullptr) : *it;
  }
  OldMaskSessionIds(out);
  return MaskSecretsForLog(DumpJson(out));
}

// Byte for byte what the copy-and-dump summary wrote: numbers of every kind,
// escapes, session ids at any depth (cut inside a multi-byte character too),
// invalid UTF-8 in a document built by hand, long params, secrets.
TEST(HttpLogFormatTest, SummariesWrittenFromTheDocumentAsDumped) {
  const std::string longText(9000, 'p');
  const std::string texts[] = {
      R"({"method":"kkt.getStatus","params":{"kkt_id":"kkt-0001"},"id":1})",
      R"({"id":-5,"method":"m","params":[1,-2,3.5,-0.0,1e300,18446744073709551615,true,false,null]})",
      R"({"method":"m","params":{"a":{},"b":[],"c":[{}],"d":"\u0001\b\f\n\r\t\"\\/"},"id":"x"})",
      R"({"method":"m","params":{"session_id":"0123456789abcdef","x":{"admin_session_id":"ab"}}})",
      R"({"method":"m","params":{"list":[{"session_id":"0123456789abcdef"},"0123456789abcdef"]}})",
      R"({"method":"m","params":{"session_id":{"session_id":"0123456789abcdef"},"session_id2":"0123456789"}})",
      R"({"method":"m","params":{"session_id":"aЖЖЖЖЖ","other_session_id":5}})",
      R"({"method":"m","params":{"url":"https://u:p@h/","nested":["ftp://a:b@c/"]},"id":2.5})",
      R"({"params":"only"})",
      R"({})",
      R"({"method":{"deep":[[[[{"a":[1]}]]]]}})",
      "{\"method\":\"m\",\"params\":{\"t\":\"" + longText + "\"},\"id\":1}",
      "{\"method\":\"\xD0\x96\xF0\x9F\x98\x80\",\"params\":{\"k\xD0\x96\":\"v\"},\"id\":0}",
  };
  for (const std::string& text : texts) {
    const TJson doc = TJson::parse(text);
    EXPECT_EQ(SummarizeRequestForLog(text), OldSummary(doc, "method", "params", "id")) << text;
    EXPECT_EQ(SummarizeResponseForLog(text), OldSummary(doc, "result", "error", "id")) << text;
    EXPECT_EQ(SummarizeRequestForLog(ParseRpcRequestBody(text)), SummarizeRequestForLog(text))
        << text;
  }
  // Strings a parse would refuse, in a document built by hand: each bad
  // sequence is replaced as the dump replaces it.
  TRpcRequestBody body;
  body.HasValue = true;
  body.Document = TJson::object();
  body.Document["method"] = "bad\xC3(\xE2\x82\xFF";
  body.Document["params"] = {{"session_id", "abcdefg\xD0\x96xyz"}, {"k\xF0\x9F", "\x80"}};
  body.Document["id"] = TJson::binary({1, 2});
  EXPECT_EQ(SummarizeRequestForLog(body), OldSummary(body.Document, "method", "params", "id"));
  body.Document = TJson::array({{{"method", "m"}}});
  body.Text = "[{\"method\":\"m\"}]";
  EXPECT_EQ(SummarizeRequestForLog(body), "[{\"method\":\"m\"}]");
}

TEST(HttpReplyTextTest, FixedBodies) {
  EXPECT_EQ(HttpStoppingReplyText(), kStopping);
  EXPECT_EQ(HttpMethodNotAllowedReplyText(), kMethod);
  EXPECT_EQ(HttpEndpointNotFoundReplyText(), kNotFound);
  EXPECT_EQ(HttpBodyTooLargeReplyText(), kTooLarge);
  EXPECT_EQ(HttpRateLimitedReplyText("Too many requests from client IP", 120), RateLimited(120));
  EXPECT_EQ(HttpSessionIdTooLongReplyText(), kSessionIdTooLong);
  EXPECT_EQ(HttpTooManySessionsReplyText(), kTooManySessions);
  EXPECT_EQ(HttpBusyReplyText(), kBusy);
  EXPECT_EQ(HttpUnknownTransferCodingReplyText(), kUnknownCoding);
  EXPECT_EQ(HttpChunkedNotLastReplyText(), kChunkedNotLast);
  EXPECT_EQ(HttpInternalErrorReplyText(), kInternal);
}

}  // namespace
}  // namespace vessor
