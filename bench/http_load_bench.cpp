// Load driver for the HTTP front: requests per second of a trivial JSON-RPC
// method through the real listener and request handler, against a bare TCP
// responder measured in the same run on the same machine. The responder
// serves as the listener does: one thread accepts, each connection is served
// on a connection thread of its own (an idle one is handed the next
// connection, a new one is started when none is idle), and it writes the very
// bytes the listener wrote for the same request (the same status line and
// headers), then closes. Both close the connection after each reply; wrk
// (bench/http_post.lua) makes the requests on processors of its own.
//
//   http_load_bench [--seconds N] [--connections N] [--threads N] [--rounds N]
//                   [--log-dir DIR] [--wrk PATH] [--script PATH]
//                   [--server-cpus LIST] [--wrk-cpus LIST]
//
// The bench (so both servers) runs on --server-cpus, wrk on --wrk-cpus
// (lists like "0-5"); by default wrk takes the last quarter of the processors
// the bench was given and the servers the rest. Without --log-dir the server
// log is off, so the figure is the front's own cost; with it every request
// writes its two INFO lines to the log file.
#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/wrk_runner.h"
#include "server/foundation/logger.h"
#include "server/frontend/http.h"
#include "server/frontend/http_listener.h"
#include "server/frontend/json_rpc.h"
#include "server/frontend/rpc_command_router.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// The request of bench/http_post.lua, as wrk sends it.
const std::string kRequestBody = R"({"jsonrpc":"2.0","method":"bench.ping","params":{},"id":1})";

// One exchange with a server: the whole reply, up to the close.
std::string Exchange(std::uint16_t Port) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), Port));
  const std::string request =
      "POST /v1/rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "X-Kkt-Session-Id: bench-client\r\nConnection: close\r\nContent-Length: " +
      std::to_string(kRequestBody.size()) + "\r\n\r\n" + kRequestBody;
  asio::write(s, asio::buffer(request));
  std::string reply;
  boost::system::error_code ec;
  asio::read(s, asio::dynamic_buffer(reply), ec);
  return reply;
}

// Accepts on one thread and serves each connection on a connection thread, as
// the listener does; every reply is Reply.
class TBareResponder {
 public:
  explicit TBareResponder(std::string Reply)
      : Reply(std::move(Reply)),
        Acceptor(Io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    Port = Acceptor.local_endpoint().port();
    AcceptThread = std::thread([this] { Accept(); });
  }
  ~TBareResponder() {
    Stop = true;
    // Wake the blocking accept with one last connection.
    boost::system::error_code ec;
    tcp::socket s(Io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), Port), ec);
    AcceptThread.join();
    {
      std::lock_guard<std::mutex> lock(Mutex);
      Stopping = true;
    }
    Cond.notify_all();
    for (auto& t : Workers) t.join();
  }
  std::uint16_t Port = 0;
  std::size_t Threads() {
    std::lock_guard<std::mutex> lock(Mutex);
    return Workers.size();
  }

 private:
  void Accept() {
    while (!Stop) {
      boost::system::error_code ec;
      tcp::socket s(Io);
      Acceptor.accept(s, ec);
      if (ec || Stop) continue;
      std::unique_lock<std::mutex> lock(Mutex);
      Queue.push_back(std::move(s));
      if (Idle > 0) {
        lock.unlock();
        Cond.notify_one();
      } else {
        // No idle connection thread: a new one, as the listener starts one.
        Workers.emplace_back([this] { Work(); });
      }
    }
  }
  void Work() {
    std::unique_lock<std::mutex> lock(Mutex);
    for (;;) {
      if (!Queue.empty()) {
        tcp::socket s = std::move(Queue.front());
        Queue.pop_front();
        lock.unlock();
        Serve(s);
        lock.lock();
        continue;
      }
      if (Stopping) return;
      ++Idle;
      Cond.wait(lock);
      --Idle;
    }
  }
  void Serve(tcp::socket& s) {
    boost::system::error_code ec;
    asio::streambuf buf;
    std::size_t n = asio::read_until(s, buf, "\r\n\r\n", ec);
    if (ec) return;
    // The body comes in the same segment as the header from wrk; read what is
    // declared so that the close is clean.
    std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
    std::size_t have = buf.size() - n, want = 0;
    auto cl = head.find("Content-Length: ");
    if (cl != std::string::npos) want = std::strtoul(head.c_str() + cl + 16, nullptr, 10);
    if (want > have) asio::read(s, buf, asio::transfer_exactly(want - have), ec);
    asio::write(s, asio::buffer(Reply), ec);
    s.shutdown(tcp::socket::shutdown_both, ec);
  }

  const std::string Reply;
  asio::io_context Io;
  tcp::acceptor Acceptor;
  std::atomic<bool> Stop{false};
  std::mutex Mutex;
  std::condition_variable Cond;
  std::deque<tcp::socket> Queue;
  std::vector<std::thread> Workers;
  int Idle = 0;
  bool Stopping = false;
  std::thread AcceptThread;
};

struct TOptions {
  int Seconds = 10;
  int Connections = 32;
  int Threads = 2;
  int Rounds = 3;
  std::string LogDir;
  std::string Wrk = "wrk";
  std::string Script;
  std::vector<int> ServerCpus;
  std::vector<int> WrkCpus;
};

