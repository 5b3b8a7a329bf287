// What large requests and slow uploads cost the server's memory, and a normal
// client beside slow uploads.
//
//   memory_budget_bench [--harnwick PATH] [--batches N,N,...] [--unread N]
//                       [--slow N] [--requests N] [--settle-seconds N]
//                       [--batch-kind calls|tiny] [--rounds N] [--round-seconds N]
//                       [--fanout N,N,...]
//                       [--rows batches,unread,slow,fanout,stalled,parked,abandoned,lone]
//
// Starts harnwick (by default the one of this build tree) in console debug mode
// on a free loopback port with a fresh data folder, no UDP broadcast and no
// per-address rate limit (a fresh server for each of rows 4 to 8), then:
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
//     p50, p99 and refusals;
//  4. fan-out: 300 registered devices (in-process emulators); for each N of
//     --fanout (32,128), N client addresses 127.0.1x.y each send one 65 KB batch
//     of 1,211 kkt.getDeviceList calls (a small request whose reply would be
//     about 17 MB), first reading nothing (stalled), then reading at once;
//  5. stalled: 30 clients from 127.0.1.1-30 each send a 900 KB batch of
//     kkt.getStatus calls for a registered emulator (about 12 MB of reply) and
//     read nothing;
//  6. parked: 160 kkt.sendCommand calls under 64 KiB (an unknown parameter of
//     2,000-30,000 numbers) from 16 addresses 127.0.2.x, for a device that
//     accepts its connection and never answers;
//  7. abandoned: --rounds (6) rounds of --round-seconds (30) in which 16
//     senders from 8 addresses 127.0.3.x send 64 KB batches of 32,000 zeros
//     and close at once without reading, figures for every round;
//  8. lone: under --max-http-body-bytes 104857600, one 4 MiB and one 8 MiB
//     body (a client that gets 503 retries after its Retry-After).
// Rows 4 to 8 give the peak RSS, the RSS --settle-seconds after, and a normal
// client's refusals and p99 beside the load (kkt.getTaskList from 127.0.0.1;
// in row 6 a 260-byte kkt.getDeviceList from 127.0.9.1), against its p99
// alone on the same server.
// Goals (reported, not asserted): peak RSS <= 400 MB for any row, N and round
// (503 past the budget is fine) and RSS < 128 MB 15 s after each; the normal
// client refused 0 times beside every load and its p99 <= 2x its p99 alone.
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
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/loopback_http.h"
#include "bench/reconnecting_clients.h"
#include "emulator/kktemu.h"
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

// A harnwick of its own for one row, stopped (and its folder removed) at the end.
class TServer {
 public:
  TServer(const std::string& Harnwick, const std::vector<std::string>& Extra)
      : Port(vessor::FreeLoopbackPort()),
        Data(fs::temp_directory_path() / ("vessor-memory-bench-" + std::to_string(Port))) {
    fs::remove_all(Data);
    std::vector<std::string> args{"debug",
                                  "--json-rpc-port",
                                  std::to_string(Port),
                                  "--data-dir",
                                  Data.string(),
                                  "--no-udp-search-broadcast",
                                  "--server-log-enabled",
                                  "false",
                                  "--max-http-requests-per-ip-per-minute",
                                  "0"};
    args.insert(args.end(), Extra.begin(), Extra.end());
    vessor::platform::TChildStdio stdio;
    stdio.InputPipe = true;
    Child = vessor::platform::TChildProcess::Start(Harnwick, args, stdio);
    Serving = WaitUntilServing(Port);
    Pid = Child->ProcessId();
  }
  ~TServer() {
    Child->WriteInput("\n");
    for (int i = 0; i < 600 && !Child->HasExited(); ++i) Child->WaitForActivity(100);
    fs::remove_all(Data);
  }
  long Rss() const { return ReadStatus(Pid).RssKb; }

  const std::uint16_t Port;
  const fs::path Data;
  std::unique_ptr<vessor::platform::TChildProcess> Child;
  bool Serving = false;
  std::uint64_t Pid = 0;
};

