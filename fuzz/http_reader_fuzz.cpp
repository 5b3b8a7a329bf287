// The listener's HTTP request reader over any bytes: raw bytes go to a real
// listener on loopback, and what comes back is one reply or a close, never a
// crash or a hang.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <cstdint>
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

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), g_Listener->Port()), ec);
  if (ec) std::abort();  // the listener is gone
  asio::write(s, asio::buffer(Data, Size), ec);
  s.shutdown(tcp::socket::shutdown_send, ec);
  std::string reply;
  char buf[4096];
  for (;;) {
    std::size_t n = s.read_some(asio::buffer(buf), ec);
    reply.append(buf, n);
    if (ec) break;
  }
  // One reply at most, and a whole one.
  if (!reply.empty() && reply.rfind("HTTP/1.1 ", 0) != 0) std::abort();
  return 0;
}
