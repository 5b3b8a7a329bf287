#include "server/frontend/http_listener.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "server/frontend/http_listener_budget.h"
#include "server/frontend/http_listener_waiting.h"
#include "server/platform/process_resources.h"
#include "server/platform/thread.h"
#include "server/testing/http_client.h"
#include "server/testing/wait.h"

namespace vessor {
namespace {

using testing::PostRequest;
using testing::RawHttpExchange;
using testing::TRawConnection;
using testing::TRawReply;

// Records every request and answers with a fixed reply.
class TRecorder {
 public:
  THttpRequestHandler Handler() {
    return [this](const THttpRequest& req, THttpResponse& res) {
      {
        std::lock_guard<std::mutex> lock(Mutex);
        Requests.push_back(req);
      }
      res.StatusCode = Status;
      res.ContentType = "application/json; charset=utf-8";
      res.SetHeader("X-Test", "yes");
      res.Body = req.BodyTooLarge ? "too large" : "echo:" + req.Body;
    };
  }
  std::vector<THttpRequest> Snapshot() {
    std::lock_guard<std::mutex> lock(Mutex);
    return Requests;
  }
  int Status = 200;

 private:
  std::mutex Mutex;
  std::vector<THttpRequest> Requests;
};

THttpListenerOptions LoopbackOptions(std::int64_t MaxBody = 0) {
  THttpListenerOptions o;
  o.BindAddress = "127.0.0.1";
  o.MaxBodyBytes = MaxBody;
  return o;
}

TEST(HttpListenerTest, DeliversRequestAsSentAndSendsReplyThenCloses) {
  TRecorder rec;
  THttpListener listener(LoopbackOptions(), rec.Handler());
  listener.Start();
  ASSERT_NE(listener.Port(), 0);

  TRawReply r = RawHttpExchange(listener.Port(), PostRequest("/v1/RPC?x=1&y=%20", "{\"a\":1}",
                                                             "X-Kkt-Session-Id: abc\r\n", "post"));
  ASSERT_TRUE(r.Closed);
  EXPECT_EQ(r.StatusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(r.Header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.Header("x-test"), "yes");
  EXPECT_EQ(r.Header("connection"), "close");
  EXPECT_EQ(r.Header("content-length"), "12");
  EXPECT_EQ(r.Body, "echo:{\"a\":1}");

  auto reqs = rec.Snapshot();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Method, "post");
  EXPECT_EQ(reqs[0].Url, "/v1/RPC?x=1&y=%20");
  EXPECT_EQ(reqs[0].RemoteAddress, "127.0.0.1");
  EXPECT_EQ(reqs[0].Header("x-kkt-session-id"), "abc");
  EXPECT_EQ(reqs[0].Header("X-KKT-SESSION-ID"), "abc");
  EXPECT_EQ(reqs[0].Header("X-Missing"), "");
  EXPECT_EQ(reqs[0].Body, "{\"a\":1}");
  EXPECT_FALSE(reqs[0].BodyTooLarge);
  EXPECT_EQ(reqs[0].BodyBytes, 7u);
}

TEST(HttpListenerTest, AllInterfacesReportIpv4PeersInDottedForm) {
  TRecorder rec;
  THttpListenerOptions o;  // every interface: dual-stack where the host has IPv6
  THttpListener listener(o, rec.Handler());
  listener.Start();
  TRawReply r = RawHttpExchange(listener.Port(), PostRequest("/", "x"));
  EXPECT_EQ(r.Status, 200);
  auto reqs = rec.Snapshot();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].RemoteAddress, "127.0.0.1");
}

TEST(HttpListenerTest, StatusLineReasonPhrases) {
  struct TCase {
    int Code;
    const char* Line;
  } cases[] = {{404, "HTTP/1.1 404 Not Found"},
               {405, "HTTP/1.1 405 Method Not Allowed"},
               {413, "HTTP/1.1 413 Request Entity Too Large"},
               {429, "HTTP/1.1 429 Too Many Requests"},
               {500, "HTTP/1.1 500 Internal Server Error"},
               {503, "HTTP/1.1 503 Service Unavailable"}};
  for (const auto& c : cases) {
    TRecorder rec;
    rec.Status = c.Code;
    THttpListener listener(LoopbackOptions(), rec.Handler());
    listener.Start();
    TRawReply r = RawHttpExchange(listener.Port(), PostRequest("/", ""));
    EXPECT_EQ(r.StatusLine, c.Line);
  }
}

// The texts are made when the case runs: GoogleTest copies each case several times
// at every start of the executable, and one body here is 3 MiB.
struct TBodyCase {
  const char* Name;
  std::int64_t Limit;
  std::string (*Request)();
  bool TooLarge;
  std::string (*Body)();  // when not too large
  std::uint64_t BodyBytes;
};

std::string Chunked(const std::vector<std::string>& Chunks) {
  std::string s = "POST /v1/rpc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (const auto& c : Chunks) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", c.size());
    s += size + c + "\r\n";
  }
  return s + "0\r\n\r\n";
}

class HttpListenerBodyTest : public ::testing::TestWithParam<TBodyCase> {};

TEST_P(HttpListenerBodyTest, BodyLimit) {
  const TBodyCase& c = GetParam();
  TRecorder rec;
  THttpListener listener(LoopbackOptions(c.Limit), rec.Handler());
  listener.Start();
  TRawReply r = RawHttpExchange(listener.Port(), c.Request());
  ASSERT_TRUE(r.Closed);
  EXPECT_EQ(r.Status, 200);
  auto reqs = rec.Snapshot();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].BodyTooLarge, c.TooLarge);
  EXPECT_EQ(reqs[0].BodyBytes, c.BodyBytes);
  if (c.TooLarge) {
    EXPECT_EQ(reqs[0].Body, "");
    EXPECT_EQ(r.Body, "too large");
  } else {
    EXPECT_EQ(reqs[0].Body, c.Body());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpListenerBodyTest,
    ::testing::Values(
        TBodyCase{"AtLimit", 100, [] { return PostRequest("/v1/rpc", std::string(100, 'a')); },
                  false, [] { return std::string(100, 'a'); }, 100},
        TBodyCase{"OverLimit", 100, [] { return PostRequest("/v1/rpc", std::string(101, 'a')); },
                  true, nullptr, 101},
        TBodyCase{"NoLimitTakesLargeBody", 0,
                  [] { return PostRequest("/v1/rpc", std::string(3 << 20, 'b')); }, false,
                  [] { return std::string(3 << 20, 'b'); }, 3u << 20},
        TBodyCase{"ChunkedUnderLimit", 100,
                  [] {
                    return Chunked({std::string(60, 'c'), std::string(40, 'd')});
                  },
                  false, [] { return std::string(60, 'c') + std::string(40, 'd'); }, 100},
        TBodyCase{"ChunkedOverLimit", 100,
                  [] {
                    return Chunked({std::string(60, 'c'), std::string(41, 'd')});
                  },
                  true, nullptr, 101},
        TBodyCase{"EmptyBody", 100,
                  [] { return std::string("POST /v1/rpc HTTP/1.1\r\nHost: x\r\n\r\n"); }, false,
                  [] { return std::string(); }, 0}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(HttpListenerTest, OversizeContentLengthIsRefusedBeforeAnyBodyByte) {
  TRecorder rec;
  THttpListener listener(LoopbackOptions(100), rec.Handler());
  listener.Start();
  TRawConnection c(listener.Port());
  ASSERT_TRUE(c.Connected);
  // Only the header: the reply must come without the server waiting for the body.
  ASSERT_TRUE(c.Send("POST /v1/rpc HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000\r\n\r\n"));
  TRawReply r = c.ReadToClose();
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, "too large");
  auto reqs = rec.Snapshot();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].BodyTooLarge);
  EXPECT_EQ(reqs[0].BodyBytes, 1000000000u);
}

TEST(HttpListenerTest, ExpectContinueGetsInterimReply) {
  TRecorder rec;
  THttpListener listener(LoopbackOptions(100), rec.Handler());
  listener.Start();
  TRawConnection c(listener.Port());
  ASSERT_TRUE(c.Send(
      "POST /v1/rpc HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n"));
  ASSERT_TRUE(c.ReadUntil("\r\n\r\n"));
  EXPECT_EQ(c.Received, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.Send("{}"));
  TRawReply r = c.ReadToClose();
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, "echo:{}");
}