// A socket from From to the server that has sent Request, or none.
std::unique_ptr<tcp::socket> SendFrom(asio::io_context& Io, std::uint16_t Port,
                                      const std::string& From, const std::string& Request) {
  auto s = std::make_unique<tcp::socket>(Io);
  error_code ec;
  s->open(tcp::v4(), ec);
  if (!ec) s->bind(tcp::endpoint(asio::ip::make_address(From), 0), ec);
  if (!ec) s->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), Port), ec);
  if (!ec) asio::write(*s, asio::buffer(Request), ec);
  if (ec) return nullptr;
  return s;
}

std::string PostText(const std::string& Body) {
  return "POST /v1/rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "Content-Length: " +
         std::to_string(Body.size()) + "\r\n\r\n" + Body;
}

// One row's figures: the load's, the normal client's beside it and alone.
void ReportRow(const std::string& What, long BeforeKb, long PeakKb, long SettledKb, int Settle,
               const TLatency& Alone, const TLatency& Beside, const std::string& Extra) {
  std::printf(
      "%-16s rss before %.1f MiB, peak %.1f MiB, %d s later %.1f MiB; normal client refused %d, "
      "p99 %.2f ms (alone %.2f ms, %.1fx)%s%s [goal: peak <= 400 MB, later < 128 MB, refused 0, "
      "p99 <= 2x]\n",
      What.c_str(), Mib(BeforeKb), Mib(PeakKb), Settle, Mib(SettledKb), Beside.Failed, Beside.P99,
      Alone.P99, Alone.P99 > 0 ? Beside.P99 / Alone.P99 : 0.0, Extra.empty() ? "" : "; ",
      Extra.c_str());
  std::fflush(stdout);
}

// The normal client measured on another thread while a load runs.
class TNormalClient {
 public:
  TNormalClient(std::uint16_t Port, int Requests, std::string Body, std::string From)
      : Result(std::async(std::launch::async,
                          [=] { return MeasureLatency(Port, Requests, Body, From); })) {}
  TLatency Take() { return Result.get(); }

 private:
  std::future<TLatency> Result;
};

const char kTaskList[] = R"({"jsonrpc":"2.0","id":1,"method":"kkt.getTaskList"})";

// Registers the emulator on EmulatorPort with the server on Port: its kkt_id, or empty.
std::string RegisterEmulator(std::uint16_t Port, std::uint16_t EmulatorPort, int I) {
  const std::string reply = Exchange(
      Port, R"({"jsonrpc":"2.0","id":1,"method":"kkt.register","params":{"name":"Till )" +
                std::to_string(I) +
                R"(","connection_params":{"connection_type":"tcp","ip_address":"127.0.0.1",)"
                R"("tcp_port":)" +
                std::to_string(EmulatorPort) + "}}}");
  const std::string key = R"("result":{"id":")";
  const std::size_t at = reply.find(key);
  if (at == std::string::npos) return {};
  const std::size_t from = at + key.size();
  return reply.substr(from, reply.find('"', from) - from);
}

// Emulated tills, each registered with the server.
struct TRegisteredTills {
  TRegisteredTills(std::uint16_t Port, int Count) {
    for (int i = 0; i < Count; ++i) {
      kktemu::TDeviceConfig config;
      config.SerialNumber = "00106600" + std::to_string(10000 + i);
      Emulators.push_back(std::make_unique<kktemu::TEmulator>(config));
      Emulators.back()->Start();
      Ids.push_back(RegisterEmulator(Port, Emulators.back()->Port(), i));
      if (Ids.back().empty()) std::fprintf(stderr, "till %d was not registered\n", i);
    }
  }
  std::vector<std::unique_ptr<kktemu::TEmulator>> Emulators;
  std::vector<std::string> Ids;
};

// The I-th of many client addresses: 127.0.1x.y.
std::string FanOutAddress(int I) {
  return "127.0." + std::to_string(10 + I / 250) + "." + std::to_string(1 + I % 250);
}

