// A pool of loopback clients that hold connections to a server and send on a
// schedule of their own (slow headers, slow uploads, nothing at all), for the
// benchmarks of what such clients cost a running harnwick. Linux only, like them.
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vessor::bench {

// What each client sends once connected: Opening at once, then PieceBytes of
// Stream (from where the last piece ended, starting over at its end) every
// Period, the first piece at once when FirstPieceAtOnce, else after one Period.
// PieceBytes 0: nothing after the opening (an idle client).
struct TClientSchedule {
  std::string Opening;
  std::string Stream;
  std::size_t PieceBytes = 0;
  std::chrono::milliseconds Period{0};
  bool FirstPieceAtOnce = false;
};

// Count clients on one I/O thread, client I from the address AddressOf(I), that
// connect to 127.0.0.1:Port and follow the schedule; one the server closes, or
// that cannot connect or send, comes back after 1 s. The destructor closes them
// all and joins the thread.
class TReconnectingClients {
 public:
  TReconnectingClients(std::uint16_t Port, int Count, std::function<std::string(int)> AddressOf,
                       TClientSchedule Schedule)
      : Port(Port), AddressOf(std::move(AddressOf)), Schedule(std::move(Schedule)) {
    for (int i = 0; i < Count; ++i) Clients.push_back(std::make_unique<TClient>(Io, i));
    for (auto& c : Clients) Connect(*c);
    Thread = std::thread([this] { Io.run(); });
  }
  ~TReconnectingClients() {
    boost::asio::post(Io, [this] {
      Stopping = true;
      for (auto& c : Clients) {
        error_code ignored;
        c->Socket.close(ignored);
        c->Timer.cancel();
      }
    });
    Thread.join();
  }
  TReconnectingClients(const TReconnectingClients&) = delete;
  TReconnectingClients& operator=(const TReconnectingClients&) = delete;

  // The clients connected now.
  int Connected() const { return Live.load(); }
  // How often a client has been set to come back.
  long Comebacks() const { return Reconnects.load(); }

 private:
  using tcp = boost::asio::ip::tcp;
  using error_code = boost::system::error_code;

  struct TClient {
    TClient(boost::asio::io_context& Io, int I) : Index(I), Socket(Io), Timer(Io) {}
    int Index;
    tcp::socket Socket;
    boost::asio::steady_timer Timer;
    std::size_t Sent = 0;  // pieces sent on this connection
    bool Up = false;
  };

  void Connect(TClient& C) {
    namespace asio = boost::asio;
    if (Stopping) return;
    error_code ec;
    C.Socket = tcp::socket(Io);
    C.Socket.open(tcp::v4(), ec);
    if (!ec) C.Socket.bind(tcp::endpoint(asio::ip::make_address(AddressOf(C.Index)), 0), ec);
    if (ec) {
      Later(C);
      return;
    }
    C.Sent = 0;
    C.Socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), Port),
                           [this, &C](const error_code& Ec) {
                             if (Ec) {
                               Later(C);
                               return;
                             }
                             C.Up = true;
                             ++Live;
                             if (!Schedule.Opening.empty()) {
                               error_code ec;
                               asio::write(C.Socket, asio::buffer(Schedule.Opening), ec);
                             }
                             Watch(C);
                             if (Schedule.PieceBytes == 0) return;
                             if (Schedule.FirstPieceAtOnce)
                               Send(C);
                             else
                               Wait(C);
                           });
  }
  // A read that ends when the server closes.
  void Watch(TClient& C) {
    C.Socket.async_read_some(boost::asio::buffer(Scratch),
                             [this, &C](const error_code& Ec, std::size_t) {
                               if (!Ec) {
                                 Watch(C);
                                 return;
                               }
                               Down(C);
                             });
  }
  void Send(TClient& C) {
    const std::size_t size = Schedule.Stream.size();
    const std::size_t at = C.Sent++ * Schedule.PieceBytes % size;
    error_code ec;
    C.Socket.send(
        boost::asio::buffer(Schedule.Stream.data() + at, std::min(Schedule.PieceBytes, size - at)),
        0, ec);
    if (ec) {
      Down(C);
      return;
    }
    Wait(C);
  }
  void Wait(TClient& C) {
    C.Timer.expires_after(Schedule.Period);
    C.Timer.async_wait([this, &C](const error_code& Ec) {
      if (!Ec && C.Up) Send(C);
    });
  }
  void Down(TClient& C) {
    if (!C.Up) return;
    C.Up = false;
    --Live;
    error_code ignored;
    C.Socket.close(ignored);
    C.Timer.cancel();
    Later(C);
  }
  void Later(TClient& C) {
    if (Stopping) return;
    ++Reconnects;
    auto timer = std::make_shared<boost::asio::steady_timer>(Io, std::chrono::seconds(1));
    timer->async_wait([this, &C, timer](const error_code&) { Connect(C); });
  }

  boost::asio::io_context Io;
  const std::uint16_t Port;
  const std::function<std::string(int)> AddressOf;
  const TClientSchedule Schedule;
  std::vector<std::unique_ptr<TClient>> Clients;
  std::thread Thread;
  bool Stopping = false;
  char Scratch[256];
  std::atomic<int> Live{0};
  std::atomic<long> Reconnects{0};
};

}  // namespace vessor::bench
