// What the server log costs a client that sends a large body: one kkt.getDeviceList
// call with a "note" string of the row's size, timed by the client from the first
// byte sent to the last byte of the reply read, against harnwick servers that differ
// only in their log: the default log (on, not verbose), --no-server-log and
// --server-log-verbose.
//
//   log_cost_bench [--harnwick PATH] [--runs N] [--rows NAME,NAME,...] [--verbose 0|1]
//                  [--keep 1]
//
//   build/release/bench/log_cost_bench
//   build/release/bench/log_cost_bench --harnwick /other/tree/build/release/server/harnwick
//
// --harnwick: the server to measure (default: the one of this build tree); --runs:
// timed requests to each server (3), after one warm-up request each; --rows: of
// 1MiB-escapes, 1MiB-letters, 8MiB-escapes, 8MiB-letters (all); --verbose 0: without
// the verbose-log servers; --keep 1: the data folders (and so the log files) stay.
//
// For each row a fresh server of each log kind runs in console debug mode on a free
// loopback port with a fresh data folder under the temp folder (its log file in its
// "logs"), no UDP broadcast and no per-address rate limit. Each run sends the request
// to each server in turn (the order turned round from run to run), and waits after
// each request until every server of the row is quiet (no CPU, the log file no longer
// growing), so that a log writer still busy with one request never runs beside the
// next one. Each figure is the minimum over the runs. The rows' notes:
//   escapes: the JSON text a\\b%25c\"d repeated (decoded: a\b%25c"d), every escape and
//            percent sign a URL's user information might hide behind;
//   letters: a-z repeated, the same body size.
// The 1 MiB rows run with the server's default body limit (1048576): their body is just
// under it (the whole repeats of the escapes that fit); the 8 MiB rows have a body of at
// most 8 MiB under --max-http-body-bytes 16777216. The log files' sizes show the log
// was on. Goal (reported, not asserted): log on / log off <= 1.3 for every row.
// Linux only.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/loopback_http.h"
#include "bench/process_cpu.h"
#include "server/platform/process.h"
#include "server/testing/loopback_port.h"

namespace {

namespace fs = std::filesystem;
using TClock = std::chrono::steady_clock;

constexpr std::int64_t kDefaultBodyLimit = 1048576;
constexpr std::int64_t kRaisedBodyLimit = 16777216;

enum class ELog { On, Off, Verbose };

const char* LogName(ELog Log) {
  return Log == ELog::On ? "on" : Log == ELog::Off ? "off" : "verbose";
}

struct TRow {
  std::string Name;
  bool Escapes = false;
  std::int64_t TargetBytes = 0;  // the body is at most this long
  std::int64_t Limit = 0;        // --max-http-body-bytes; 0: the server's default
};

// The call with its note: whole repeats of the escapes that keep the body within
// the row's size, or letters to the same body size.
std::string MakeBody(const TRow& Row) {
  const std::string prefix =
      R"({"jsonrpc":"2.0","id":1,"method":"kkt.getDeviceList","params":{"note":")";
  const std::string suffix = R"("}})";
  const std::string piece = R"(a\\b%25c\"d)";
  const std::size_t room =
      static_cast<std::size_t>(Row.TargetBytes) - prefix.size() - suffix.size();
  const std::size_t noteBytes = room / piece.size() * piece.size();
  std::string body = prefix;
  body.reserve(prefix.size() + noteBytes + suffix.size());
  for (std::size_t i = 0; i < noteBytes; ++i)
    body += Row.Escapes ? piece[i % piece.size()] : static_cast<char>('a' + i % 26);
  return body + suffix;
}

std::string PostText(const std::string& Body) {
  return "POST /v1/rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "Connection: close\r\nContent-Length: " +
         std::to_string(Body.size()) + "\r\n\r\n" + Body;
}

struct TTimedReply {
  double Ms = -1;  // first byte sent to the reply's last byte read; -1: no whole reply
  int Status = 0;
  bool Result = false;  // the reply holds a "result"
};

// A bound on every wait, so that a server that stops answering ends the run.
constexpr int kWaitMs = 300000;

bool WaitFor(int Fd, short Events, TClock::time_point Deadline) {
  pollfd p{Fd, Events, 0};
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - TClock::now()).count();
  return left > 0 && ::poll(&p, 1, static_cast<int>(left)) == 1;
}