// Row 4: small batches whose replies are large, from many addresses, stalled and read.
void FanOutRow(const std::string& Harnwick, int Requests, int Settle,
               const std::vector<int>& Counts) {
  TServer server(Harnwick, {});
  if (!server.Serving) return;
  const TRegisteredTills tills(server.Port, 300);
  std::string batch = "[";
  // 65,395 bytes: under the small size, with a working memory estimate under the ordinary one.
  for (int i = 0; i < 1211; ++i)
    batch += std::string(i ? "," : "") + R"({"jsonrpc":"2.0","method":"kkt.getDeviceList","id":)" +
             std::to_string(i % 10) + "}";
  batch += "]";
  const std::string req = PostText(batch);
  const TLatency alone = MeasureLatency(server.Port, Requests);
  for (const bool read : {false, true})
    for (const int n : Counts) {
      const long before = server.Rss();
      TPeakSampler sampler(server.Pid);
      TNormalClient normal(server.Port, Requests, kTaskList, "");
      std::atomic<int> ok{0}, busy{0}, cut{0};
      std::atomic<long long> replyBytes{0};
      std::vector<std::unique_ptr<tcp::socket>> sockets(n);
      std::vector<std::thread> senders;
      asio::io_context io;
      const auto t = TClock::now();
      for (int i = 0; i < n; ++i)
        senders.emplace_back([&, i] {
          if (!read) {
            sockets[i] = SendFrom(io, server.Port, FanOutAddress(i), req);
            return;
          }
          const std::string r = Exchange(server.Port, batch, "", FanOutAddress(i));
          const std::string line = r.substr(0, r.find("\r\n"));
          ok += line.find(" 200 ") != std::string::npos;
          busy += line.find(" 503 ") != std::string::npos;
          cut += r.find("\"code\":-32603") != std::string::npos;
          replyBytes += static_cast<long long>(r.size());
        });
      for (auto& s : senders) s.join();
      const TLatency beside = normal.Take();
      // Replies nobody reads wait for the write time-out (10 s).
      if (!read) std::this_thread::sleep_until(t + std::chrono::seconds(12));
      const long peak = sampler.Stop();
      sockets.clear();
      std::this_thread::sleep_for(std::chrono::seconds(Settle));
      char extra[160];
      if (read)
        std::snprintf(extra, sizeof extra,
                      "batch %zu bytes; 200=%d 503=%d, %d cut with -32603, %.1f MiB of replies",
                      batch.size(), ok.load(), busy.load(), cut.load(),
                      static_cast<double>(replyBytes.load()) / 1048576.0);
      else
        std::snprintf(extra, sizeof extra, "batch %zu bytes", batch.size());
      ReportRow(std::string("fanout ") + (read ? "read" : "stall") + " N=" + std::to_string(n),
                before, peak, server.Rss(), Settle, alone, beside, extra);
    }
}

// Row 5: stalled readers of large replies: status batches for a registered emulator.
void StalledRow(const std::string& Harnwick, int Requests, int Settle) {
  TServer server(Harnwick, {});
  if (!server.Serving) return;
  const TRegisteredTills till(server.Port, 1);
  std::string batch = "[";
  for (int i = 0; batch.size() < 900000; ++i)
    batch += std::string(i ? "," : "") +
             R"({"jsonrpc":"2.0","method":"kkt.getStatus","params":{"kkt_id":")" + till.Ids[0] +
             R"("},"id":)" + std::to_string(i) + "}";
  batch += "]";
  const TLatency alone = MeasureLatency(server.Port, Requests);
  const long before = server.Rss();
  TPeakSampler sampler(server.Pid);
  asio::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> sockets(30);
  std::vector<std::thread> senders;
  const std::string req = PostText(batch);
  const auto t = TClock::now();
  for (int i = 0; i < 30; ++i)
    senders.emplace_back([&, i] {
      sockets[i] = SendFrom(io, server.Port, "127.0.1." + std::to_string(1 + i), req);
    });
  TNormalClient normal(server.Port, Requests, kTaskList, "");
  for (auto& s : senders) s.join();
  const TLatency beside = normal.Take();
  // The replies wait for readers that never come until the write time-out (10 s).
  std::this_thread::sleep_until(t + std::chrono::seconds(12));
  const long peak = sampler.Stop();
  sockets.clear();
  std::this_thread::sleep_for(std::chrono::seconds(Settle));
  // What one such batch gets back, read, once the load has gone.
  const std::string one = Exchange(server.Port, batch, "", "127.0.1.31");
  ReportRow("stalled N=30", before, peak, server.Rss(), Settle, alone, beside,
            "a reply read alone afterwards: " + std::to_string(one.size()) + " bytes");
}

