// What hostile clients cost the server and a normal client beside them.
//
//   hostile_clients_bench [--harnwick PATH] [--counts N,N,...] [--requests N]
//                         [--hold-seconds N] [--batches N] [--long-ids N]
//
// Starts harnwick (by default the one of this build tree) in console debug mode
// on a free loopback port with a fresh data folder, no UDP broadcast and no
// per-address rate limit, then:
//  1. for each N of --counts (0,500,2000,5000): N slow clients from 40 loopback
//     addresses (127.0.0.2...), each trickling one header byte every 2 s, and
//     then N idle ones that send nothing; a client the server closes comes back
//     after 1 s. Beside them a normal client sends --requests sequential
//     "kkt.getTaskList" requests, each on a new connection: p50, p99 and max,
//     with the server's threads and RSS (/proc/<pid>/status);
//  2. peak RSS while --batches (16) clients each send a 900 KB batch of 450,000
//     elements at once;
//  3. RSS growth over --long-ids (23,600) requests, each with its own 7.9 KB
//     session id, from 40 addresses.
// Goals (reported, not asserted): p99 <= 2x the N=0 p99 for every N; the
// batches' peak RSS <= 400 MB; the long ids' RSS growth <= 64 MB. Mind the
// descriptor limit: the bench raises its own, and needs N + a few hundred.
// Linux only.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/loopback_http.h"
#include "bench/reconnecting_clients.h"
#include "server/platform/process.h"
#include "server/platform/process_resources.h"
#include "server/testing/loopback_port.h"

namespace {

namespace fs = std::filesystem;
using TClock = std::chrono::steady_clock;
using vessor::bench::Exchange;
using vessor::bench::MeasureLatency;
using vessor::bench::Mib;
using vessor::bench::ParseCounts;
using vessor::bench::ReadStatus;
using vessor::bench::TClientSchedule;
using vessor::bench::TLatency;
using vessor::bench::TProcStatus;
using vessor::bench::TReconnectingClients;
using vessor::bench::WaitUntilServing;

const std::string kTaskList = R"({"jsonrpc":"2.0","id":0,"method":"kkt.getTaskList"})";

constexpr int kAddresses = 40;

std::string ClientAddress(int I) {
  return "127.0.0." + std::to_string(2 + I % kAddresses);
}

// Count clients from 40 addresses that (Slow) send one header byte every 2 s,
// or (idle) nothing; closed by the server, each comes back after 1 s.
std::unique_ptr<TReconnectingClients> HostileClients(std::uint16_t Port, int Count, bool Slow) {
  TClientSchedule schedule;
  if (Slow) {
    schedule.Stream =
        "POST /v1/rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "X-Filler: "
        "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\r\n";
    schedule.PieceBytes = 1;
    schedule.Period = std::chrono::seconds(2);
  }
  return std::make_unique<TReconnectingClients>(Port, Count, ClientAddress, std::move(schedule));
}

}  // namespace

