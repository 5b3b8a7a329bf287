// Loopback ports for tests: one held so that nobody else can bind it, one that
// nothing listens on at the moment, and the ports of programs a test starts,
// with the retry of a start whose port was taken meanwhile. Test code only.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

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

// The lowest port of the range the system picks from for port 0 and for the
// local end of outgoing connections: Linux lists it (a program under Wine on
// Linux reads the same file, and its sockets are the host's); otherwise
// Windows' dynamic range, 49152-65535.
inline std::uint16_t EphemeralPortRangeLow() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 0;
  if (range >> low && low > 0 && low <= 65535) return static_cast<std::uint16_t>(low);
  return 49152;
}

// True when 127.0.0.1:Port can be bound now. No address reuse: a port that any
// socket still holds counts as taken (on Windows reuse would even let a second
// listener in).
inline bool LoopbackPortIsFree(std::uint16_t Port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io);
  const boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), Port);
  boost::system::error_code ec;
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.bind(ep, ec);
  return !ec;
}

// A port for a program a test starts (a server, a service): free on 127.0.0.1
// when picked, and below the system's ephemeral range, so that none of the
// connections that come and go on a busy machine (tens of thousands of them)
// takes it as its local end before the program binds it. Other tests may still
// pick the same port at the same time: start the program with
// StartOnPickedPort. The first free one from a random place in 20000 up to that
// range; the system's own pick when the range leaves no room below it.
inline std::uint16_t PickChildPort() {
  constexpr unsigned kFirst = 20000;
  const unsigned end = EphemeralPortRangeLow();
  if (end < kFirst + 1000) return FreeLoopbackPort();
  thread_local std::mt19937 random{std::random_device{}()};
  const unsigned start = std::uniform_int_distribution<unsigned>(kFirst, end - 1)(random);
  for (unsigned i = 0; i < end - kFirst; ++i) {
    const auto port = static_cast<std::uint16_t>(kFirst + (start - kFirst + i) % (end - kFirst));
    if (LoopbackPortIsFree(port)) return port;
  }
  return FreeLoopbackPort();
}

// How one start of a program on a port went.
enum class EPortStart {
  Started,
  PortTaken,  // the program could not bind the port: another try gets another port
  Failed,
};

struct TPortStart {
  std::uint16_t Port = 0;  // of the last try
  EPortStart Outcome = EPortStart::Failed;
  std::vector<std::uint16_t> TakenPorts;  // the ports of the tries refused, in order
};

// True when Text (a program's output, a log, a failed start's error) says that
// the server's HTTP listener could not have Port: "Cannot bind HTTP port N: "
// (or listen) and the system's reason.
inline bool HttpPortRefused(const std::string& Text, std::uint16_t Port) {
  for (const char* step : {"bind", "listen"})
    if (Text.find(std::string("Cannot ") + step + " HTTP port " + std::to_string(Port) + ": ") !=
        std::string::npos)
      return true;
  return false;
}

// Starts a program on a picked port: Start starts it on the port it is given and
// says how that went. A port taken before the program bound it gets a new
// pick, up to kPortStartTries tries in all. FirstChoice, when not 0, is the
// port of the first try.
inline constexpr int kPortStartTries = 5;
inline TPortStart StartOnPickedPort(const std::function<EPortStart(std::uint16_t Port)>& Start,
                                    std::uint16_t FirstChoice = 0) {
  TPortStart result;
  for (int attempt = 0; attempt < kPortStartTries; ++attempt) {
    result.Port = attempt == 0 && FirstChoice != 0 ? FirstChoice : PickChildPort();
    result.Outcome = Start(result.Port);
    if (result.Outcome != EPortStart::PortTaken) break;
    result.TakenPorts.push_back(result.Port);
  }
  return result;
}

}  // namespace vessor