// A device that accepts connections and never answers; what it is sent is read and dropped.
class TSilentDevice {
 public:
  TSilentDevice() : Acceptor(Io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    Thread = std::thread([this] {
      for (;;) {
        auto s = std::make_unique<tcp::socket>(Io);
        error_code ec;
        Acceptor.accept(*s, ec);
        if (ec || Stopping) return;
        std::lock_guard<std::mutex> lock(Mutex);
        Held.push_back(std::move(s));
      }
    });
  }
  ~TSilentDevice() {
    Stopping = true;
    // Wakes the accept.
    asio::io_context io;
    tcp::socket poke(io);
    error_code ec;
    poke.connect(Acceptor.local_endpoint(), ec);
    Thread.join();
  }
  std::uint16_t Port() const { return Acceptor.local_endpoint().port(); }

 private:
  asio::io_context Io;
  tcp::acceptor Acceptor;
  std::atomic<bool> Stopping{false};
  std::mutex Mutex;
  std::vector<std::unique_ptr<tcp::socket>> Held;
  std::thread Thread;
};

// Row 6: small requests with large estimates, parked on a silent device.
void ParkedRow(const std::string& Harnwick, int Requests, int Settle) {
  TServer server(Harnwick, {});
  if (!server.Serving) return;
  TSilentDevice device;
  const std::string params = R"({"connection_type":"tcp","ip_address":"127.0.0.1","tcp_port":)" +
                             std::to_string(device.Port()) + R"(,"connection_timeout_ms":30000})";
  std::string deviceList =
      R"({"jsonrpc":"2.0","id":1,"method":"kkt.getDeviceList","params":{"include_status":false}})";
  deviceList.resize(260, ' ');
  const TLatency alone = MeasureLatency(server.Port, Requests, deviceList, "127.0.9.1");
  const long before = server.Rss();
  TPeakSampler sampler(server.Pid);
  asio::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> sockets(160);
  std::vector<std::thread> senders;
  for (int i = 0; i < 160; ++i)
    senders.emplace_back([&, i] {
      std::string numbers;
      const int count = 2000 + (i * 28000) / 159;
      for (int k = 0; k < count; ++k) numbers += k ? ",0" : "0";
      const std::string body =
          R"({"jsonrpc":"2.0","id":1,"method":"kkt.sendCommand","params":{"connection_params":)" +
          params + R"(,"cmd":[{"request":"EA=="}],"extra":[)" + numbers + "]}}";
      sockets[i] =
          SendFrom(io, server.Port, "127.0.2." + std::to_string(1 + i % 16), PostText(body));
    });
  for (auto& s : senders) s.join();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const TLatency beside = MeasureLatency(server.Port, Requests, deviceList, "127.0.9.1");
  const long peak = sampler.Stop();
  int answered = 0;
  for (auto& s : sockets) {
    if (!s) continue;
    s->non_blocking(true);
    char byte;
    error_code ec;
    answered += s->read_some(asio::buffer(&byte, 1), ec) == 1;
  }
  sockets.clear();
  std::this_thread::sleep_for(std::chrono::seconds(Settle));
  ReportRow("parked N=160", before, peak, server.Rss(), Settle, alone, beside,
            std::to_string(answered) + " of 160 answered while measured");
}

// Row 7: batches whose senders close at once, round after round.
void AbandonedRow(const std::string& Harnwick, int Requests, int Settle, int Rounds,
                  int RoundSeconds) {
  TServer server(Harnwick, {});
  if (!server.Serving) return;
  std::string zeros = "[";
  for (int i = 0; i < 32000; ++i) zeros += i ? ",0" : "0";
  zeros += "]";
  const std::string req = PostText(zeros);
  const TLatency alone = MeasureLatency(server.Port, Requests);
  for (int round = 1; round <= Rounds; ++round) {
    const long before = server.Rss();
    TPeakSampler sampler(server.Pid);
    std::atomic<bool> sending{true};
    std::atomic<long> sent{0};
    std::vector<std::thread> senders;
    for (int i = 0; i < 16; ++i)
      senders.emplace_back([&, i] {
        asio::io_context io;
        while (sending) {
          if (SendFrom(io, server.Port, "127.0.3." + std::to_string(1 + i % 8), req)) ++sent;
        }
      });
    const auto start = TClock::now();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const TLatency beside = MeasureLatency(server.Port, Requests, kTaskList, "", RoundSeconds - 10);
    std::this_thread::sleep_until(start + std::chrono::seconds(RoundSeconds));
    sending = false;
    for (auto& s : senders) s.join();
    const long peak = sampler.Stop();
    std::this_thread::sleep_for(std::chrono::seconds(Settle));
    ReportRow("abandoned r" + std::to_string(round), before, peak, server.Rss(), Settle, alone,
              beside,
              std::to_string(sent.load()) + " batches sent, normal client " +
                  std::to_string(beside.Count) + " requests, " +
                  std::to_string(ReadStatus(server.Pid).Threads) + " threads");
  }
  // Idle connection threads end after 60 s: what stays after them is the heap's.
  std::this_thread::sleep_for(std::chrono::seconds(75 - std::min(Settle, 75)));
  const auto idle = ReadStatus(server.Pid);
  std::printf("abandoned idle   75 s after the last round: rss %.1f MiB, %ld threads\n",
              Mib(idle.RssKb), idle.Threads);
  std::fflush(stdout);
}

