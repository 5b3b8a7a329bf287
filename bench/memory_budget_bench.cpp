// What large requests and slow uploads cost the server's memory, and a normal
// client beside slow uploads.
//
//   memory_budget_bench [--harnwick PATH] [--batches N,N,...] [--unread N]
//                       [--slow N] [--requests N] [--settle-seconds N]
//                       [--batch-kind calls|tiny]
//
// Starts harnwick (by default the one of this build tree) in console debug mode
// on a free loopback port with a fresh data folder, no UDP broadcast and no
// per-address rate limit, then:
//  1. for each N of --batches (16,32,64): N clients, each from its own loopback
//     address (127.0.0.2...), send one 900 KB batch of kkt.getStatus and
//     kkt.sendCommand calls (--batch-kind tiny: "[1,1,...]") at once and read
//     the reply: replies 200 and 503, the peak RSS (sampled every 5 ms, and
//     VmHWM) and the RSS --settle-seconds (15) after the burst;
//  2. --unread (30) clients send the same batch and never read the reply (their
//     sockets stay open until the RSS after the burst is read): the same figures;
//  3. a normal client's --requests (400) sequential kkt.getTaskList calls from
//     127.0.0.1, each on a new connection, alone and then beside --slow (256)
//     uploads from 127.0.0.2-4 that announce Content-Length: 1048576 and send
//     1,100 bytes every 4 s (a client the server closes comes back after 1 s):
//     p50, p99 and refusals.
// Goals (reported, not asserted): peak RSS <= 400 MB for any N (503 past the
// budget is fine) and RSS < 128 MB 15 s after each burst; the normal client
// refused 0 times beside the uploads and its p99 <= 2x its p99 alone.
// Linux only.
#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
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

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using TClock = std::chrono::steady_clock;
using boost::system::error_code;
using vessor::bench::Exchange;
using vessor::bench::MeasureLatency;
using vessor::bench::Mib;
using vessor::bench::ParseCounts;
using vessor::bench::ReadStatus;
using vessor::bench::TClientSchedule;
using vessor::bench::TLatency;
using vessor::bench::TReconnectingClients;
using vessor::bench::WaitUntilServing;

// About 900 KB of calls as a till sends them, for devices the server does not know;
// Tiny: of the smallest elements instead ("[1,1,...]"), each answered by an error.
std::string MakeBatch(bool Tiny) {
  std::string batch = "[";
  if (Tiny) {
    while (batch.size() < 900000) batch += "1,";
    batch.back() = ']';
    return batch;
  }
  for (int i = 0; batch.size() < 900000; ++i) {
    if (i > 0) batch += ',';
    const std::string id = std::to_string(i);
    if (i % 2 == 0)
      batch += R"({"jsonrpc":"2.0","method":"kkt.getStatus","params":{"kkt_id":"till-)" + id +
               R"("},"id":)" + id + "}";
    else
      batch += R"({"jsonrpc":"2.0","method":"kkt.sendCommand","params":{"kkt_id":"till-)" + id +
               R"(","command":"FF0100","timeout_ms":5000},"id":)" + id + "}";
  }
  return batch + "]";
}

std::string Address(int I) {
  return "127.0.0." + std::to_string(2 + I);
}

