/*
 * Checks the direct socket operations on real loopback connections, with Asio playing the client.
 * Each test builds a TPair, calls Accept to get the server's end, then works that end through the
 * functions under test. The I/O context is never run, since the Asio calls used here are
 * synchronous.
 */
#include "server/platform/socket_io.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <thread>

#include "server/testing/wait.h"

namespace vessor::platform {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Puts the raw code into Asio's system category, where it can be compared with Asio's own errors.
// On Linux the two names stand for the same number.
bool WouldBlock(int Error) {
  const error_code ec(Error, asio::error::get_system_category());
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// A non-blocking listener on 127.0.0.1 and a client connected to it, the
// server's end taken with AcceptSocket.
struct TPair {
  // Port 0 lets the system pick a free port, which Accept reads back from the acceptor, so tests
  // running side by side do not collide. Without the non-blocking mode, accepting with no client
  // waiting would hang on Linux.
  TPair() {
    Acceptor.open(tcp::v4());
    Acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
    Acceptor.listen();
    Acceptor.non_blocking(true);
  }
  // Asio does not know the accepted handle, so it is closed here; the acceptor and the client
  // close themselves.
  ~TPair() {
    if (Server != kInvalidSocket) CloseSocket(Server);
  }
  std::uintptr_t Listener() { return static_cast<std::uintptr_t>(Acceptor.native_handle()); }
  // Accepts the connection that the client made, bounded in time.
  bool Accept() {
    // The system completes the handshake for a listening socket, so this blocking connect returns
    // before anything has accepted.
    Client.connect(Acceptor.local_endpoint());
    return WaitUntil([&] {
      std::size_t bytes = Peer.capacity();
      int err = 0;
      Server = AcceptSocket(Listener(), Peer.data(), bytes, err);
      if (Server == kInvalidSocket) return false;
      // The system wrote straight into the endpoint's storage; resize tells the endpoint how many
      // bytes are valid.
      Peer.resize(bytes);
      return true;
    });
  }

  // Declared first and so destroyed last, after the acceptor and the socket that refer to it.
  asio::io_context Io;
  tcp::acceptor Acceptor{Io};
  tcp::socket Client{Io};
  tcp::endpoint Peer;
  std::uintptr_t Server = kInvalidSocket;
};

TEST(SocketIoTest, AcceptGivesTheClientsAddressAndWouldBlockWhenNoneWaits) {
  TPair p;
  std::size_t bytes = p.Peer.capacity();
  int err = 0;
  EXPECT_EQ(AcceptSocket(p.Listener(), p.Peer.data(), bytes, err), kInvalidSocket);
  EXPECT_TRUE(WouldBlock(err)) << err;

  ASSERT_TRUE(p.Accept());
  EXPECT_EQ(p.Peer, p.Client.local_endpoint());
  // The accepted socket does not block: nothing has been sent yet.
  char buf[16];
  err = 0;
  EXPECT_EQ(ReceiveSome(p.Server, buf, sizeof buf, err), -1);
  EXPECT_TRUE(WouldBlock(err)) << err;
}

TEST(SocketIoTest, WaitSeesBytesEndOfStreamOrTimesOut) {
  TPair p;
  ASSERT_TRUE(p.Accept());
  EXPECT_EQ(WaitSocketReadable(p.Server, 0), ESocketWait::TimedOut);
  EXPECT_EQ(WaitSocketReadable(p.Server, 20), ESocketWait::TimedOut);

  // Bytes that come while the wait runs end it.
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    asio::write(p.Client, asio::buffer(std::string("abc")));
  });
  // The limit of 20 s is far above the writer's 50 ms, so a slow machine does not turn the result
  // into a timeout.
  EXPECT_EQ(WaitSocketReadable(p.Server, 20000), ESocketWait::Readable);
  late.join();
  char buf[16];
  int err = 0;
  EXPECT_EQ(ReceiveSome(p.Server, buf, sizeof buf, err), 3);
  EXPECT_EQ(std::string(buf, 3), "abc");

  // Ends only the client's sending side: the end of the stream must count as readable, and the
  // receive then gives 0.
  p.Client.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(WaitSocketReadable(p.Server, 20000), ESocketWait::Readable);
  EXPECT_EQ(ReceiveSome(p.Server, buf, sizeof buf, err), 0);
}

TEST(SocketIoTest, SendTakesBuffersInOrderAndShutdownEndsTheStream) {
  TPair p;
  ASSERT_TRUE(p.Accept());
  // The default-constructed b is a zero-length buffer between two filled ones; it must disturb
  // neither order nor count, which is 17 + 6 = 23 bytes.
  const std::string a = "HTTP/1.1 200 OK\r\n", b, c = "\r\nbody";
  const TSocketBuffer bufs[] = {{a.data(), a.size()}, {b.data(), b.size()}, {c.data(), c.size()}};
  int err = 0;
  EXPECT_EQ(SendSome(p.Server, bufs, 3, err), static_cast<std::ptrdiff_t>(a.size() + c.size()));
  ASSERT_TRUE(ShutdownSocket(p.Server, ESocketShutdown::Send, err)) << err;
  std::string got;
  error_code ec;
  asio::read(p.Client, asio::dynamic_buffer(got), ec);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(got, a + c);
  EXPECT_TRUE(ShutdownSocket(p.Server, ESocketShutdown::Both, err)) << err;
}

// On Linux, sending on a broken connection raises SIGPIPE by default, which would end the test
// process, so reaching the last check is part of the result.
TEST(SocketIoTest, SendToAPeerThatClosedFailsWithoutASignal) {
  TPair p;
  ASSERT_TRUE(p.Accept());
  p.Client.close();
  const std::string text(4096, 'x');
  const TSocketBuffer buf{text.data(), text.size()};
  // The first send may still be taken; a later one fails once the reset has come back.
  bool failed = WaitUntil([&] {
    int err = 0;
    return SendSome(p.Server, &buf, 1, err) < 0;
  });
  EXPECT_TRUE(failed);
}

}  // namespace
}  // namespace vessor::platform
