// Loopback ports for tests: one held so that nobody else can bind it, and one
// that nothing listens on at the moment. Test code only.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>

namespace vessor {

// Holds a port on 127.0.0.1 (bound and listening) for as long as it lives.
class TLoopbackPort {
 public:
  TLoopbackPort() {
    boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), 0);
    Acceptor.open(ep.protocol());
    Acceptor.bind(ep);
    Acceptor.listen();
  }
  std::uint16_t Port() const { return Acceptor.local_endpoint().port(); }
  // Gives the port back; the test binds it next.
  std::uint16_t Release() {
    const std::uint16_t port = Port();
    Acceptor.close();
    return port;
  }

 private:
  boost::asio::io_context Io;
  boost::asio::ip::tcp::acceptor Acceptor{Io};
};

// A port that nothing listens on at the moment (bound once to 127.0.0.1:0).
inline std::uint16_t FreeLoopbackPort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

}  // namespace vessor
