// A normal client's request latency with the whole server idle and with many
// idle connections held open, and what the server process holds meanwhile.
//
//   idle_connections_bench [--harnwick PATH] [--idle N] [--requests N]
//                          [--settle-seconds N]
//
// Starts harnwick (by default the one of this build tree) in console debug mode
// on a free loopback port with a fresh data folder and no UDP broadcast, then:
// step 1 measures --requests sequential "kkt.getTaskList" requests; step 2 opens
// --idle connections that send nothing (from 16 loopback addresses, so that no
// address passes its share) and measures again; step 3 closes them and waits
// --settle-seconds for idle connection threads to end. The server's thread
// count and resident memory (/proc/<pid>/status) are printed at each step.
// Linux only.
#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/loopback_http.h"
#include "server/platform/process.h"
#include "server/platform/process_resources.h"
#include "server/testing/loopback_port.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using TClock = std::chrono::steady_clock;
using vessor::bench::Exchange;
using vessor::bench::MeasureLatency;
using vessor::bench::ReadStatus;
using vessor::bench::TLatency;
using vessor::bench::TProcStatus;
using vessor::bench::WaitUntilServing;

void PrintStatus(const char* Step, std::uint64_t Pid) {
  TProcStatus st = ReadStatus(Pid);
  std::printf("%-44s threads=%ld rss=%.1f MiB\n", Step, st.Threads, st.RssKb / 1024.0);
  std::fflush(stdout);
}

void Measure(const char* Step, std::uint16_t Port, int Requests) {
  const TLatency l = MeasureLatency(Port, Requests);
  std::printf("%-44s requests=%d failed=%d p50=%.2f ms p99=%.2f ms max=%.2f ms\n", Step, Requests,
              l.Failed, l.P50, l.P99, l.Max);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path self = fs::absolute(argv[0]);
  std::string harnwick = (self.parent_path().parent_path() / "server" / "harnwick").string();
  int idle = 2000, requests = 200, settle = 65;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--harnwick") harnwick = v;
    if (k == "--idle") idle = std::stoi(v);
    if (k == "--requests") requests = std::stoi(v);
    if (k == "--settle-seconds") settle = std::stoi(v);
  }
  vessor::platform::RaiseOpenFileLimit();
  const std::uint16_t port = vessor::FreeLoopbackPort();
  const fs::path data = fs::temp_directory_path() / ("vessor-idle-bench-" + std::to_string(port));
  fs::remove_all(data);
  vessor::platform::TChildStdio stdio;
  stdio.InputPipe = true;
  auto server = vessor::platform::TChildProcess::Start(
      harnwick,
      {"debug", "--json-rpc-port", std::to_string(port), "--data-dir", data.string(),
       "--no-udp-search-broadcast", "--server-log-enabled", "false"},
      stdio);
  if (!WaitUntilServing(port)) {
    std::cerr << "the server did not answer on port " << port << "\n";
    return 1;
  }
  const std::uint64_t pid = server->ProcessId();
  std::printf("harnwick pid %llu on port %u\n", static_cast<unsigned long long>(pid), port);
  PrintStatus("step 1: no idle connections", pid);
  Measure("step 1: latency, 0 idle connections", port, requests);

  asio::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> held;
  auto opened = TClock::now();
  for (int i = 0; i < idle; ++i) {
    auto s = std::make_unique<tcp::socket>(io);
    boost::system::error_code ec;
    s->open(tcp::v4(), ec);
    const std::string from = "127.0.0." + std::to_string(2 + i % 16);
    if (!ec) s->bind(tcp::endpoint(asio::ip::make_address(from), 0), ec);
    if (!ec) s->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) {
      std::cerr << "idle connection " << i << " failed: " << ec.message() << "\n";
      break;
    }
    held.push_back(std::move(s));
  }
  std::printf("opened %zu idle connections in %.0f ms\n", held.size(),
              std::chrono::duration<double, std::milli>(TClock::now() - opened).count());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  PrintStatus("step 2: idle connections held", pid);
  Measure("step 2: latency, idle connections held", port, requests);
  PrintStatus("step 2: after the requests", pid);

  for (auto& s : held) {
    boost::system::error_code ignored;
    s->close(ignored);
  }
  held.clear();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  PrintStatus("step 3: idle connections closed", pid);
  std::this_thread::sleep_for(std::chrono::seconds(settle));
  PrintStatus("step 3: after the idle thread time", pid);
  Measure("step 3: latency afterwards", port, requests);

  server->WriteInput("\n");
  for (int i = 0; i < 600 && !server->HasExited(); ++i) server->WaitForActivity(100);
  fs::remove_all(data);
  return 0;
}