// Request on a fresh connection, timed after the connect.
TTimedReply TimedPost(std::uint16_t Port, const std::string& Request) {
  TTimedReply out;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return out;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(Port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return out;
  }
  const auto deadline = TClock::now() + std::chrono::milliseconds(kWaitMs);
  const auto start = TClock::now();
  std::size_t sent = 0;
  while (sent < Request.size()) {
    const ssize_t n = ::send(fd, Request.data() + sent, Request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // the server closed early (a refusal): its reply is read below
  }
  std::string reply;
  std::size_t headerEnd = std::string::npos, wanted = std::string::npos;
  char buf[65536];
  while (WaitFor(fd, POLLIN, deadline)) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
    if (headerEnd == std::string::npos) {
      headerEnd = reply.find("\r\n\r\n");
      if (headerEnd == std::string::npos) continue;
      std::string head = reply.substr(0, headerEnd);
      std::transform(head.begin(), head.end(), head.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      const std::size_t at = head.find("\r\ncontent-length:");
      if (at != std::string::npos)
        wanted = headerEnd + 4 + std::strtoull(head.c_str() + at + 17, nullptr, 10);
    }
    if (wanted != std::string::npos && reply.size() >= wanted) break;
  }
  const auto end = TClock::now();
  ::close(fd);
  if (reply.rfind("HTTP/1.1 ", 0) == 0) out.Status = std::atoi(reply.c_str() + 9);
  const bool whole =
      headerEnd != std::string::npos && (wanted == std::string::npos || reply.size() >= wanted);
  if (whole) out.Ms = std::chrono::duration<double, std::milli>(end - start).count();
  out.Result = whole && reply.find("\"result\"", headerEnd) != std::string::npos;
  return out;
}

// One harnwick with its own data folder (and so its own log file), stopped at the end.
class TServer {
 public:
  TServer(const std::string& Harnwick, ELog Log, std::int64_t Limit, bool Keep)
      : Port(vessor::FreeLoopbackPort()),
        Data(fs::temp_directory_path() / ("vessor-log-cost-bench-" + std::to_string(Port))),
        Keep(Keep) {
    fs::remove_all(Data);
    std::vector<std::string> args{"debug",
                                  "--json-rpc-port",
                                  std::to_string(Port),
                                  "--data-dir",
                                  Data.string(),
                                  "--no-udp-search-broadcast",
                                  "--max-http-requests-per-ip-per-minute",
                                  "0"};
    if (Log == ELog::Off) args.push_back("--no-server-log");
    if (Log == ELog::Verbose) args.push_back("--server-log-verbose");
    if (Limit > 0) {
      args.push_back("--max-http-body-bytes");
      args.push_back(std::to_string(Limit));
    }
    vessor::platform::TChildStdio stdio;
    stdio.InputPipe = true;
    Child = vessor::platform::TChildProcess::Start(Harnwick, args, stdio);
    Pid = Child->ProcessId();
    // The console output is read all along, so that it never fills its pipe.
    Drain = std::thread([this] {
      while (Draining) {
        Child->WaitForActivity(100);
        Child->ReadAvailable(Console);
        Console.clear();
      }
    });
    Serving = vessor::bench::WaitUntilServing(Port);
  }
  ~TServer() {
    Draining = false;
    Drain.join();
    Child->WriteInput("\n");
    for (int i = 0; i < 600 && !Child->HasExited(); ++i) {
      Child->WaitForActivity(100);
      Child->ReadAvailable(Console);
      Console.clear();
    }
    if (!Keep) fs::remove_all(Data);
  }
  // The bytes of every file in the log folder (a rotated log counts too); -1: no folder.
  std::int64_t LogBytes() const {
    std::error_code ec;
    if (!fs::is_directory(Data / "logs", ec)) return -1;
    std::int64_t total = 0;
    for (const auto& f : fs::recursive_directory_iterator(Data / "logs", ec))
      if (f.is_regular_file(ec)) total += static_cast<std::int64_t>(f.file_size(ec));
    return total;
  }
  double CpuMs() const { return vessor::bench::ReadProcessCpu(Pid).CpuMs; }

  const std::uint16_t Port;
  const fs::path Data;
  const bool Keep;
  std::unique_ptr<vessor::platform::TChildProcess> Child;
  std::atomic<bool> Draining{true};
  std::string Console;
  std::thread Drain;
  bool Serving = false;
  std::uint64_t Pid = 0;
};

// Until no server of the row has used more than 1 ms of CPU in 100 ms and no log
// file has grown (at most 60 s).
void WaitUntilQuiet(const std::vector<std::unique_ptr<TServer>>& Servers) {
  const auto state = [&] {
    double cpu = 0;
    std::int64_t bytes = 0;
    for (const auto& s : Servers) {
      cpu += s->CpuMs();
      bytes += s->LogBytes();
    }
    return std::make_pair(cpu, bytes);
  };
  auto before = state();
  for (int i = 0; i < 600; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto now = state();
    const bool quiet = now.first - before.first < 1.0 && now.second == before.second;
    before = now;
    if (quiet) return;
  }
}

std::string Ms(double V) {
  if (V < 0) return "failed";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", V);
  return text;
}

std::string Ratio(double A, double B) {
  if (A < 0 || B <= 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", A / B);
  return text;
}

std::string LogSize(std::int64_t Bytes) {
  if (Bytes < 0) return "no log";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(Bytes) / 1024.0);
  return text;
}

void MeasureRow(const std::string& Harnwick, const TRow& Row, int Runs, bool Verbose, bool Keep) {
  std::vector<ELog> logs{ELog::On, ELog::Off};
  if (Verbose) logs.push_back(ELog::Verbose);
  std::vector<std::unique_ptr<TServer>> servers;
  for (const ELog log : logs) {
    servers.push_back(std::make_unique<TServer>(Harnwick, log, Row.Limit, Keep));
    if (!servers.back()->Serving) {
      std::printf("%-14s the server with log %s did not answer\n", Row.Name.c_str(), LogName(log));
      std::fflush(stdout);
      return;
    }
  }
  const std::string body = MakeBody(Row);
  const std::string request = PostText(body);
  std::vector<double> best(logs.size(), -1);
  std::vector<std::string> failures(logs.size());
  WaitUntilQuiet(servers);
  // Run 0 warms each server up (its heap, the log file's first write) and is not counted.
  for (int run = 0; run <= Runs; ++run) {
    for (std::size_t k = 0; k < logs.size(); ++k) {
      const std::size_t i = (k + static_cast<std::size_t>(run)) % logs.size();
      const TTimedReply r = TimedPost(servers[i]->Port, request);
      WaitUntilQuiet(servers);
      if (r.Ms < 0 || r.Status != 200 || !r.Result) {
        failures[i] +=
            " status " + std::to_string(r.Status) + (r.Ms < 0 ? " (no whole reply)" : "");
        continue;
      }
      if (run > 0 && (best[i] < 0 || r.Ms < best[i])) best[i] = r.Ms;
    }
  }
  const std::int64_t limit = Row.Limit > 0 ? Row.Limit : kDefaultBodyLimit;
  std::printf("%-14s %10zu %9lld%-10s %10s %10s %7s", Row.Name.c_str(), body.size(),
              static_cast<long long>(limit), Row.Limit > 0 ? " (raised)" : " (default)",
              Ms(best[0]).c_str(), Ms(best[1]).c_str(), Ratio(best[0], best[1]).c_str());
  if (Verbose) std::printf(" %10s %7s", Ms(best[2]).c_str(), Ratio(best[2], best[1]).c_str());
  std::printf("  log on %s, off %s", LogSize(servers[0]->LogBytes()).c_str(),
              LogSize(servers[1]->LogBytes()).c_str());
  if (Verbose) std::printf(", verbose %s", LogSize(servers[2]->LogBytes()).c_str());
  std::printf("\n");
  for (std::size_t i = 0; i < logs.size(); ++i) {
    if (!failures[i].empty())
      std::printf("%-14s log %s failed:%s\n", "", LogName(logs[i]), failures[i].c_str());
    if (Keep)
      std::printf("%-14s log %s: %s\n", "", LogName(logs[i]),
                  (servers[i]->Data / "logs").string().c_str());
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path self = fs::absolute(argv[0]);
  std::string harnwick = (self.parent_path().parent_path() / "server" / "harnwick").string();
  int runs = 3;
  bool verbose = true, keep = false;
  std::string rows = "1MiB-escapes,1MiB-letters,8MiB-escapes,8MiB-letters";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--harnwick") harnwick = v;
    if (k == "--runs") runs = std::max(1, std::atoi(v.c_str()));
    if (k == "--rows") rows = v;
    if (k == "--verbose") verbose = v != "0";
    if (k == "--keep") keep = v != "0";
  }
  if (!fs::is_regular_file(harnwick)) {
    std::fprintf(stderr, "no harnwick at %s (--harnwick PATH)\n", harnwick.c_str());
    return 2;
  }
  const std::vector<TRow> all{
      {"1MiB-escapes", true, 1 << 20, 0},
      {"1MiB-letters", false, 1 << 20, 0},
      {"8MiB-escapes", true, 8 << 20, kRaisedBodyLimit},
      {"8MiB-letters", false, 8 << 20, kRaisedBodyLimit},
  };
  std::printf("harnwick %s; minimum of %d runs (after a warm-up); load before: %s\n",
              harnwick.c_str(), runs, vessor::bench::LoadAverage().c_str());
  std::printf(
      "escapes: the note's JSON text repeats a\\\\b%%25c\\\"d; letters: a-z, the same body size. "
      "1 MiB rows: the body just under the default limit; 8 MiB rows: the limit raised\n");
  std::printf("%-14s %10s %19s %10s %10s %7s", "row", "body bytes", "body limit", "on ms", "off ms",
              "on/off");
  if (verbose) std::printf(" %10s %7s", "verbose ms", "vrb/off");
  std::printf("  log file sizes [goal: on/off <= 1.3]\n");
  std::fflush(stdout);
  for (const TRow& row : all)
    if (("," + rows + ",").find("," + row.Name + ",") != std::string::npos)
      MeasureRow(harnwick, row, runs, verbose, keep);
  return 0;
}