// Samples the RSS of Pid every 5 ms from construction to Stop.
class TPeakSampler {
 public:
  explicit TPeakSampler(std::uint64_t Pid) : Pid(Pid) {
    std::ofstream clear("/proc/" + std::to_string(Pid) + "/clear_refs");
    clear << "5";  // VmHWM from now, where the system lets it be reset
    Thread = std::thread([this] {
      while (Running) {
        Peak = std::max(Peak.load(), ReadStatus(this->Pid).RssKb);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  long Stop() {
    Running = false;
    if (Thread.joinable()) Thread.join();
    return Peak;
  }
  ~TPeakSampler() { Stop(); }

 private:
  const std::uint64_t Pid;
  std::atomic<bool> Running{true};
  std::atomic<long> Peak{0};
  std::thread Thread;
};

void Report(const char* What, int N, int Ok, int Busy, double Seconds, long BeforeKb,
            long SampledKb, long HwmKb, long SettledKb, int SettleSeconds) {
  std::printf(
      "%-8s N=%-3d 200=%-3d 503=%-3d in %.1f s; rss before %.1f MiB, peak %.1f MiB (VmHWM %.1f), "
      "%d s later %.1f MiB [goal: peak <= 400 MB, later < 128 MB]\n",
      What, N, Ok, Busy, Seconds, Mib(BeforeKb), Mib(SampledKb), Mib(HwmKb), SettleSeconds,
      Mib(SettledKb));
  std::fflush(stdout);
}

// Count clients from 127.0.0.2-4 that announce a 1 MiB body and send 1,100
// bytes of it every 4 s; one the server closes comes back after 1 s.
std::unique_ptr<TReconnectingClients> SlowUploads(std::uint16_t Port, int Count) {
  TClientSchedule schedule;
  schedule.Opening =
      "POST /v1/rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: 1048576\r\n\r\n";
  schedule.Stream = std::string(1100, ' ');
  schedule.PieceBytes = schedule.Stream.size();
  schedule.Period = std::chrono::seconds(4);
  schedule.FirstPieceAtOnce = true;
  return std::make_unique<TReconnectingClients>(
      Port, Count, [](int I) { return Address(I % 3); }, std::move(schedule));
}

}  // namespace

int main(int argc, char** argv) {
  fs::path self = fs::absolute(argv[0]);
  std::string harnwick = (self.parent_path().parent_path() / "server" / "harnwick").string();
  std::vector<int> batches{16, 32, 64};
  int unread = 30, slow = 256, requests = 400, settle = 15;
  bool tiny = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--harnwick") harnwick = v;
    if (k == "--batches") batches = ParseCounts(v);
    if (k == "--unread") unread = std::stoi(v);
    if (k == "--slow") slow = std::stoi(v);
    if (k == "--requests") requests = std::stoi(v);
    if (k == "--settle-seconds") settle = std::stoi(v);
    if (k == "--batch-kind") tiny = v == "tiny";
  }
  vessor::platform::RaiseOpenFileLimit();
  const std::uint16_t port = vessor::FreeLoopbackPort();
  const fs::path data = fs::temp_directory_path() / ("vessor-memory-bench-" + std::to_string(port));
  fs::remove_all(data);
  vessor::platform::TChildStdio stdio;
  stdio.InputPipe = true;
  auto server = vessor::platform::TChildProcess::Start(
      harnwick,
      {"debug", "--json-rpc-port", std::to_string(port), "--data-dir", data.string(),
       "--no-udp-search-broadcast", "--server-log-enabled", "false",
       "--max-http-requests-per-ip-per-minute", "0"},
      stdio);
  if (!WaitUntilServing(port)) {
    std::cerr << "the server did not answer on port " << port << "\n";
    return 1;
  }
  const std::uint64_t pid = server->ProcessId();
  const std::string batch = MakeBatch(tiny);
  std::printf("harnwick pid %llu on port %u; batch of %zu bytes\n",
              static_cast<unsigned long long>(pid), port, batch.size());
  std::fflush(stdout);

  // 1. Concurrent large batches, read.
  for (const int n : batches) {
    const long before = ReadStatus(pid).RssKb;
    TPeakSampler sampler(pid);
    std::vector<std::future<std::string>> replies;
    const auto t = TClock::now();
    for (int i = 0; i < n; ++i)
      replies.push_back(std::async(std::launch::async, [&, i] {
        const std::string r = Exchange(port, batch, "", Address(i));
        return r.substr(0, r.find("\r\n"));
      }));
    int ok = 0, busy = 0;
    for (auto& f : replies) {
      const std::string line = f.get();
      ok += line.find(" 200 ") != std::string::npos;
      busy += line.find(" 503 ") != std::string::npos;
    }
    const double seconds = std::chrono::duration<double>(TClock::now() - t).count();
    const long sampled = sampler.Stop();
    const long hwm = ReadStatus(pid).PeakKb;
    std::this_thread::sleep_for(std::chrono::seconds(settle));
    Report("batches", n, ok, busy, seconds, before, sampled, hwm, ReadStatus(pid).RssKb, settle);
  }

  // 2. Batches whose replies are never read.
  {
    const long before = ReadStatus(pid).RssKb;
    TPeakSampler sampler(pid);
    asio::io_context io;
    std::vector<std::unique_ptr<tcp::socket>> sockets;
    const std::string req =
        "POST /v1/rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
        std::to_string(batch.size()) + "\r\n\r\n" + batch;
    const auto t = TClock::now();
    std::vector<std::thread> senders;
    std::mutex mutex;
    for (int i = 0; i < unread; ++i)
      senders.emplace_back([&, i] {
        auto s = std::make_unique<tcp::socket>(io);
        error_code ec;
        s->open(tcp::v4(), ec);
        if (!ec) s->bind(tcp::endpoint(asio::ip::make_address(Address(i)), 0), ec);
        if (!ec) s->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
        if (!ec) asio::write(*s, asio::buffer(req), ec);
        std::lock_guard<std::mutex> lock(mutex);
        sockets.push_back(std::move(s));
      });
    for (auto& s : senders) s.join();
    // They have sent; the server answers into sockets nobody reads.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const double seconds = std::chrono::duration<double>(TClock::now() - t).count();
    const long sampled = sampler.Stop();
    const long hwm = ReadStatus(pid).PeakKb;
    std::this_thread::sleep_for(std::chrono::seconds(settle));
    Report("unread", unread, 0, 0, seconds, before, sampled, hwm, ReadStatus(pid).RssKb, settle);
    sockets.clear();
  }

  // 3. A normal client alone, then beside slow uploads.
  {
    const TLatency alone = MeasureLatency(port, requests);
    const std::unique_ptr<TReconnectingClients> uploads = SlowUploads(port, slow);
    // They connect and send their first pieces.
    std::this_thread::sleep_for(std::chrono::seconds(6));
    const TLatency beside = MeasureLatency(port, requests);
    std::printf(
        "normal client: alone p50=%.2f ms p99=%.2f ms refused=%d; beside %d slow uploads "
        "(%d connected, %ld comebacks) p50=%.2f ms p99=%.2f ms refused=%d (p99 %.1fx alone) "
        "[goal: refused 0, p99 <= 2x]\n",
        alone.P50, alone.P99, alone.Failed, slow, uploads->Connected(), uploads->Comebacks(),
        beside.P50, beside.P99, beside.Failed, alone.P99 > 0 ? beside.P99 / alone.P99 : 0.0);
    std::fflush(stdout);
  }

  server->WriteInput("\n");
  for (int i = 0; i < 600 && !server->HasExited(); ++i) server->WaitForActivity(100);
  fs::remove_all(data);
  return 0;
}
