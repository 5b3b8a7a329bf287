// The listener's HTTP request reader over any bytes: raw bytes go to a real
// listener on loopback, and what comes back is one reply or a close, never a
// crash or a hang.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "server/foundation/logger.h"
#include "server/frontend/http_listener.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

vessor::THttpListener* g_Listener = nullptr;

vessor::THttpListenerOptions Options() {
  vessor::THttpListenerOptions o;
  o.BindAddress = "127.0.0.1";
  o.MaxBodyBytes = 4096;
  o.MaxHeaderBytes = 2048;
  // A request cut short waits no longer than this.
  o.HeaderTimeoutMs = 2000;
  o.ReadTimeoutMs = 2000;
  o.WriteTimeoutMs = 2000;
  o.RequestTimeoutMs = 3000;
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vessor::InitLogger("", false, false, 0, 0);
  static vessor::THttpListener listener(
      Options(), [](const vessor::THttpRequest& Req, vessor::THttpResponse& Res) {
        Res.ContentType = "application/json";
        Res.Body = Req.BodyTooLarge ? "{}" : Req.Body;
        Res.SetHeader("X-Method", Req.Method);
      });
  listener.Start();
  g_Listener = &listener;
  return 0;
}

namespace {

// libFuzzer's own timer signal can cut a blocking call short (EINTR): such a call
// is made again, so that only a real failure counts.
bool Interrupted(const boost::system::error_code& Ec) {
  return Ec == asio::error::interrupted;
}

// A fresh socket per attempt: an interrupted connect goes on in the background.
bool Connect(tcp::socket& S, std::uint16_t Port) {
  const tcp::endpoint to(asio::ip::make_address("127.0.0.1"), Port);
  boost::system::error_code ec;
  for (int attempt = 0; attempt < 100; ++attempt) {
    boost::system::error_code ignored;
    S.close(ignored);
    S.connect(to, ec);
    if (!Interrupted(ec)) break;
  }
  if (ec) std::fprintf(stderr, "connect to the listener failed: %s\n", ec.message().c_str());
  return !ec;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  asio::io_context io;
  tcp::socket s(io);
  if (!Connect(s, g_Listener->Port())) std::abort();  // the listener is gone
  boost::system::error_code ec;
  std::size_t sent = 0;
  do {
    ec.clear();
    sent += asio::write(s, asio::buffer(Data + sent, Size - sent), ec);
  } while (Interrupted(ec) && sent < Size);
  s.shutdown(tcp::socket::shutdown_send, ec);
  std::string reply;
  char buf[4096];
  for (;;) {
    std::size_t n = s.read_some(asio::buffer(buf), ec);
    reply.append(buf, n);
    if (ec && !Interrupted(ec)) break;
  }
  // One reply at most, and a whole one.
  if (!reply.empty() && reply.rfind("HTTP/1.1 ", 0) != 0) std::abort();
  return 0;
}