double RunWrk(const TOptions& o, std::uint16_t Port, int Seconds) {
  auto out =
      std::filesystem::temp_directory_path() / ("vessor-wrk-" + std::to_string(Port) + ".txt");
  const std::vector<std::string> cmd = {o.Wrk,
                                        "-t" + std::to_string(o.Threads),
                                        "-c" + std::to_string(o.Connections),
                                        "-d" + std::to_string(Seconds) + "s",
                                        "-s",
                                        o.Script,
                                        "http://127.0.0.1:" + std::to_string(Port) + "/v1/rpc"};
  if (vessor::bench::RunPinned(cmd, o.WrkCpus, out.string()) != 0) {
    std::cerr << "wrk failed on port " << Port << "\n";
    return 0;
  }
  std::ifstream in(out);
  std::string line, text;
  double rps = 0;
  while (std::getline(in, line)) {
    text += line + "\n";
    if (line.rfind("Requests/sec:", 0) == 0) rps = std::atof(line.c_str() + 13);
  }
  std::error_code ec;
  std::filesystem::remove(out, ec);
  if (text.find("Non-2xx") != std::string::npos || text.find("Socket errors") != std::string::npos)
    std::cerr << "wrk on port " << Port << " reported:\n" << text;
  return rps;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  TOptions o;
  std::filesystem::path self = std::filesystem::absolute(argv[0]);
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--seconds")
      o.Seconds = std::atoi(v.c_str());
    else if (k == "--connections")
      o.Connections = std::atoi(v.c_str());
    else if (k == "--threads")
      o.Threads = std::atoi(v.c_str());
    else if (k == "--rounds")
      o.Rounds = std::atoi(v.c_str());
    else if (k == "--log-dir")
      o.LogDir = v;
    else if (k == "--wrk")
      o.Wrk = v;
    else if (k == "--script")
      o.Script = v;
    else if (k == "--server-cpus")
      o.ServerCpus = vessor::bench::ParseCpuList(v);
    else if (k == "--wrk-cpus")
      o.WrkCpus = vessor::bench::ParseCpuList(v);
  }
  const vessor::bench::TCpuSplit split = vessor::bench::DefaultCpuSplit();
  if (o.ServerCpus.empty()) o.ServerCpus = split.Servers;
  if (o.WrkCpus.empty()) o.WrkCpus = split.Wrk;
  // Before any thread starts: every thread of the bench inherits it.
  if (!vessor::bench::PinTo(0, o.ServerCpus)) {
    std::cerr << "cannot pin the bench to processors " << vessor::bench::CpuListText(o.ServerCpus)
              << "\n";
    return 2;
  }
  if (o.Script.empty()) {
    // The source tree's script, found from the build tree (build/<kind>/bench/).
    for (auto p = self.parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path())
      if (std::filesystem::exists(p / "bench" / "http_post.lua")) {
        o.Script = (p / "bench" / "http_post.lua").string();
        break;
      }
    if (o.Script.empty()) {
      std::cerr << "bench/http_post.lua not found; pass --script\n";
      return 2;
    }
  }

  vessor::InitLogger(o.LogDir, !o.LogDir.empty(), false, 0, 0);
  {
    vessor::TRpcCommandRouter router;
    router.RegisterMethod("bench.ping", [](const vessor::TRpcContext&, const vessor::TJson&) {
      return vessor::TJson("pong");
    });
    vessor::TJsonRpcServer rpc(router, 30000, 10000);
    vessor::TKktHttpServer server(1048576, 0,
                                  [&rpc](vessor::TRpcRequestBody& b, const vessor::TRpcContext& c) {
                                    return rpc.ProcessParsedRequest(b, c);
                                  });
    vessor::THttpListenerOptions lo;
    lo.BindAddress = "127.0.0.1";
    lo.MaxBodyBytes = server.MaxBodyBytesForListener();
    vessor::THttpListener listener(
        lo, [&server](const vessor::THttpRequest& q, vessor::THttpResponse& r) {
          server.HandleRequest(q, r);
        });
    listener.Start();
    // The responder answers with the listener's own reply, byte for byte.
    const std::string reply = Exchange(listener.Port());
    if (reply.rfind("HTTP/1.1 200 ", 0) != 0) {
      std::cerr << "the listener did not answer 200:\n" << reply << "\n";
      return 1;
    }
    TBareResponder bare(reply);
    std::printf("servers on processors %s, wrk on %s\n",
                vessor::bench::CpuListText(o.ServerCpus).c_str(),
                vessor::bench::CpuListText(o.WrkCpus).c_str());

    std::cout << "warm-up\n";
    RunWrk(o, bare.Port, 1);
    RunWrk(o, listener.Port(), 1);
    std::vector<double> bareRps, rpcRps;
    for (int r = 0; r < o.Rounds; ++r) {
      bareRps.push_back(RunWrk(o, bare.Port, o.Seconds));
      rpcRps.push_back(RunWrk(o, listener.Port(), o.Seconds));
      std::printf("round %d: bare %.0f req/s, listener %.0f req/s\n", r + 1, bareRps.back(),
                  rpcRps.back());
      std::fflush(stdout);
    }
    double b = Median(bareRps), s = Median(rpcRps);
    std::printf(
        "median: bare %.0f req/s, listener %.0f req/s, ratio %.2f (wrk -t%d -c%d, %d s, log %s; "
        "connection threads: bare %zu, listener %zu)\n",
        b, s, b > 0 ? s / b : 0.0, o.Threads, o.Connections, o.Seconds,
        o.LogDir.empty() ? "off" : "on", bare.Threads(), listener.ConnectionThreads());
    listener.Stop();
  }
  vessor::InitLogger("", false, false, 0, 0);
  return 0;
}
