// One request on its own loopback connection, a wait for the server to answer and
// what /proc says of a process, for the benchmarks that drive a running harnwick. Linux only, like
// them.
#pragma once

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vessor::bench {

// One request on its own connection from From (empty: the system's choice);
// the reply's text, empty on failure.
inline std::string Exchange(std::uint16_t Port, const std::string& Body,
                            const std::string& Headers = "", const std::string& From = "") {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.open(tcp::v4(), ec);
  if (!ec && !From.empty()) s.bind(tcp::endpoint(asio::ip::make_address(From), 0), ec);
  if (!ec) s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), Port), ec);
  if (ec) return {};
  const std::string req =
      "POST /v1/rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + Headers +
      "Content-Length: " + std::to_string(Body.size()) + "\r\n\r\n" + Body;
  asio::write(s, asio::buffer(req), ec);
  if (ec) return {};
  std::string reply;
  char buf[65536];
  for (;;) {
    std::size_t n = s.read_some(asio::buffer(buf), ec);
    reply.append(buf, n);
    if (ec) break;
  }
  return reply;
}

struct TProcStatus {
  long Threads = -1;
  long RssKb = -1;
  long PeakKb = -1;
};

inline TProcStatus ReadStatus(std::uint64_t Pid) {
  TProcStatus st;
  std::ifstream in("/proc/" + std::to_string(Pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) st.Threads = std::stol(line.substr(8));
    if (line.rfind("VmRSS:", 0) == 0) st.RssKb = std::stol(line.substr(6));
    if (line.rfind("VmHWM:", 0) == 0) st.PeakKb = std::stol(line.substr(6));
  }
  return st;
}

// Whether the server on Port answers a JSON-RPC call within about 30 s.
inline bool WaitUntilServing(std::uint16_t Port) {
  const std::string probe = R"({"jsonrpc":"2.0","id":0,"method":"kkt.getTaskList"})";
  for (int i = 0; i < 300; ++i) {
    if (Exchange(Port, probe).find("\"result\"") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

inline double Percentile(std::vector<double> Ms, double P) {
  if (Ms.empty()) return 0;
  std::sort(Ms.begin(), Ms.end());
  std::size_t i = static_cast<std::size_t>(P * static_cast<double>(Ms.size() - 1) + 0.5);
  return Ms[std::min(i, Ms.size() - 1)];
}

inline double Mib(long Kb) {
  return static_cast<double>(Kb) / 1024.0;
}

// A normal client's latency: Requests task-list calls one after another, each on its
// own connection. Failed: the replies without a result (refused or lost).
struct TLatency {
  double P50 = 0, P99 = 0, Max = 0;
  int Failed = 0;
  int Count = 0;  // requests made
};

// Body and From (the client's source address) may be another call and address;
// no request starts after MaxSeconds (0: no limit).
inline TLatency MeasureLatency(
    std::uint16_t Port, int Requests,
    const std::string& Body = R"({"jsonrpc":"2.0","id":1,"method":"kkt.getTaskList"})",
    const std::string& From = "", double MaxSeconds = 0) {
  std::vector<double> ms;
  TLatency out;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < Requests; ++i) {
    if (MaxSeconds > 0 &&
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >
            MaxSeconds)
      break;
    const auto t = std::chrono::steady_clock::now();
    const std::string r = Exchange(Port, Body, "", From);
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
    if (r.find("\"result\"") == std::string::npos) ++out.Failed;
  }
  out.Count = static_cast<int>(ms.size());
  out.P50 = Percentile(ms, 0.50);
  out.P99 = Percentile(ms, 0.99);
  out.Max = ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end());
  return out;
}

// "1,2,3" as numbers, for the benches' count lists.
inline std::vector<int> ParseCounts(const std::string& Text) {
  std::vector<int> out;
  std::stringstream in(Text);
  for (std::string part; std::getline(in, part, ',');) out.push_back(std::stoi(part));
  return out;
}

}  // namespace vessor::bench
