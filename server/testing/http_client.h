// A raw HTTP client for the front-end tests: sends bytes exactly as given over
// loopback TCP and reads until the server closes, every step bounded in time so
// that a hung server fails a test instead of hanging it.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>

namespace vessor::testing {

struct TRawReply {
  bool Connected = false;
  bool Closed = false;  // the server closed the connection (EOF or reset)
  bool TimedOut = false;
  std::string Text;  // every byte received
  int Status = 0;
  std::string StatusLine;
  std::multimap<std::string, std::string> Headers;  // names lower-cased
  std::string Body;

  bool HasHeader(const std::string& LowerName) const { return Headers.count(LowerName) > 0; }
  std::string Header(const std::string& LowerName) const {
    auto it = Headers.find(LowerName);
    return it == Headers.end() ? std::string() : it->second;
  }
};

inline std::string LowerText(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Parses the last response in Text (a 100 Continue may come first).
inline void ParseRawReply(TRawReply& r) {
  std::string rest = r.Text;
  for (;;) {
    auto end = rest.find("\r\n\r\n");
    if (end == std::string::npos) return;
    std::string head = rest.substr(0, end);
    std::string body = rest.substr(end + 4);
    auto lineEnd = head.find("\r\n");
    r.StatusLine = head.substr(0, lineEnd);
    r.Status = r.StatusLine.size() >= 12 ? std::stoi(r.StatusLine.substr(9, 3)) : 0;
    if (r.Status == 100) {
      rest = body;
      continue;
    }
    r.Headers.clear();
    std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      auto eol = head.find("\r\n", pos);
      if (eol == std::string::npos) eol = head.size();
      std::string line = head.substr(pos, eol - pos);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(v.begin());
        r.Headers.emplace(LowerText(line.substr(0, colon)), v);
      }
      pos = eol + 2;
    }
    r.Body = body;
    return;
  }
}

// A connection that the test drives step by step.
class TRawConnection {
 public:
  // From: the local loopback address to connect from (another client address
  // than 127.0.0.1); empty: the system's choice.
  explicit TRawConnection(std::uint16_t Port, const std::string& Host = "127.0.0.1",
                          const std::string& From = "") {
    boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address(Host), Port);
    if (!From.empty()) {
      boost::system::error_code ec;
      Socket.open(ep.protocol(), ec);
      if (!ec) Socket.bind({boost::asio::ip::make_address(From), 0}, ec);
      if (ec) return;
    }
    Connect(Port, Host);
  }
  // A socket opened now (it holds a descriptor) and connected later (Connect),
  // when no further descriptor may be to be had.
  struct TConnectLater {};
  explicit TRawConnection(TConnectLater) { Socket.open(boost::asio::ip::tcp::v4()); }

  bool Connect(std::uint16_t Port, const std::string& Host = "127.0.0.1") {
    boost::system::error_code ec;
    boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address(Host), Port);
    bool done = false;
    Socket.async_connect(ep, [&](const boost::system::error_code& e) {
      ec = e;
      done = true;
    });
    Run(done, 10000);
    Connected = done && !ec;
    return Connected;
  }

  bool Send(const std::string& Bytes, std::uint32_t TimeoutMs = 10000) {
    boost::system::error_code ec;
    bool done = false;
    boost::asio::async_write(Socket, boost::asio::buffer(Bytes),
                             [&](const boost::system::error_code& e, std::size_t) {
                               ec = e;
                               done = true;
                             });
    Run(done, TimeoutMs);
    return done && !ec;
  }

  // Reads until Marker has arrived (true) or the server closes or time runs out.
  bool ReadUntil(const std::string& Marker, std::uint32_t TimeoutMs = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    while (Received.find(Marker) == std::string::npos) {
      if (!ReadSome(deadline)) return false;
    }
    return true;
  }

  // Reads until the server closes the connection.
  TRawReply ReadToClose(std::uint32_t TimeoutMs = 10000) {
    TRawReply r;
    r.Connected = Connected;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    while (ReadSome(deadline)) {
    }
    r.Closed = ServerClosed;
    r.TimedOut = !ServerClosed;
    r.Text = Received;
    ParseRawReply(r);
    return r;
  }

  void ShutdownSend() {
    boost::system::error_code ec;
    Socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
  }

  bool Connected = false;
  std::string Received;

 private:
  bool ReadSome(std::chrono::steady_clock::time_point Deadline) {
    if (ServerClosed) return false;
    char buf[65536];
    boost::system::error_code ec;
    std::size_t n = 0;
    bool done = false;
    Socket.async_read_some(boost::asio::buffer(buf),
                           [&](const boost::system::error_code& e, std::size_t got) {
                             ec = e;
                             n = got;
                             done = true;
                           });
    auto now = std::chrono::steady_clock::now();
    Run(done,
        Deadline > now
            ? static_cast<std::uint32_t>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - now).count())
            : 0);
    if (!done) return false;
    Received.append(buf, n);
    if (ec) {
      ServerClosed = true;
      return false;
    }
    return true;
  }

  // Runs the pending operation; on time-out cancels it and waits for the cancel.
  void Run(bool& Done, std::uint32_t TimeoutMs) {
    Io.restart();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    while (!Done)
      if (Io.run_one_until(deadline) == 0) break;
    if (!Done) {
      boost::system::error_code ec;
      Socket.cancel(ec);
      Io.restart();
      Io.run();
      Done = false;
    }
  }

  boost::asio::io_context Io{1};
  boost::asio::ip::tcp::socket Socket{Io};
  bool ServerClosed = false;
};

// Sends Request in one piece and reads the whole reply.
inline TRawReply RawHttpExchange(std::uint16_t Port, const std::string& Request,
                                 std::uint32_t TimeoutMs = 10000) {
  TRawConnection c(Port);
  if (!c.Connected) return {};
  c.Send(Request, TimeoutMs);
  return c.ReadToClose(TimeoutMs);
}

inline std::string PostRequest(const std::string& Path, const std::string& Body,
                               const std::string& ExtraHeaders = "",
                               const std::string& Method = "POST") {
  return Method + " " + Path +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + ExtraHeaders +
         "Content-Length: " + std::to_string(Body.size()) + "\r\n\r\n" + Body;
}

}  // namespace vessor::testing
