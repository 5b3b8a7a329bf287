// The listener under many and slow clients: its caps on connections, its
// deadline per request, its stop, and what it gives back afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "server/frontend/http_listener.h"
#include "server/frontend/http_test_client.h"
#include "server/platform/process_resources.h"

namespace vessor {
namespace {

using testing::PostRequest;
using testing::RawHttpExchange;
using testing::TRawConnection;
using testing::TRawReply;

THttpRequestHandler CountingHandler(std::atomic<int>& Calls) {
  return [&Calls](const THttpRequest& req, THttpResponse& res) {
    ++Calls;
    res.Body = "echo:" + req.Body;
  };
}

THttpListenerOptions LoopbackOptions() {
  THttpListenerOptions o;
  o.BindAddress = "127.0.0.1";
  return o;
}

// Polls Condition every 20 ms for at most TimeoutMs.
template <class Fn>
bool Eventually(Fn Condition, std::uint32_t TimeoutMs = 20000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
  while (!Condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Connections that connect and send nothing, on one io_context, each from a
// loopback address of its own group so that no address passes its share.
class TIdleClients {
 public:
  // Count connections to Port, spread over Addresses source addresses 127.0.0.2...
  TIdleClients(std::uint16_t Port, std::size_t Count, std::size_t Addresses) {
    namespace ip = boost::asio::ip;
    for (std::size_t i = 0; i < Count; ++i) {
      auto s = std::make_unique<ip::tcp::socket>(Io);
      boost::system::error_code ec;
      s->open(ip::tcp::v4(), ec);
      const std::string from = "127.0.0." + std::to_string(2 + i % Addresses);
      if (!ec) s->bind({ip::make_address(from), 0}, ec);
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
  ASSERT_TRUE(Eventually([&] { return listener.ActiveConnections() == 2; }));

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
  ASSERT_TRUE(Eventually([&] { return listener.ActiveConnections() == 1; }));
  EXPECT_EQ(RawHttpExchange(listener.Port(), PostRequest("/", "z"), 20000).Body, "echo:z");
  EXPECT_EQ(calls.load(), 3);
}

TEST(HttpListenerLimitsTest, PastTheTotalTheBacklogHoldsClientsUntilOneEnds) {
  std::atomic<int> calls{0};
  THttpListenerOptions o = LoopbackOptions();
  o.MaxConnections = 3;
  THttpListener listener(o, CountingHandler(calls));
  listener.Start();
  std::vector<std::unique_ptr<TRawConnection>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<TRawConnection>(listener.Port()));
    ASSERT_TRUE(held.back()->Connected);
  }
  ASSERT_TRUE(Eventually([&] { return listener.ActiveConnections() == 3; }));

  // The fourth gets through the system's handshake and waits in the backlog.
  TRawConnection waiting(listener.Port(), "127.0.0.1", "127.0.0.2");
  ASSERT_TRUE(waiting.Connected);
  ASSERT_TRUE(waiting.Send(PostRequest("/", "w")));
  EXPECT_FALSE(waiting.ReadUntil("\r\n\r\n", 300));
  EXPECT_EQ(listener.ActiveConnections(), 3u);
  EXPECT_EQ(calls.load(), 0);

  held[0]->Send(PostRequest("/", "h"));
  EXPECT_EQ(held[0]->ReadToClose(20000).Body, "echo:h");
  TRawReply r = waiting.ReadToClose(20000);
  EXPECT_EQ(r.Body, "echo:w");
  EXPECT_LE(listener.ActiveConnections(), 3u);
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
  ASSERT_TRUE(Eventually([&] { return listener.ActiveConnections() == 1; }));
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
  EXPECT_TRUE(Eventually([&] { return listener->ConnectionThreads() == 0; }, 60000))
      << listener->ConnectionThreads() << " connection threads left";
  if (threadsBefore >= 0) {
    EXPECT_TRUE(Eventually([&] { return platform::CountThreads() <= threadsBefore + 2; }, 60000))
        << platform::CountThreads() << " threads, " << threadsBefore << " before";
  }
  if (descriptorsBefore >= 0) {
    EXPECT_TRUE(Eventually(
        [&] { return platform::CountOpenDescriptors() <= descriptorsBefore + 4; }, 60000))
        << platform::CountOpenDescriptors() << " descriptors, " << descriptorsBefore << " before";
  }
  // Still serving.
  EXPECT_EQ(RawHttpExchange(listener->Port(), PostRequest("/", "after"), 20000).Body, "echo:after");
}

}  // namespace
}  // namespace vessor