int main(int argc, char** argv) {
  fs::path self = fs::absolute(argv[0]);
  std::string harnwick = (self.parent_path().parent_path() / "server" / "harnwick").string();
  std::vector<int> counts{0, 500, 2000, 5000};
  int requests = 400, holdSeconds = 6, batches = 16, longIds = 23600;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--harnwick") harnwick = v;
    if (k == "--counts") counts = ParseCounts(v);
    if (k == "--requests") requests = std::stoi(v);
    if (k == "--hold-seconds") holdSeconds = std::stoi(v);
    if (k == "--batches") batches = std::stoi(v);
    if (k == "--long-ids") longIds = std::stoi(v);
  }
  const std::uint64_t fdLimit = vessor::platform::RaiseOpenFileLimit();
  const int most = counts.empty() ? 0 : *std::max_element(counts.begin(), counts.end());
  if (fdLimit != 0 && fdLimit < static_cast<std::uint64_t>(most) + 256)
    std::fprintf(stderr, "warning: descriptor limit %llu is below %d clients and the rest\n",
                 static_cast<unsigned long long>(fdLimit), most);
  const std::uint16_t port = vessor::FreeLoopbackPort();
  const fs::path data =
      fs::temp_directory_path() / ("vessor-hostile-bench-" + std::to_string(port));
  fs::remove_all(data);
  vessor::platform::TChildStdio stdio;
  stdio.InputPipe = true;
  auto server = vessor::platform::TChildProcess::Start(
      harnwick,
      {"debug", "--json-rpc-port", std::to_string(port), "--data-dir", data.string(),
       "--no-udp-search-broadcast", "--server-log-enabled", "false",
       // The normal client's requests from one address are not what is measured.
       "--max-http-requests-per-ip-per-minute", "0"},
      stdio);
  if (!WaitUntilServing(port)) {
    std::cerr << "the server did not answer on port " << port << "\n";
    return 1;
  }
  const std::uint64_t pid = server->ProcessId();
  std::printf("harnwick pid %llu on port %u\n", static_cast<unsigned long long>(pid), port);
  std::fflush(stdout);

  // 1. Slow and idle clients beside a normal one.
  double baseP99 = 0;
  for (const bool slow : {true, false}) {
    for (const int n : counts) {
      if (!slow && n == 0) continue;
      std::unique_ptr<TReconnectingClients> hostile;
      if (n > 0) {
        hostile = HostileClients(port, n, slow);
        // They connect, and the server is past its first progress window.
        std::this_thread::sleep_for(std::chrono::seconds(holdSeconds));
      }
      const TProcStatus during = ReadStatus(pid);
      const TLatency l = MeasureLatency(port, requests);
      const TProcStatus afterwards = ReadStatus(pid);
      if (n == 0) baseP99 = l.P99;
      std::printf(
          "%-4s N=%-5d connected=%-5d comebacks=%-6ld requests=%d failed=%d p50=%.2f ms "
          "p99=%.2f ms max=%.2f ms (p99 %.1fx N=0) threads=%ld/%ld rss=%.1f/%.1f MiB\n",
          slow ? "slow" : "idle", n, hostile ? hostile->Connected() : 0,
          hostile ? hostile->Comebacks() : 0L, requests, l.Failed, l.P50, l.P99, l.Max,
          baseP99 > 0 ? l.P99 / baseP99 : 0.0, during.Threads, afterwards.Threads,
          Mib(during.RssKb), Mib(afterwards.RssKb));
      std::fflush(stdout);
      hostile.reset();
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }
  std::printf("goal: p99 <= 2x the N=0 p99 for every N\n");
  // 2. Concurrent large batches: the peak resident memory they cause.
  {
    std::string batch = "[";
    for (int i = 0; i < 450000; ++i) batch += i == 0 ? "1" : ",1";
    batch += "]";
    const TProcStatus before = ReadStatus(pid);
    {
      // The peak since now, where the system lets it be reset.
      std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
      clear << "5";
    }
    std::atomic<bool> sampling{true};
    long sampledPeak = 0;
    std::thread sampler([&] {
      while (sampling) {
        sampledPeak = std::max(sampledPeak, ReadStatus(pid).RssKb);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    std::vector<std::future<std::size_t>> replies;
    const auto t = TClock::now();
    for (int i = 0; i < batches; ++i)
      replies.push_back(std::async(std::launch::async, [&, i] {
        return Exchange(port, batch, "", ClientAddress(i)).size();
      }));
    std::size_t largest = 0;
    for (auto& f : replies) largest = std::max(largest, f.get());
    const double seconds = std::chrono::duration<double>(TClock::now() - t).count();
    sampling = false;
    sampler.join();
    const TProcStatus after = ReadStatus(pid);
    std::printf(
        "batches: %d x %zu bytes at once in %.1f s, largest reply %.1f MiB; rss before %.1f MiB, "
        "peak %.1f MiB (sampled %.1f MiB), after %.1f MiB [goal: peak <= 400 MB]\n",
        batches, batch.size(), seconds, static_cast<double>(largest) / 1048576.0, Mib(before.RssKb),
        Mib(after.PeakKb), Mib(sampledPeak), Mib(after.RssKb));
    std::fflush(stdout);
  }

  // 3. Distinct long session ids: what the session table keeps of them.
  {
    const TProcStatus before = ReadStatus(pid);
    std::atomic<int> next{0}, refused{0}, accepted{0};
    std::vector<std::thread> senders;
    const auto t = TClock::now();
    for (int a = 0; a < kAddresses; ++a)
      senders.emplace_back([&, a] {
        for (int i = next++; i < longIds; i = next++) {
          std::string id = std::to_string(i) + "-" + std::string(7900, 'k');
          const std::string r =
              Exchange(port, kTaskList, "X-Kkt-Session-Id: " + id + "\r\n", ClientAddress(a));
          if (r.find(" 200 ") != std::string::npos)
            ++accepted;
          else
            ++refused;
        }
      });
    for (auto& s : senders) s.join();
    const TProcStatus after = ReadStatus(pid);
    std::printf(
        "long ids: %d requests of 7.9 KB ids in %.1f s (%d accepted, %d refused); rss %.1f -> "
        "%.1f MiB, growth %.1f MiB [goal: <= 64 MB]\n",
        longIds, std::chrono::duration<double>(TClock::now() - t).count(), accepted.load(),
        refused.load(), Mib(before.RssKb), Mib(after.RssKb), Mib(after.RssKb - before.RssKb));
    std::fflush(stdout);
  }

  server->WriteInput("\n");
  for (int i = 0; i < 600 && !server->HasExited(); ++i) server->WaitForActivity(100);
  fs::remove_all(data);
  return 0;
}