// Row 8: lone bodies under a 100 MiB body limit; a 503 is retried after its Retry-After.
void LoneRow(const std::string& Harnwick, int Requests, int Settle) {
  TServer server(Harnwick, {"--max-http-body-bytes", "104857600"});
  if (!server.Serving) return;
  const TLatency alone = MeasureLatency(server.Port, Requests);
  for (const std::size_t mib : {4u, 8u}) {
    std::string body = R"({"jsonrpc":"2.0","id":1,"method":"kkt.getTaskList"})";
    body.resize(mib << 20, ' ');
    const long before = server.Rss();
    TPeakSampler sampler(server.Pid);
    TNormalClient normal(server.Port, Requests, kTaskList, "");
    std::string statuses;
    for (int attempt = 0; attempt < 10; ++attempt) {
      const std::string r = Exchange(server.Port, body, "", "127.0.4.1");
      const std::string line = r.substr(0, r.find("\r\n"));
      statuses += (attempt ? "," : "") + line.substr(std::min<std::size_t>(9, line.size()), 3);
      if (line.find(" 503 ") == std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    const TLatency beside = normal.Take();
    const long peak = sampler.Stop();
    std::this_thread::sleep_for(std::chrono::seconds(Settle));
    ReportRow("lone " + std::to_string(mib) + " MiB", before, peak, server.Rss(), Settle, alone,
              beside, "statuses " + statuses);
  }
}

}  // namespace

int main(int argc, char** argv) {
  fs::path self = fs::absolute(argv[0]);
  std::string harnwick = (self.parent_path().parent_path() / "server" / "harnwick").string();
  std::vector<int> batches{16, 32, 64}, fanout{32, 128};
  int unread = 30, slow = 256, requests = 400, settle = 15, rounds = 6, roundSeconds = 30;
  bool tiny = false;
  std::string rows = "batches,unread,slow,fanout,stalled,parked,abandoned,lone";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--harnwick") harnwick = v;
    if (k == "--batches") batches = ParseCounts(v);
    if (k == "--fanout") fanout = ParseCounts(v);
    if (k == "--unread") unread = std::stoi(v);
    if (k == "--slow") slow = std::stoi(v);
    if (k == "--requests") requests = std::stoi(v);
    if (k == "--settle-seconds") settle = std::stoi(v);
    if (k == "--batch-kind") tiny = v == "tiny";
    if (k == "--rounds") rounds = std::stoi(v);
    if (k == "--round-seconds") roundSeconds = std::stoi(v);
    if (k == "--rows") rows = "," + v + ",";
  }
  rows = "," + rows + ",";
  const auto wanted = [&rows](const char* Row) {
    return rows.find("," + std::string(Row) + ",") != std::string::npos;
  };
  vessor::platform::RaiseOpenFileLimit();
  if (wanted("fanout")) FanOutRow(harnwick, requests, settle, fanout);
  if (wanted("stalled")) StalledRow(harnwick, requests, settle);
  if (wanted("parked")) ParkedRow(harnwick, requests, settle);
  if (wanted("abandoned")) AbandonedRow(harnwick, requests, settle, rounds, roundSeconds);
  if (wanted("lone")) LoneRow(harnwick, requests, settle);
  if (!wanted("batches") && !wanted("unread") && !wanted("slow")) return 0;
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
  for (const int n : wanted("batches") ? batches : std::vector<int>{}) {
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
  if (wanted("unread")) {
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
  if (wanted("slow")) {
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