TEST(HttpListenerTest, HeadGetsHeaderOnly) {
  TRecorder rec;
  THttpListener listener(LoopbackOptions(), rec.Handler());
  listener.Start();
  TRawReply r = RawHttpExchange(listener.Port(), "HEAD /v1/rpc HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Header("content-length"), "5");
  EXPECT_EQ(r.Body, "");
}

struct TBadCase {
  const char* Name;
  std::string Request;
  int Status;  // 0: closed without a reply
};

class HttpListenerRefusalTest : public ::testing::TestWithParam<TBadCase> {};

TEST_P(HttpListenerRefusalTest, RefusedWithoutCallingHandler) {
  const TBadCase& c = GetParam();
  TRecorder rec;
  THttpListenerOptions o = LoopbackOptions(100);
  o.HeaderTimeoutMs = 300;
  o.ReadTimeoutMs = 300;
  THttpListener listener(o, rec.Handler());
  listener.Start();
  TRawReply r = RawHttpExchange(listener.Port(), c.Request);
  EXPECT_TRUE(r.Closed);
  EXPECT_EQ(r.Status, c.Status) << r.Text;
  if (c.Status == 0) {
    EXPECT_EQ(r.Text, "");
  }
  EXPECT_TRUE(rec.Snapshot().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpListenerRefusalTest,
    ::testing::Values(
        TBadCase{
            "HeaderOver8KiB",
            "POST /v1/rpc HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(8200, 'h') + "\r\n\r\n",
            431},
        TBadCase{"Garbage", "NOT HTTP AT ALL\r\n\r\n", 400},
        TBadCase{"BadContentLength", "POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n", 400},
        TBadCase{"BadChunking",
                 "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n", 400},
        // The client stops in the header: the header deadline closes the connection.
        TBadCase{"HeaderDeadline", "POST /v1/rpc HTTP/1.1\r\nHost:", 0},
        // The body stalls: the per-read time-out closes the connection.
        TBadCase{"BodyReadTimeout", "POST /v1/rpc HTTP/1.1\r\nContent-Length: 10\r\n\r\n12345", 0}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(HttpListenerTest, HeaderJustUnderLimitIsAccepted) {
  TRecorder rec;
  THttpListener listener(LoopbackOptions(), rec.Handler());
  listener.Start();
  std::string head = "POST /v1/rpc HTTP/1.1\r\nContent-Length: 0\r\nX-Big: ";
  std::string req = head + std::string(8000 - head.size(), 'h') + "\r\n\r\n";
  TRawReply r = RawHttpExchange(listener.Port(), req);
  EXPECT_EQ(r.Status, 200);
}

TEST(HttpListenerTest, ThrowingHandlerGives500) {
  THttpListener listener(LoopbackOptions(), [](const THttpRequest&, THttpResponse& res) {
    res.Body = "partial";
    throw std::runtime_error("boom");
  });
  listener.Start();
  TRawReply r = RawHttpExchange(listener.Port(), PostRequest("/v1/rpc", "{}"));
  EXPECT_EQ(r.StatusLine, "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(r.Body, "");
}

TEST(HttpListenerTest, SecondListenerOnSamePortFailsToStart) {
  TRecorder rec;
  THttpListener first(LoopbackOptions(), rec.Handler());
  first.Start();
  for (const char* addr : {"127.0.0.1", ""}) {
    THttpListenerOptions o;
    o.BindAddress = addr;
    o.Port = first.Port();
    THttpListener second(o, rec.Handler());
    try {
      second.Start();
      ADD_FAILURE() << "second listener bound port " << first.Port() << " on '" << addr << "'";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(std::to_string(first.Port())), std::string::npos)
          << e.what();
    }
  }
  // The first one still serves.
  EXPECT_EQ(RawHttpExchange(first.Port(), PostRequest("/", "")).Status, 200);
}

TEST(HttpListenerTest, EachConnectionHasItsOwnThread) {
  constexpr int kClients = 12;
  std::mutex m;
  std::set<std::uint64_t> threads;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> inside{0};
  THttpListener listener(LoopbackOptions(), [&](const THttpRequest&, THttpResponse& res) {
    {
      std::lock_guard<std::mutex> lock(m);
      threads.insert(platform::CurrentThreadId());
    }
    ++inside;
    released.wait_for(std::chrono::seconds(20));
    res.Body = "done";
  });
  listener.Start();
  std::vector<std::future<TRawReply>> replies;
  for (int i = 0; i < kClients; ++i)
    replies.push_back(std::async(std::launch::async, [&] {
      return RawHttpExchange(listener.Port(), PostRequest("/", "x"), 30000);
    }));
  for (int i = 0; i < 2000 && inside.load() < kClients; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(inside.load(), kClients);  // all handlers run at once
  release.set_value();
  for (auto& f : replies) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(f.get().Body, "done");
  }
  EXPECT_EQ(threads.size(), static_cast<std::size_t>(kClients));
  EXPECT_TRUE(listener.WaitForConnections(10000));
}

TEST(HttpListenerTest, StopRefusesNewConnectionsAndLetsRunningRequestFinish) {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  THttpListener listener(LoopbackOptions(), [&](const THttpRequest&, THttpResponse& res) {
    entered.set_value();
    released.wait_for(std::chrono::seconds(20));
    res.Body = "finished";
  });
  listener.Start();
  std::uint16_t port = listener.Port();
  auto reply = std::async(std::launch::async,
                          [port] { return RawHttpExchange(port, PostRequest("/", "x"), 30000); });
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

  listener.Stop();
  EXPECT_FALSE(TRawConnection(port).Connected);  // nobody listens any more
  EXPECT_EQ(listener.ActiveConnections(), 1u);
  EXPECT_FALSE(listener.WaitForConnections(50));

  release.set_value();
  ASSERT_EQ(reply.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(reply.get().Body, "finished");
  EXPECT_TRUE(listener.WaitForConnections(10000));
  listener.Stop();  // again: nothing happens
}

TEST(HttpListenerTest, StopBeforeStartAndDestroyWithoutStart) {
  TRecorder rec;
  { THttpListener never(LoopbackOptions(), rec.Handler()); }
  THttpListener listener(LoopbackOptions(), rec.Handler());
  listener.Stop();
  EXPECT_THROW(listener.Start(), std::runtime_error);
}

TEST(HttpListenerTest, ManySequentialConnectionsAreReaped) {
  TRecorder rec;
  THttpListener listener(LoopbackOptions(), rec.Handler());
  listener.Start();
  for (int i = 0; i < 200; ++i)
    ASSERT_EQ(RawHttpExchange(listener.Port(), PostRequest("/", "x")).Status, 200);
  EXPECT_TRUE(listener.WaitForConnections(10000));
  EXPECT_EQ(listener.ActiveConnections(), 0u);
}

// ---- Many and slow clients: the caps, the deadline per request, the stop, and what
// the listener gives back afterwards.

THttpRequestHandler CountingHandler(std::atomic<int>& Calls) {
  return [&Calls](const THttpRequest& req, THttpResponse& res) {
    ++Calls;
    res.Body = "echo:" + req.Body;
  };
}

// How long waits may take unless they say, and how often they look.
constexpr std::chrono::milliseconds kListenerWaitLimit{20000};
constexpr std::chrono::milliseconds kListenerPollEvery{20};

// Connections that connect and send nothing, on one io_context, each from a
// loopback address of its own group so that no address passes its share. Their
// local ports are chosen below the system's range of ephemeral ports, the same
// few numbers on every address: thousands of ephemeral ports held here would
// take the "free" ports that tests running alongside pick for their servers.
class TIdleClients {
 public:
  // Count connections to Port, spread over Addresses source addresses 127.0.0.2...
  TIdleClients(std::uint16_t Port, std::size_t Count, std::size_t Addresses) {
    namespace ip = boost::asio::ip;
    constexpr std::uint16_t kFirstLocalPort = 14000;
    for (std::size_t i = 0; i < Count; ++i) {
      auto s = std::make_unique<ip::tcp::socket>(Io);
      boost::system::error_code ec;
      const ip::address from = ip::make_address("127.0.0." + std::to_string(2 + i % Addresses));
      const auto local = static_cast<std::uint16_t>(kFirstLocalPort + i / Addresses);
      s->open(ip::tcp::v4(), ec);
      // An earlier run's connections in TIME_WAIT do not hold the port; one that is
      // really in use gives way to the system's choice.
      if (!ec) s->set_option(ip::tcp::socket::reuse_address(true), ec);
      if (!ec && s->bind({from, local}, ec)) s->bind({from, 0}, ec);
      if (!ec) s->connect({ip::make_address("127.0.0.1"), Port}, ec);
      if (ec) {
        Error = ec.message();
        return;
      }
      Sockets.push_back(std::move(s));
    }
  }
  void CloseAll() {
    for (auto& s : Sockets) {
      boost::system::error_code ignored;
      s->close(ignored);
    }
    Sockets.clear();
  }
  std::size_t Size() const { return Sockets.size(); }
  std::string Error;

 private:
  boost::asio::io_context Io;
  std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> Sockets;
};

TEST(HttpListenerLimitsTest, OneAddressPastItsShareIsClosedAtOnce) {
  std::atomic<int> calls{0};
  THttpListenerOptions o = LoopbackOptions();
  o.MaxConnectionsPerAddress = 2;
  THttpListener listener(o, CountingHandler(calls));
  listener.Start();
  TRawConnection a(listener.Port()), b(listener.Port());
  ASSERT_TRUE(a.Connected && b.Connected);
  ASSERT_TRUE(WaitUntil([&] { return listener.ActiveConnections() == 2; }, kListenerWaitLimit, kListenerPollEvery));

  // The third from the same address: closed without a byte, its request unread.
  TRawConnection third(listener.Port());
  ASSERT_TRUE(third.Connected);
  third.Send(PostRequest("/", "x"));
  TRawReply refused = third.ReadToClose(20000);
  EXPECT_TRUE(refused.Closed);
  EXPECT_EQ(refused.Text, "");

  // Another address still has its share.
  TRawConnection other(listener.Port(), "127.0.0.1", "127.0.0.2");
  ASSERT_TRUE(other.Connected);
  other.Send(PostRequest("/", "y"));
  EXPECT_EQ(other.ReadToClose(20000).Body, "echo:y");

  // Once one of the first two ends, the address is served again.
  a.Send(PostRequest("/", "a"));
  EXPECT_EQ(a.ReadToClose(20000).Body, "echo:a");
  ASSERT_TRUE(WaitUntil([&] { return listener.ActiveConnections() == 1; }, kListenerWaitLimit, kListenerPollEvery));
  EXPECT_EQ(RawHttpExchange(listener.Port(), PostRequest("/", "z"), 20000).Body, "echo:z");
  EXPECT_EQ(calls.load(), 3);
}

// Only connections being served keep a newcomer out: with every place taken by
// a request inside the handler, the next client waits in the backlog.
TEST(HttpListenerLimitsTest, PastTheTotalTheBacklogHoldsClientsUntilOneEnds) {
  std::atomic<int> calls{0}, inside{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  THttpListenerOptions o = LoopbackOptions();
  o.MaxConnections = 3;
  THttpListener listener(o, [&](const THttpRequest& req, THttpResponse& res) {
    ++calls;
    if (req.Body == "h") {
      ++inside;
      released.wait_for(std::chrono::seconds(30));
    }
    res.Body = "echo:" + req.Body;
  });
  listener.Start();
  std::vector<std::unique_ptr<TRawConnection>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<TRawConnection>(listener.Port()));
    ASSERT_TRUE(held.back()->Connected);
    ASSERT_TRUE(held.back()->Send(PostRequest("/", "h")));
  }
  ASSERT_TRUE(WaitUntil([&] { return inside.load() == 3; }, kListenerWaitLimit, kListenerPollEvery));

  // The fourth gets through the system's handshake and waits in the backlog.
  TRawConnection waiting(listener.Port(), "127.0.0.1", "127.0.0.2");
  ASSERT_TRUE(waiting.Connected);
  ASSERT_TRUE(waiting.Send(PostRequest("/", "w")));
  // Where an accept is already under way as the last place fills (Windows), that
  // one connection is served beyond the cap, as the listener's header says: never
  // more than one.
  if (!waiting.ReadUntil("\r\n\r\n", 300)) {
    EXPECT_EQ(listener.ActiveConnections(), 3u);
    EXPECT_EQ(calls.load(), 3);
  } else {
    EXPECT_EQ(calls.load(), 4);
  }

  release.set_value();
  for (auto& h : held) EXPECT_EQ(h->ReadToClose(20000).Body, "echo:h");
  TRawReply r = waiting.ReadToClose(20000);
  EXPECT_EQ(r.Body, "echo:w");
  EXPECT_LE(listener.ActiveConnections(), 3u);
}

// Connections that send nothing, or trickle their header, hold no thread; at
// the cap a newcomer closes the one furthest behind the pace (the oldest of the
// idle ones), so a normal client is served while they are held, long before
// any deadline of theirs.
TEST(HttpListenerLimitsTest, SlowAndIdleClientsNeitherHoldThreadsNorKeepANewcomerOut) {
  constexpr int kEach = 8;
  std::atomic<int> calls{0};
  THttpListenerOptions o = LoopbackOptions();
  o.MaxConnections = 2 * kEach;
  // No deadline or pace ends them during the test: only a newcomer does.
  o.HeaderTimeoutMs = o.ReadTimeoutMs = o.RequestTimeoutMs = 600000;
  o.ProgressWindowMs = 600000;
  THttpListener listener(o, CountingHandler(calls));
  listener.Start();
  std::vector<std::unique_ptr<TRawConnection>> idle, slow;
  for (int i = 0; i < kEach; ++i) {
    const std::string from = "127.0.1." + std::to_string(2 + i % 4);
    idle.push_back(std::make_unique<TRawConnection>(listener.Port(), "127.0.0.1", from));
    ASSERT_TRUE(idle.back()->Connected);
  }
  for (int i = 0; i < kEach; ++i) {
    const std::string from = "127.0.1." + std::to_string(10 + i % 4);
    slow.push_back(std::make_unique<TRawConnection>(listener.Port(), "127.0.0.1", from));
    ASSERT_TRUE(slow.back()->Connected);
    ASSERT_TRUE(slow.back()->Send("POST / HTTP/1.1\r\nHo"));
  }
  ASSERT_TRUE(WaitUntil([&] { return listener.ActiveConnections() == 2u * kEach; }, kListenerWaitLimit,
                        kListenerPollEvery));
  // The slow ones keep trickling while the normal client comes.
  std::atomic<bool> trickling{true};
  auto trickle = std::async(std::launch::async, [&] {
    while (trickling) {
      for (auto& c : slow) c->Send("x", 2000);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  EXPECT_EQ(listener.ConnectionThreads(), 0u);

  const TRawReply normal = RawHttpExchange(listener.Port(), PostRequest("/", "normal"), 20000);
  EXPECT_EQ(normal.Body, "echo:normal");
  // The oldest idle connection gave way; the slow ones, ahead of it in what
  // they sent, are all still held.
  const TRawReply first = idle.front()->ReadToClose(20000);
  EXPECT_TRUE(first.Closed);
  EXPECT_EQ(first.Text, "");
  trickling = false;
  ASSERT_EQ(trickle.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  for (auto& c : slow) EXPECT_FALSE(c->ReadToClose(50).Closed) << "a slow client was closed";
  EXPECT_EQ(calls.load(), 1);
}

// A header that does not reach the pace within its first window is closed; one
// that completes within it, however short, is served.
TEST(HttpListenerLimitsTest, ARequestBelowThePaceIsClosed) {
  std::atomic<int> calls{0};
  THttpListenerOptions o = LoopbackOptions();
  o.ProgressWindowMs = 300;
  o.MinProgressBytes = 64;
  THttpListener listener(o, CountingHandler(calls));
  listener.Start();
  TRawConnection slow(listener.Port());
  ASSERT_TRUE(slow.Connected);
  ASSERT_TRUE(slow.Send("POST / HTTP/1.1\r\n"));
  const TRawReply cut = slow.ReadToClose(20000);
  EXPECT_TRUE(cut.Closed);
  EXPECT_EQ(cut.Text, "");
  // A body that stalls after the header is closed in its own window too.
  TRawConnection stalled(listener.Port());
  ASSERT_TRUE(stalled.Connected);
  ASSERT_TRUE(stalled.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nabc"));
  EXPECT_TRUE(stalled.ReadToClose(20000).Closed);
  EXPECT_EQ(RawHttpExchange(listener.Port(), PostRequest("/", "x"), 20000).Body, "echo:x");
  EXPECT_TRUE(listener.WaitForConnections(20000));
  EXPECT_EQ(calls.load(), 1);
}

// Request bodies in flight share one budget: a body that would pass it is not
// read (the handler sees OverBudget), and once the requests ahead are answered
// the same request is served again.
TEST(HttpListenerLimitsTest, InFlightBudgetRefusesThenServesAgain) {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> overBudget{0};
  std::atomic<std::uint64_t> refusedBytes{0};
  THttpListenerOptions o = LoopbackOptions();
  o.InFlightBudgetBytes = 100000;
  o.InFlightShareBytes = 100000;  // one address may hold all of it here
  std::atomic<int> tooLarge{0};
  THttpListener listener(o, [&](const THttpRequest& req, THttpResponse& res) {
    if (req.OverBudget || req.TooLargeForBudget) {
      ++(req.OverBudget ? overBudget : tooLarge);
      refusedBytes = req.BodyBytes;
      EXPECT_TRUE(req.Body.empty());
      EXPECT_EQ(req.BudgetBytes, 100000u);
      res.StatusCode = req.OverBudget ? 503 : 413;
      return;
    }
    if (req.Body.front() == 'h') {
      entered.set_value();
      released.wait_for(std::chrono::seconds(30));
    }
    res.Body = std::to_string(req.Body.size());
  });
  listener.Start();
  const std::uint16_t port = listener.Port();
  auto held = std::async(std::launch::async, [port] {
    return RawHttpExchange(port, PostRequest("/", std::string(60000, 'h')), 30000);
  });
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);

  // Sent whole, the body is read only while it fits.
  EXPECT_EQ(RawHttpExchange(port, PostRequest("/", std::string(60000, 'x')), 20000).Status, 503);
  // Within what is left, a small one passes.
  EXPECT_EQ(RawHttpExchange(port, PostRequest("/", std::string(30000, 'x')), 20000).Body, "30000");
  EXPECT_EQ(overBudget.load(), 1);
  EXPECT_EQ(refusedBytes.load(), 60000u);
  const auto chunkedPost = [](const std::string& Chunk) {
    std::ostringstream hex;
    hex << std::hex << Chunk.size();
    return "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + hex.str() + "\r\n" +
           Chunk + "\r\n" + hex.str() + "\r\n" + Chunk + "\r\n0\r\n\r\n";
  };
  {
    // A chunked body is counted as it comes.
    TRawConnection chunked(port);
    ASSERT_TRUE(chunked.Connected);
    ASSERT_TRUE(chunked.Send(chunkedPost(std::string(30000, 'c'))));
    EXPECT_EQ(chunked.ReadToClose(20000).Status, 503);
    EXPECT_EQ(overBudget.load(), 2);
    EXPECT_GT(refusedBytes.load(), 40000u) << "what had come when it passed the budget";
  }

  release.set_value();
  ASSERT_EQ(held.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(held.get().Body, "60000");
  EXPECT_EQ(RawHttpExchange(port, PostRequest("/", std::string(60000, 'x')), 20000).Body, "60000");
  // Alone, a chunked body past the whole budget could never fit: no retry passes.
  TRawConnection chunked(port);
  ASSERT_TRUE(chunked.Connected);
  ASSERT_TRUE(chunked.Send(chunkedPost(std::string(60000, 'c'))));
  EXPECT_EQ(chunked.ReadToClose(20000).Status, 413);
  EXPECT_EQ(overBudget.load(), 2);
  EXPECT_EQ(tooLarge.load(), 1);
  EXPECT_GT(refusedBytes.load(), 100000u) << "what had come when it passed the budget";
  EXPECT_TRUE(listener.WaitForConnections(20000));
}

// Handlers that hold the requests whose body begins with 'h' until released,
// and answer the others with their body's size (503 for those over budget).
class THoldingHandler {
 public:
  THttpRequestHandler Handler() {
    return [this](const THttpRequest& req, THttpResponse& res) {
      if (req.OverBudget) {
        ++Refused;
        res.StatusCode = 503;
        return;
      }
      if (!req.Body.empty() && req.Body.front() == 'h') {
        ++Held;
        Released.wait_for(std::chrono::seconds(30));
      }
      res.Body = std::to_string(req.Body.size());
    };
  }
  bool WaitHeld(int N) {
    return WaitUntil([&] { return Held.load() >= N; }, std::chrono::seconds(20));
  }
  void Release() { Gate.set_value(); }

  std::atomic<int> Held{0}, Refused{0};

 private:
  std::promise<void> Gate;
  std::shared_future<void> Released = Gate.get_future().share();
};

TRawReply PostFromAddress(std::uint16_t Port, const std::string& From, const std::string& Body) {
  TRawConnection c(Port, "127.0.0.1", From);
  if (!c.Connected || !c.Send(PostRequest("/", Body), 20000)) return {};
  return c.ReadToClose(20000);
}

// Uploads that announce large bodies and send them at the allowed pace hold
// only what has come, so a normal client at another address is still served.
TEST(HttpListenerLimitsTest, SlowUploadsFromThreeAddressesDoNotShutOutANormalClient) {
  THoldingHandler h;
  THttpListenerOptions o = LoopbackOptions();
  o.InFlightBudgetBytes = 4u << 20;  // an eighth, 512 KiB, for each address
  THttpListener listener(o, h.Handler());
  listener.Start();
  const std::uint16_t port = listener.Port();
  std::vector<std::unique_ptr<TRawConnection>> slow;
  for (int i = 0; i < 24; ++i) {
    auto c =
        std::make_unique<TRawConnection>(port, "127.0.0.1", "127.0.0." + std::to_string(2 + i % 3));
    ASSERT_TRUE(c->Connected);
    // 24 x 256 KiB announced is half again the budget; 1,100 bytes of each come.
    ASSERT_TRUE(c->Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 262144\r\n\r\n" +
                        std::string(1100, 's')));
    slow.push_back(std::move(c));
  }
  ASSERT_TRUE(
      WaitUntil([&] { return listener.ActiveConnections() == 24; }, std::chrono::seconds(20)));
  for (int i = 0; i < 10; ++i) {
    TRawReply r = PostFromAddress(port, "127.0.0.5", std::string(100000, 'n'));
    EXPECT_EQ(r.Status, 200) << "request " << i;
    EXPECT_EQ(r.Body, "100000");
  }
  EXPECT_EQ(h.Refused.load(), 0);
  EXPECT_TRUE(
      WaitUntil([&] { return listener.ActiveConnections() == 24; }, std::chrono::seconds(20)))
      << "the uploads are still coming";
  slow.clear();
  EXPECT_TRUE(listener.WaitForConnections(20000));
}

// One address holds at most its share of the budget; a small request within
// its address's share passes even when other addresses hold the whole budget.
TEST(HttpListenerLimitsTest, EachAddressHoldsItsShareAndSmallRequestsPassTheTotal) {
  THoldingHandler h;
  THttpListenerOptions o = LoopbackOptions();
  o.InFlightBudgetBytes = 4u << 20;  // shares of 512 KiB
  THttpListener listener(o, h.Handler());
  listener.Start();
  const std::uint16_t port = listener.Port();
  const std::string large(417000, 'h');
  std::vector<std::future<TRawReply>> held;
  held.push_back(
      std::async(std::launch::async, [&] { return PostFromAddress(port, "127.0.0.2", large); }));
  ASSERT_TRUE(h.WaitHeld(1));
  // Past its own share, whatever room the total has.
  EXPECT_EQ(PostFromAddress(port, "127.0.0.2", std::string(200u << 10, 'x')).Status, 503);
  EXPECT_EQ(PostFromAddress(port, "127.0.0.3", std::string(200u << 10, 'x')).Body, "204800");
  EXPECT_EQ(PostFromAddress(port, "127.0.0.2", std::string(100u << 10, 'x')).Body, "102400");
  // Nine more addresses hold nearly all of the total (all but 24,304 bytes).
  for (int i = 3; i < 12; ++i)
    held.push_back(std::async(std::launch::async, [&, i] {
      return PostFromAddress(port, "127.0.0." + std::to_string(i), large);
    }));
  ASSERT_TRUE(h.WaitHeld(10));
  EXPECT_EQ(PostFromAddress(port, "127.0.0.20", std::string(200u << 10, 'x')).Status, 503);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(PostFromAddress(port, "127.0.0.20", std::string(60000, 'x')).Body, "60000");
  EXPECT_EQ(h.Refused.load(), 2);
  h.Release();
  for (auto& f : held) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(f.get().Body, std::to_string(large.size()));
  }
  EXPECT_TRUE(listener.WaitForConnections(20000));
}

// A request holds its working memory (WorkingMemoryFactor times its body) from
// the end of its body until its reply is sent or dropped; a reply its client
// does not take within the write time-out gives the share back.
TEST(HttpListenerLimitsTest, WorkingMemoryIsHeldUntilTheReplyIsSentOrDropped) {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  THttpListenerOptions o = LoopbackOptions();
  o.InFlightBudgetBytes = 16u << 20;
  o.InFlightShareBytes = 16u << 20;
  o.WorkingMemoryFactor = 4;
  o.WriteTimeoutMs = 1000;
  THttpListener listener(o, [&](const THttpRequest& req, THttpResponse& res) {
    if (req.OverBudget) {
      res.StatusCode = 503;
      return;
    }
    if (!req.Body.empty() && req.Body.front() == 'w') {
      entered.set_value();
      released.wait_for(std::chrono::seconds(30));
      res.Body.assign(48u << 20, 'r');  // more than the sockets between take
      return;
    }
    res.Body = std::to_string(req.Body.size());
  });
  listener.Start();
  const std::uint16_t port = listener.Port();
  // 3 MiB that holds 12 MiB while it runs; its client never reads the reply.
  TRawConnection stuck(port, "127.0.0.1", "127.0.0.2");
  ASSERT_TRUE(stuck.Connected);
  ASSERT_TRUE(stuck.Send(PostRequest("/", std::string(3u << 20, 'w')), 20000));
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const std::string probe(1536u << 10, 'p');  // holds 6 MiB
  EXPECT_EQ(PostFromAddress(port, "127.0.0.3", probe).Status, 503);
  release.set_value();
  // The reply waits for a reader that never comes, then is dropped.
  bool served = false;
  for (int i = 0; i < 100 && !served; ++i) {
    served = PostFromAddress(port, "127.0.0.3", probe).Body == std::to_string(probe.size());
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(served);
  EXPECT_TRUE(listener.WaitForConnections(20000));
}

// A body of many tiny values holds what its owner's estimate says, up to one
// address's share: with one such request running, a second from the same
// address does not fit, while another address is served; a body of the same
// size without them holds only its factor.
TEST(HttpListenerLimitsTest, AnEstimateAboveTheFactorIsHeldUpToAShare) {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  THttpListenerOptions o = LoopbackOptions();
  o.InFlightBudgetBytes = 64u << 20;
  o.InFlightShareBytes = 8u << 20;
  o.EstimateWorkingMemory = [](std::string_view Body) {
    return static_cast<std::uint64_t>(std::count(Body.begin(), Body.end(), ',')) * 1024;
  };
  std::atomic<bool> first{true};
  THttpListener listener(o, [&](const THttpRequest& req, THttpResponse& res) {
    if (req.OverBudget) {
      res.StatusCode = 503;
      return;
    }
    if (first.exchange(false)) {
      entered.set_value();
      released.wait_for(std::chrono::seconds(30));
    }
    res.Body = std::to_string(req.Body.size());
  });
  listener.Start();
  const std::uint16_t port = listener.Port();
  std::string tiny;  // 200 KB of "1,": 100,000 values, 100 MB by the estimate
  while (tiny.size() < 200000) tiny += "1,";
  auto running = std::async(std::launch::async,
                            [&] { return PostFromAddress(port, "127.0.0.2", tiny).Status; });
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(PostFromAddress(port, "127.0.0.2", tiny).Status, 503);
  EXPECT_EQ(PostFromAddress(port, "127.0.0.2", std::string(tiny.size(), 'x')).Status, 503);
  EXPECT_EQ(PostFromAddress(port, "127.0.0.3", tiny).Status, 200);
  release.set_value();
  ASSERT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(running.get(), 200);
  // The share comes back once the first reply is out, a moment after its client has it.
  bool served = false;
  for (int i = 0; i < 100 && !served; ++i) {
    served = PostFromAddress(port, "127.0.0.2", std::string(tiny.size(), 'x')).Status == 200;
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(served);
  EXPECT_TRUE(listener.WaitForConnections(20000));
}

// The budget's admission rules, one reservation at a time: the share, the
// total and the small requests' allowance; a request alone in flight up to
// the whole budget; an ordinary request from an address holding nothing
// always; and the end of a burst, which hands the heap's free memory back.
TEST(HttpListenerBudgetTest, AdmissionRulesAndTheEndOfABurst) {
  using http_detail::ERequestSize;
  constexpr std::uint64_t kMiB = 1u << 20;
  THttpListenerOptions o;
  o.InFlightBudgetBytes = 64 * kMiB;  // shares and allowance of 8 MiB
  http_detail::TInFlightBudget budget(o);
  // Alone, one request may pass its share, up to the whole budget.
  EXPECT_FALSE(budget.TryReserve("a", 65 * kMiB, 0, ERequestSize::Large));
  EXPECT_TRUE(budget.TryReserve("a", 40 * kMiB, 0, ERequestSize::Large));
  EXPECT_TRUE(budget.TryReserve("a", 24 * kMiB, 40 * kMiB, ERequestSize::Large));
  EXPECT_TRUE(budget.CouldFit(64 * kMiB));
  EXPECT_FALSE(budget.CouldFit(64 * kMiB + 1));
  // Not alone now: past the share of "a", and past the total for others.
  struct TCase {
    const char* Address;
    std::uint64_t Bytes;
    ERequestSize Size;
    bool Admitted;
  };
  const TCase cases[] = {
      {"a", 1000, ERequestSize::Ordinary, false},   // "a" holds something
      {"b", 5 * kMiB, ERequestSize::Large, false},  // the total is full
      {"b", 4 * kMiB, ERequestSize::Small, true},   // the allowance
      {"c", 4 * kMiB, ERequestSize::Small, true},
      {"d", 1000, ERequestSize::Small, false},     // the allowance is full
      {"d", 1000, ERequestSize::Ordinary, true},   // "d" holds nothing
      {"d", 1000, ERequestSize::Ordinary, false},  // now it does
  };
  for (const TCase& c : cases)
    EXPECT_EQ(budget.TryReserve(c.Address, c.Bytes, 0, c.Size), c.Admitted)
        << c.Address << " " << c.Bytes;
  // A reply exists already: it counts whatever the rules say.
  budget.Add("e", 30 * kMiB);
  // What is held falls, burst after burst; only the fall to an eighth of a
  // peak above kHttpHeapReleaseBytes ends a burst.
  EXPECT_FALSE(budget.GiveBack("e", 30 * kMiB));
  EXPECT_TRUE(budget.GiveBack("a", 64 * kMiB));  // 8 MiB of a 102 MiB peak
  EXPECT_FALSE(budget.GiveBack("b", 4 * kMiB));
  EXPECT_TRUE(budget.GiveBack("c", 4 * kMiB));  // 1000 bytes of an 8 MiB peak
  EXPECT_FALSE(budget.GiveBack("d", 1000));
  EXPECT_TRUE(budget.TryReserve("f", 3 * kMiB, 0, ERequestSize::Large));
  EXPECT_FALSE(budget.GiveBack("f", 3 * kMiB)) << "a peak under kHttpHeapReleaseBytes";
  EXPECT_TRUE(budget.TryReserve("f", 64 * kMiB, 0, ERequestSize::Large)) << "all given back";
}

// A budget that one address may fill, and requests that cost 8 times their body.
THttpListenerOptions OneShareOptions(std::uint64_t Budget) {
  THttpListenerOptions o = LoopbackOptions();
  o.InFlightBudgetBytes = Budget;
  o.InFlightShareBytes = Budget;
  o.WorkingMemoryFactor = 8;
  return o;
}

// A reply as it is built: its first kHttpReplyOnWorkingBytes ride on its
// request's working memory, the rest is held on top by the rules of the share
// and the total (alone: the whole budget), never by the ordinary request's
// exemption; a refusal holds nothing more, and what exists already is held
// whatever the rules say.
TEST(HttpListenerBudgetTest, AGrowingReplyIsAdmittedByTheRulesOfTheShareAndTheTotal) {
  using http_detail::ERequestSize;
  using http_detail::TPending;
  constexpr std::uint64_t kMiB = 1u << 20;
  constexpr std::uint64_t kFree = kHttpReplyOnWorkingBytes;
  THttpListenerOptions o;
  o.InFlightBudgetBytes = 64 * kMiB;  // shares of 8 MiB
  http_detail::TInFlightBudget budget(o);
  TPending alone(nullptr, "a");
  ASSERT_TRUE(alone.Reserve(budget, 1000, ERequestSize::Ordinary));
  // Alone in flight: up to the whole budget, past the share.
  EXPECT_TRUE(alone.HoldReply(budget, kFree));
  EXPECT_EQ(alone.Reserved, 1000u) << "the first bytes ride on the working memory";
  EXPECT_TRUE(alone.HoldReply(budget, 40 * kMiB + kFree));
  EXPECT_EQ(alone.Reserved, 1000 + 40 * kMiB);
  EXPECT_TRUE(alone.HoldReply(budget, 20 * kMiB)) << "what a reply holds only grows";
  EXPECT_EQ(alone.Reserved, 1000 + 40 * kMiB);
  EXPECT_FALSE(alone.HoldReply(budget, 64 * kMiB + kFree)) << "past the whole budget";
  EXPECT_EQ(alone.Reserved, 1000 + 40 * kMiB) << "a refusal holds nothing more";

  // Not alone now: an ordinary request from an address that held nothing was
  // admitted, but its reply grows within its share and the total only.
  TPending ordinary(nullptr, "b");
  ASSERT_TRUE(ordinary.Reserve(budget, 1000, ERequestSize::Ordinary));
  struct TStep {
    std::uint64_t Bytes;
    bool Admitted;
    std::uint64_t ReservedAfter;
  };
  const TStep steps[] = {
      {kFree, true, 1000},                          // on the working memory
      {4 * kMiB + kFree, true, 1000 + 4 * kMiB},    // within the share and the total
      {9 * kMiB + kFree, false, 1000 + 4 * kMiB},   // past the share
      {8 * kMiB, true, 1000 + 8 * kMiB - kFree},    // up to it
  };
  for (const TStep& step : steps) {
    EXPECT_EQ(ordinary.HoldReply(budget, step.Bytes), step.Admitted) << step.Bytes;
    EXPECT_EQ(ordinary.Reserved, step.ReservedAfter) << step.Bytes;
  }
  // The total: 48 MiB held, a third address's reply finds 16 MiB.
  TPending third(nullptr, "c");
  EXPECT_TRUE(third.HoldReply(budget, 7 * kMiB + kFree));
  EXPECT_TRUE(third.HoldReply(budget, 8 * kMiB + kFree));
  TPending fourth(nullptr, "d");
  EXPECT_TRUE(fourth.HoldReply(budget, 6 * kMiB + kFree));  // 62 MiB held
  TPending fifth(nullptr, "e");
  EXPECT_FALSE(fifth.HoldReply(budget, 3 * kMiB + kFree)) << "past the total";
  EXPECT_EQ(fifth.Reserved, 0u);
  // A reply that exists already is held whatever the rules say.
  EXPECT_TRUE(fifth.HoldReply(budget, 3 * kMiB + kFree, true));
  EXPECT_EQ(fifth.Reserved, 3 * kMiB);
  // Everything comes back; the fall of a peak above kHttpHeapReleaseBytes ends a burst.
  bool burstEnded = false;
  for (TPending* p : {&alone, &ordinary, &third, &fourth, &fifth}) {
    p->GiveBack(budget);
    EXPECT_EQ(p->Reserved, 0u);
    EXPECT_EQ(p->ReplyHeld, 0u);
    burstEnded = burstEnded || p->ReleaseHeapAfter;
  }
  EXPECT_TRUE(burstEnded);
  EXPECT_TRUE(budget.TryReserve("f", 64 * kMiB, 0, ERequestSize::Large)) << "all given back";
}

// The handler asks for room for the reply it builds: an ordinary request from
// an address that holds nothing is admitted while another address holds most
// of the budget, but its reply grows only into what is left; once the other
// request is answered there is room again, and none once the handler returned.
TEST(HttpListenerLimitsTest, AReplyAsItIsBuiltIsHeldInTheBudget) {
  constexpr std::uint64_t kMiB = 1u << 20;
  THttpListenerOptions o = OneShareOptions(32 * kMiB);
  THoldingHandler h;
  const THttpRequestHandler holding = h.Handler();
  std::promise<std::vector<bool>> answers;
  std::function<bool(std::uint64_t)> kept;
  std::promise<void> bigDone;
  std::shared_future<void> bigIsDone = bigDone.get_future().share();
  THttpListener listener(o, [&](const THttpRequest& req, THttpResponse& res) {
    if (req.Body != "grow") return holding(req, res);
    std::vector<bool> got;
    // 20 MiB are held by the other address: 4 MiB more fit, 13 MiB do not.
    for (const std::uint64_t bytes : {kHttpReplyOnWorkingBytes, 4 * kMiB, 13 * kMiB})
      got.push_back(req.ReplyRoom(bytes));
    // The held request ends: its room comes back.
    h.Release();
    bigIsDone.wait_for(std::chrono::seconds(30));
    got.push_back(req.ReplyRoom(13 * kMiB));
    kept = req.ReplyRoom;
    answers.set_value(got);
    res.Body = "grown";
  });
  listener.Start();
  const std::uint16_t port = listener.Port();
  // 2.5 MiB that holds 20 MiB while its handler waits.
  auto big = std::async(std::launch::async, [&] {
    const TRawReply r = PostFromAddress(port, "127.0.8.1", "h" + std::string(5 * kMiB / 2, 'x'));
    bigDone.set_value();
    return r.Status;
  });
  ASSERT_TRUE(h.WaitHeld(1));
  const TRawReply grown = PostFromAddress(port, "127.0.8.2", "grow");
  EXPECT_EQ(grown.Body, "grown");
  auto got = answers.get_future();
  ASSERT_EQ(got.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(got.get(), (std::vector<bool>{true, true, false, true}));
  ASSERT_EQ(big.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(big.get(), 200);
  EXPECT_TRUE(listener.WaitForConnections(20000));
  EXPECT_FALSE(kept(1)) << "no room once the handler has returned";
}

// A connection dropped while its body comes in (its client gone, or behind
// the pace) gives back what it holds, and when that ends a burst the heap's
// free memory goes back to the system, as after a reply.
TEST(HttpListenerLimitsTest, ADroppedUploadGivesBackItsBodyAndTheHeap) {
  constexpr std::uint64_t kMiB = 1u << 20;
  THttpListenerOptions o = OneShareOptions(64 * kMiB);
  // A probe of 64 KiB of "p" needs 60 MiB: it fits unless more than 4 MiB are held.
  o.EstimateWorkingMemory = [](std::string_view Body) -> std::uint64_t {
    return !Body.empty() && Body.front() == 'p' ? 60 * kMiB : 0;
  };
  std::atomic<int> releases{0};
  o.ReleaseHeap = [&] { ++releases; };
  std::atomic<int> served{0};
  THttpListener listener(o, [&](const THttpRequest& req, THttpResponse& res) {
    if (req.OverBudget) {
      res.StatusCode = 503;
      return;
    }
    if (!req.Body.empty() && req.Body.front() == 'u') ++served;
    res.Body = std::to_string(req.Body.size());
  });
  listener.Start();
  const std::uint16_t port = listener.Port();
  const std::string probe(64u << 10, 'p');
  int before = 0;
  {
    TRawConnection c(port, "127.0.0.1", "127.0.8.3");
    ASSERT_TRUE(c.Connected);
    // It announces 8 MiB and goes away after 6.
    const std::string request = PostRequest("/", std::string(8 * kMiB, 'u'));
    ASSERT_TRUE(c.Send(request.substr(0, request.size() - 2 * kMiB), 20000));
    ASSERT_TRUE(WaitUntil([&] { return PostFromAddress(port, "127.0.8.4", probe).Status == 503; },
                          std::chrono::seconds(20)))
        << "the upload holds what has come of it";
    // The probes have ended (a probe admitted earlier may have released the heap).
    ASSERT_TRUE(
        WaitUntil([&] { return listener.ActiveConnections() == 1; }, std::chrono::seconds(20)));
    before = releases.load();
  }
  ASSERT_TRUE(WaitUntil([&] { return listener.ActiveConnections() == 0; }, std::chrono::seconds(20)));
  EXPECT_TRUE(WaitUntil([&] { return releases.load() == before + 1; }, std::chrono::seconds(20)))
      << "the drop ended the burst";
  EXPECT_EQ(served.load(), 0);
  // Everything came back: the probe fits, and a request that needs the whole budget alone.
  EXPECT_EQ(PostFromAddress(port, "127.0.8.4", probe).Status, 200);
  const std::string whole(8 * kMiB, 'w');
  EXPECT_EQ(PostFromAddress(port, "127.0.8.4", whole).Body, std::to_string(whole.size()));
  EXPECT_TRUE(listener.WaitForConnections(20000));
}

// Replies count at their real size once built: replies that stalled readers
// hold fill the budget whatever the requests' estimates were, yet an address
// that holds nothing is still served an ordinary request.
TEST(HttpListenerLimitsTest, StalledReadersHoldTheirRepliesAndAFreshAddressIsStillServed) {
  THttpListenerOptions o = LoopbackOptions();
  o.InFlightBudgetBytes = 64u << 20;  // shares and overdraft of 8 MiB
  o.WriteTimeoutMs = 60000;
  std::atomic<int> built{0};
  THttpListener listener(o, [&](const THttpRequest& req, THttpResponse& res) {
    if (req.OverBudget) {
      res.StatusCode = 503;
      return;
    }
    if (!req.Body.empty() && req.Body.front() == 'b') {
      res.Body.assign(28u << 20, 'r');  // more than the sockets between take
      ++built;
      return;
    }
    res.Body = std::to_string(req.Body.size());
  });
  listener.Start();
  const std::uint16_t port = listener.Port();
  // Three small requests whose replies (84 MiB) are never read.
  std::vector<std::unique_ptr<TRawConnection>> stalled;
  for (int i = 1; i <= 3; ++i) {
    auto c = std::make_unique<TRawConnection>(port, "127.0.0.1", "127.0.3." + std::to_string(i));
    ASSERT_TRUE(c->Connected);
    ASSERT_TRUE(c->Send(PostRequest("/", std::string(1000, 'b'))));
    stalled.push_back(std::move(c));
  }
  ASSERT_TRUE(WaitUntil([&] { return built.load() == 3; }, std::chrono::seconds(20)));
  // Counted at their estimates (3,000 bytes) they would leave room for 200 KB;
  // counted once built, they leave none. (A reply counts once its handler returns.)
  bool refused = false;
  for (int i = 0; i < 100 && !refused; ++i) {
    refused = PostFromAddress(port, "127.0.4." + std::to_string(1 + i), std::string(200000, 'x'))
                  .Status == 503;
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(refused);
  for (int i = 1; i <= 5; ++i) {
    const TRawReply r = PostFromAddress(port, "127.0.5." + std::to_string(i), "ordinary");
    EXPECT_EQ(r.Status, 200) << i;
    EXPECT_EQ(r.Body, "8") << i;
  }
  // An address holding a stalled reply is past its share.
  EXPECT_EQ(PostFromAddress(port, "127.0.3.1", "ordinary").Status, 503);
  stalled.clear();
  EXPECT_TRUE(listener.WaitForConnections(30000));
}

// Small requests with large estimates from many addresses fill the budget and
// the small requests' allowance; an address that holds nothing still gets an
// ordinary request through, but not one that needs as much as theirs.
TEST(HttpListenerLimitsTest, SmallRequestsThatFillTheAllowanceDoNotShutOutAnAddressHoldingNothing) {
  THoldingHandler h;
  THttpListenerOptions o = LoopbackOptions();
  // Shares of 1 MiB; the budget and the allowance hold nine of them, with
  // 45,000 bytes to spare (room for the bodies still coming in, not for a
  // 60,000-byte request).
  o.InFlightBudgetBytes = (8u << 20) + 40000;
  o.InFlightShareBytes = 1u << 20;
  o.EstimateWorkingMemory = [](std::string_view Body) {
    return static_cast<std::uint64_t>(std::count(Body.begin(), Body.end(), ',')) * 1024;
  };
  THttpListener listener(o, h.Handler());
  listener.Start();
  const std::uint16_t port = listener.Port();
  const std::string parked = "h" + std::string(2000, ',');  // 2 KB, a share by the estimate
  std::vector<std::future<TRawReply>> held;
  for (int i = 1; i <= 12; ++i)
    held.push_back(std::async(std::launch::async, [&, i] {
      return PostFromAddress(port, "127.0.6." + std::to_string(i), parked);
    }));
  // Nine fit (the budget and the allowance), three are refused.
  ASSERT_TRUE(h.WaitHeld(9));
  ASSERT_TRUE(WaitUntil([&] { return h.Refused.load() == 3; }, std::chrono::seconds(20)));
  struct TProbe {
    const char* From;
    std::string Body;
    int Status;
  };
  const TProbe probes[] = {
      {"127.0.7.1", "ordinary", 200},
      {"127.0.7.2", std::string(60000, 'n'), 200},
      {"127.0.7.3", "x" + std::string(2000, ','), 503},  // small, but not ordinary
      {"127.0.7.4", std::string(100000, 'n'), 503},      // not small
      {"127.0.7.1", "ordinary", 200},                    // its first one is answered
  };
  for (const TProbe& p : probes)
    EXPECT_EQ(PostFromAddress(port, p.From, p.Body).Status, p.Status) << p.From;
  h.Release();
  int ok = 0;
  for (auto& f : held) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    ok += f.get().Status == 200;
  }
  EXPECT_EQ(ok, 9);
  EXPECT_TRUE(listener.WaitForConnections(20000));
}

// While the handler runs, ClientGone says whether the client has closed its
// end: false while it waits for the reply, true once it has gone.
TEST(HttpListenerLimitsTest, TheHandlerSeesAClientThatHasGone) {
  std::promise<bool> whileThere, afterGone;
  std::promise<void> closed;
  std::shared_future<void> hasClosed = closed.get_future().share();
  THttpListener listener(LoopbackOptions(), [&](const THttpRequest& req, THttpResponse& res) {
    whileThere.set_value(req.ClientGone && req.ClientGone());
    if (hasClosed.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return;
    bool gone = false;
    for (int i = 0; i < 400 && !gone; ++i) {
      gone = req.ClientGone();
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    afterGone.set_value(gone);
    res.Body = "late";
  });
  listener.Start();
  auto c = std::make_unique<TRawConnection>(listener.Port());
  ASSERT_TRUE(c->Connected);
  ASSERT_TRUE(c->Send(PostRequest("/", "x")));
  auto there = whileThere.get_future();
  ASSERT_EQ(there.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(there.get());
  c.reset();
  closed.set_value();
  auto gone = afterGone.get_future();
  ASSERT_EQ(gone.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(gone.get());
  EXPECT_TRUE(listener.WaitForConnections(20000));
}

TEST(HttpListenerLimitsTest, WholeRequestMustArriveWithinItsDeadline) {
  std::atomic<int> calls{0};
  THttpListenerOptions o = LoopbackOptions();
  o.RequestTimeoutMs = 1000;  // each read alone stays well within its 10 s
  THttpListener listener(o, CountingHandler(calls));
  listener.Start();
  TRawConnection c(listener.Port());
  ASSERT_TRUE(c.Connected);
  ASSERT_TRUE(
      c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: "
             "1000\r\n\r\n"));
  // A byte every 50 ms would take 50 s; the server closes long before.
  bool closed = false;
  for (int i = 0; i < 1000 && !closed; ++i) {
    closed = !c.Send("x", 2000);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!closed && listener.ActiveConnections() == 0) closed = true;
  }
  EXPECT_TRUE(closed);
  EXPECT_TRUE(listener.WaitForConnections(20000));
  EXPECT_EQ(calls.load(), 0);
}

TEST(HttpListenerLimitsTest, StopClosesAClientDrippingItsBody) {
  std::atomic<int> calls{0};
  THttpListener listener(LoopbackOptions(), CountingHandler(calls));
  listener.Start();
  TRawConnection c(listener.Port());
  ASSERT_TRUE(c.Connected);
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n"));
  std::atomic<bool> dripping{true};
  auto drip = std::async(std::launch::async, [&] {
    // Keeps every read of the server well inside its per-read time-out.
    for (int i = 0; i < 1200 && dripping; ++i) {
      if (!c.Send("y", 2000)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return listener.ActiveConnections() == 1; }, kListenerWaitLimit, kListenerPollEvery));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  listener.Stop();
  const bool ended = listener.WaitForConnections(30000);
  dripping = false;
  ASSERT_EQ(drip.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(ended) << "a dripping client held the stop";
  EXPECT_EQ(calls.load(), 0);
}

TEST(HttpListenerLimitsTest, ManyIdleConnectionsThenANormalRequestAndAllIsGivenBack) {
  constexpr std::size_t kIdle = 2000;
  platform::RaiseOpenFileLimit();  // both ends of every connection live in this process
  std::atomic<int> calls{0};
  THttpListenerOptions o = LoopbackOptions();
  o.HeaderTimeoutMs = 3000;  // idle clients are cut sooner than by default
  o.IdleThreadMs = 300;
  auto listener = std::make_unique<THttpListener>(o, CountingHandler(calls));
  listener->Start();
  // Threads and descriptors with the listener up and nothing connected.
  const std::int64_t threadsBefore = platform::CountThreads();
  const std::int64_t descriptorsBefore = platform::CountOpenDescriptors();

  TIdleClients idle(listener->Port(), kIdle, 16);
  ASSERT_EQ(idle.Error, "");
  ASSERT_EQ(idle.Size(), kIdle);
  // While they are served and cut, never more than the cap at once (without it
  // every one of them had a thread of its own).
  std::size_t peak = 0;
  for (int i = 0; i < 100; ++i) {
    peak = std::max(peak, listener->ActiveConnections());
    EXPECT_LE(listener->ConnectionThreads(), kHttpMaxConnections);
    if (threadsBefore >= 0) {
      EXPECT_LE(platform::CountThreads(), threadsBefore + std::int64_t(kHttpMaxConnections) + 8);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GT(peak, 0u);
  EXPECT_LE(peak, kHttpMaxConnections);

  // A normal client is answered once the idle ones ahead of it have been cut.
  auto reply = std::async(std::launch::async, [&] {
    return RawHttpExchange(listener->Port(), PostRequest("/", "normal"), 120000);
  });
  ASSERT_EQ(reply.wait_for(std::chrono::seconds(150)), std::future_status::ready);
  EXPECT_EQ(reply.get().Body, "echo:normal");
  EXPECT_LE(listener->ConnectionThreads(), kHttpMaxConnections);

  idle.CloseAll();
  ASSERT_TRUE(listener->WaitForConnections(120000));
  // The idle threads end after their idle time, and with them what they held.
  EXPECT_TRUE(WaitUntil([&] { return listener->ConnectionThreads() == 0; },
                        std::chrono::milliseconds(60000), kListenerPollEvery))
      << listener->ConnectionThreads() << " connection threads left";
  if (threadsBefore >= 0) {
    EXPECT_TRUE(WaitUntil([&] { return platform::CountThreads() <= threadsBefore + 2; },
                          std::chrono::milliseconds(60000), kListenerPollEvery))
        << platform::CountThreads() << " threads, " << threadsBefore << " before";
  }
  if (descriptorsBefore >= 0) {
    EXPECT_TRUE(WaitUntil([&] { return platform::CountOpenDescriptors() <= descriptorsBefore + 4; },
                          std::chrono::milliseconds(60000), kListenerPollEvery))
        << platform::CountOpenDescriptors() << " descriptors, " << descriptorsBefore << " before";
  }
  // Still serving.
  EXPECT_EQ(RawHttpExchange(listener->Port(), PostRequest("/", "after"), 20000).Body, "echo:after");
}

// Handing a connection to an idle pooled thread races that thread's idle time
// running out, and a stop races both: clients come in bursts with gaps around
// the idle time, and the stop comes with the threads idle or while a burst is
// being handed over. Every client served gets its whole reply, no thread is
// left behind, and the stop waits for nothing.
enum class EStopAt { AfterLastBurst, DuringLastBurst };

struct THandOverCase {
  const char* Name;
  std::uint32_t IdleThreadMs;
  int GapMs;  // between bursts
  int Bursts;
  int Clients;  // at once in each burst
  EStopAt StopAt;
};

class HttpListenerHandOverTest : public ::testing::TestWithParam<THandOverCase> {};

TEST_P(HttpListenerHandOverTest, EveryClientIsServedOrTurnedAwayCleanly) {
  const THandOverCase& c = GetParam();
  std::atomic<int> calls{0};
  THttpListenerOptions o = LoopbackOptions();
  o.IdleThreadMs = c.IdleThreadMs;
  THttpListener listener(o, CountingHandler(calls));
  listener.Start();
  const std::uint16_t port = listener.Port();
  auto burst = [&] {
    std::vector<std::future<TRawReply>> replies;
    for (int i = 0; i < c.Clients; ++i)
      replies.push_back(std::async(std::launch::async, [port, i] {
        return RawHttpExchange(port, PostRequest("/", std::to_string(i)), 20000);
      }));
    return replies;
  };
  int served = 0;
  for (int b = 0; b + 1 < c.Bursts; ++b) {
    auto replies = burst();
    for (int i = 0; i < c.Clients; ++i) {
      ASSERT_TRUE(IsReady(replies[i], kListenerWaitLimit)) << "burst " << b;
      EXPECT_EQ(replies[i].get().Body, "echo:" + std::to_string(i)) << "burst " << b;
      ++served;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(c.GapMs));
  }
  std::vector<std::future<TRawReply>> last;
  if (c.StopAt == EStopAt::DuringLastBurst) {
    last = burst();
    listener.Stop();
  } else {
    last = burst();
    for (auto& f : last) ASSERT_TRUE(IsReady(f, kListenerWaitLimit));
    std::this_thread::sleep_for(std::chrono::milliseconds(c.GapMs));
    listener.Stop();
  }
  for (int i = 0; i < c.Clients; ++i) {
    ASSERT_TRUE(IsReady(last[i], kListenerWaitLimit));
    const TRawReply r = last[i].get();
    // Turned away by the stop: refused or closed without a byte; never half a reply.
    if (r.Status != 0) {
      EXPECT_EQ(r.Body, "echo:" + std::to_string(i));
      ++served;
    } else {
      EXPECT_EQ(r.Text, "");
    }
  }
  EXPECT_TRUE(listener.WaitForConnections(20000));
  EXPECT_TRUE(WaitUntil([&] { return listener.ConnectionThreads() == 0; }, kListenerWaitLimit, kListenerPollEvery))
      << listener.ConnectionThreads() << " threads left";
  EXPECT_EQ(calls.load(), served);
}

INSTANTIATE_TEST_SUITE_P(
    Races, HttpListenerHandOverTest,
    ::testing::Values(
        THandOverCase{"NoIdleTimeEveryThreadEndsAtOnce", 0, 0, 20, 2, EStopAt::AfterLastBurst},
        THandOverCase{"GapsAroundTheIdleTime", 3, 3, 40, 2, EStopAt::AfterLastBurst},
        THandOverCase{"GapsJustPastTheIdleTime", 2, 4, 30, 3, EStopAt::AfterLastBurst},
        THandOverCase{"StopWithTheThreadsIdle", 60000, 5, 5, 4, EStopAt::AfterLastBurst},
        THandOverCase{"StopWhileHandingOver", 60000, 1, 5, 8, EStopAt::DuringLastBurst},
        THandOverCase{"StopWhileThreadsTimeOut", 2, 2, 10, 8, EStopAt::DuringLastBurst}),
    [](const ::testing::TestParamInfo<THandOverCase>& I) { return std::string(I.param.Name); });

// A request may come a moment after its connection, or long after: the
// connection's thread waits a short while for it itself, and past that the
// I/O thread waits. Either way it is served alike.
struct TLateRequestCase {
  const char* Name;
  int FirstPartAfterMs;   // before any byte
  int SecondPartAfterMs;  // -1: the request goes in one piece
};

class HttpListenerLateRequestTest : public ::testing::TestWithParam<TLateRequestCase> {};

TEST_P(HttpListenerLateRequestTest, IsServedAlike) {
  const TLateRequestCase& c = GetParam();
  TRecorder rec;
  THttpListener listener(LoopbackOptions(), rec.Handler());
  listener.Start();
  const std::string request = PostRequest("/v1/rpc", "{\"late\":true}");
  const std::size_t cut = c.SecondPartAfterMs < 0 ? request.size() : 20;  // inside the header
  TRawConnection conn(listener.Port());
  ASSERT_TRUE(conn.Connected);
  std::this_thread::sleep_for(std::chrono::milliseconds(c.FirstPartAfterMs));
  ASSERT_TRUE(conn.Send(request.substr(0, cut)));
  if (cut < request.size()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(c.SecondPartAfterMs));
    ASSERT_TRUE(conn.Send(request.substr(cut)));
  }
  TRawReply r = conn.ReadToClose(20000);
  ASSERT_TRUE(r.Closed);
  EXPECT_EQ(r.StatusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(r.Header("connection"), "close");
  EXPECT_EQ(r.Body, "echo:{\"late\":true}");
  auto reqs = rec.Snapshot();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Url, "/v1/rpc");
  EXPECT_TRUE(listener.WaitForConnections(20000));
}

INSTANTIATE_TEST_SUITE_P(Timings, HttpListenerLateRequestTest,
                         ::testing::Values(TLateRequestCase{"AtOnce", 0, -1},
                                           TLateRequestCase{"AMomentLater", 1, -1},
                                           TLateRequestCase{"PastTheShortWait", 100, -1},
                                           TLateRequestCase{"HeaderSplitInsideTheShortWait", 0, 1},
                                           TLateRequestCase{"HeaderSplitPastTheShortWait", 0, 100},
                                           TLateRequestCase{"LateAndSplit", 100, 100}),
                         [](const ::testing::TestParamInfo<TLateRequestCase>& I) {
                           return std::string(I.param.Name);
                         });

TEST(HttpListenerLimitsTest, ClientThatNeverSendsIsEndedByTheHeaderDeadline) {
  std::atomic<int> calls{0};
  THttpListenerOptions o = LoopbackOptions();
  o.HeaderTimeoutMs = 300;
  THttpListener listener(o, CountingHandler(calls));
  listener.Start();
  TRawConnection silent(listener.Port());
  ASSERT_TRUE(silent.Connected);
  TRawReply r = silent.ReadToClose(20000);
  EXPECT_TRUE(r.Closed);
  EXPECT_EQ(r.Text, "");
  EXPECT_TRUE(listener.WaitForConnections(20000));
  // The listener still serves the next client.
  EXPECT_EQ(RawHttpExchange(listener.Port(), PostRequest("/", "x")).Body, "echo:x");
  EXPECT_EQ(calls.load(), 1);
}

// A stop right after a connection came, while its thread may still be in its
// short wait for the first bytes, or already handed the wait on: either way it
// ends without waiting for the header deadline.
TEST(HttpListenerLimitsTest, StopJustAfterAConnectionEndsItAtOnce) {
  for (int round = 0; round < 10; ++round) {
    std::atomic<int> calls{0};
    THttpListenerOptions o = LoopbackOptions();
    o.HeaderTimeoutMs = 600000;
    o.RequestTimeoutMs = 600000;
    THttpListener listener(o, CountingHandler(calls));
    listener.Start();
    TRawConnection silent(listener.Port());
    ASSERT_TRUE(silent.Connected);
    ASSERT_TRUE(WaitUntil([&] { return listener.ActiveConnections() == 1; }, kListenerWaitLimit,
                          std::chrono::milliseconds(1)));
    listener.Stop();
    EXPECT_TRUE(listener.WaitForConnections(20000)) << "round " << round;
    EXPECT_TRUE(silent.ReadToClose(20000).Closed) << "round " << round;
    EXPECT_EQ(calls.load(), 0);
  }
}

// Out of descriptors, an accept fails; the listener tries again shortly and
// serves the client once descriptors are back. Only where the system limits
// descriptors (not on Windows).
TEST(HttpListenerLimitsTest, AcceptOutOfDescriptorsIsRetried) {
  const std::uint64_t limit = platform::RaiseOpenFileLimit();
  if (limit == 0 || limit > 200000) GTEST_SKIP() << "no descriptor limit to reach here";
  TRecorder rec;
  THttpListener listener(LoopbackOptions(), rec.Handler());
  listener.Start();
  TRawConnection client{TRawConnection::TConnectLater{}};
  // Every descriptor left is taken by sockets of no use.
  boost::asio::io_context io;
  std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> fillers;
  for (std::uint64_t i = 0; i < limit; ++i) {
    auto s = std::make_unique<boost::asio::ip::tcp::socket>(io);
    boost::system::error_code ec;
    s->open(boost::asio::ip::tcp::v4(), ec);
    if (ec) break;
    fillers.push_back(std::move(s));
  }
  // The connection completes in the system's backlog; its accept fails.
  const bool connected = client.Connect(listener.Port());
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  fillers.clear();
  ASSERT_TRUE(connected);
  ASSERT_TRUE(client.Send(PostRequest("/", "again")));
  TRawReply r = client.ReadToClose(20000);
  EXPECT_EQ(r.StatusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(r.Body, "echo:again");
}

// The reply's bytes are what Beast's serializer writes for the message built
// from the handler's response, as the listener did before it wrote the header
// itself; chunked replies still go through the serializer.
std::string BeastWireText(THttpResponse Res, bool HeadOnly) {
  namespace http = boost::beast::http;
  http::response<http::string_body> msg;
  msg.version(11);
  msg.result(static_cast<unsigned>(Res.StatusCode));
  msg.reason(HttpReasonPhrase(Res.StatusCode));
  if (!Res.ContentType.empty()) msg.set(http::field::content_type, Res.ContentType);
  for (const auto& h : Res.Headers) msg.insert(h.Name, h.Value);
  if (Res.Header("Connection").empty()) msg.set(http::field::connection, "close");
  msg.body() = std::move(Res.Body);
  msg.prepare_payload();
  std::ostringstream out;
  if (HeadOnly)
    out << msg.base();
  else
    out << msg;
  return out.str();
}

struct TWireCase {
  const char* Name;
  THttpResponse Response;
  bool Head = false;
  bool LargeBody = false;  // the body is LargeWireBody()
};

std::vector<TWireCase> WireCases() {
  std::vector<TWireCase> cases;
  auto add = [&](const char* Name, int Status, std::string ContentType,
                 std::vector<THttpHeader> Headers, std::string Body, bool Head = false) {
    THttpResponse r;
    r.StatusCode = Status;
    r.ContentType = std::move(ContentType);
    r.Headers = std::move(Headers);
    r.Body = std::move(Body);
    cases.push_back({Name, std::move(r), Head});
  };
  add("JsonReply", 200, "application/json; charset=utf-8",
      {{"Content-Encoding", "identity"}, {"X-Kkt-Session-Id", "abc"}, {"Connection", "close"}},
      "{\"result\":1}");
  add("NoHeadersNoBody", 200, "", {}, "");
  add("Bare400", 400, "", {}, "");
  add("UnknownStatus", 299, "", {}, "x");
  add("StatusWithoutStandardPhrase", 599, "text/plain", {}, "late");
  add("NoContent", 204, "", {{"X-A", "1"}}, "");
  add("NotModified", 304, "", {}, "");
  add("NamesAsGivenDuplicatesAndEmptyValues", 200, "",
      {{"x-lower", "v"}, {"X-Dup", "1"}, {"x-dup", "2"}, {"X-Empty", ""}, {"Allow", "POST"}}, "b");
  add("EmptyConnectionIsReplaced", 200, "", {{"Connection", ""}, {"X-After", "y"}}, "c");
  add("OwnConnectionKept", 200, "", {{"connection", "keep-alive"}}, "d");
  add("HandlersContentLengthIsReplaced", 200, "", {{"Content-Length", "999"}}, "four");
  add("ChunkedGoesThroughTheSerializer", 200, "", {{"Transfer-Encoding", "chunked"}}, "chunky");
  add("Head", 200, "application/json", {{"X-H", "1"}}, "{\"not\":\"sent\"}", true);
  add("ValueWithSpacesAndUtf8", 200, "text/plain; charset=utf-8",
      {{"X-Text", "  a b\tc \xd0\xbf "}}, "\xd0\xbf\xd1\x80\xd0\xb8");
  // The header written straight from the handler's response, and the cases at
  // its edges that go through Beast's message instead.
  add("HandlersLowerCaseContentTypeBesidesOurs", 200, "application/json",
      {{"X-A", "1"}, {"content-type", "text/plain"}}, "e");
  add("TransferEncodingNotChunked", 200, "", {{"Transfer-Encoding", "gzip"}}, "f");
  add("ValuesTrimmedOnBothSides", 200, " text/plain\t",
      {{"X-Tabs", "\t\tv\t "}, {"X-Blank", "   "}, {"X-Inner", "a \t b"}}, "g");
  add("NamesDifferingOnlyInCaseAreDuplicates", 200, "",
      {{"X-Case", "1"}, {"X-Other", "2"}, {"x-CASE", "3"}}, "h");
  add("ResetContent", 205, "", {}, "");
  add("HighestStatus", 999, "", {}, "i");
  add("EmptyNameAndLongestValue", 200, "", {{"", "j"}, {"X-Long", std::string(65533, 'v')}}, "k");
  add("SwitchingProtocolsHasNoLength", 101, "", {{"Upgrade", "x"}}, "");
  // Larger than a socket takes at once: the rest goes out from the I/O thread. Its
  // body is made when the case runs (GoogleTest copies every case at each start).
  add("LargeBody", 200, "application/octet-stream", {}, "");
  cases.back().LargeBody = true;
  return cases;
}

std::string LargeWireBody() {
  std::string big(8 * 1024 * 1024, 'z');
  for (std::size_t i = 0; i < big.size(); i += 4096)
    big[i] = static_cast<char>('a' + i / 4096 % 26);
  return big;
}

class HttpListenerWireTest : public ::testing::TestWithParam<TWireCase> {};

TEST_P(HttpListenerWireTest, ReplyBytesAreTheSerializers) {
  THttpResponse response = GetParam().Response;
  if (GetParam().LargeBody) response.Body = LargeWireBody();
  const TWireCase c{GetParam().Name, std::move(response), GetParam().Head};
  THttpListener listener(LoopbackOptions(),
                         [&](const THttpRequest&, THttpResponse& res) { res = c.Response; });
  listener.Start();
  TRawConnection conn(listener.Port());
  ASSERT_TRUE(conn.Connected);
  ASSERT_TRUE(conn.Send(PostRequest("/", "q", "", c.Head ? "HEAD" : "POST")));
  TRawReply r = conn.ReadToClose(60000);
  ASSERT_TRUE(r.Closed);
  const std::string expected = BeastWireText(c.Response, c.Head);
  ASSERT_EQ(r.Text.size(), expected.size());
  EXPECT_TRUE(r.Text == expected) << r.Text.substr(0, 400) << "\n---\n" << expected.substr(0, 400);
}

INSTANTIATE_TEST_SUITE_P(Replies, HttpListenerWireTest, ::testing::ValuesIn(WireCases()),
                         [](const ::testing::TestParamInfo<TWireCase>& I) {
                           return std::string(I.param.Name);
                         });

}  // namespace
}  // namespace vessor
