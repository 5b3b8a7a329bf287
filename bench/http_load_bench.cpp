// Load driver for the HTTP front: requests per second of a trivial JSON-RPC
// method through the real listener and request handler, against a bare TCP
// responder (accept, read the request, write a fixed reply, close) measured in
// the same run on the same machine. Both close the connection after each reply;
// wrk (bench/http_post.lua) makes the requests.
//
//   http_load_bench [--seconds N] [--connections N] [--threads N] [--rounds N]
//                   [--log-dir DIR] [--wrk PATH] [--script PATH]
//
// Without --log-dir the server log is off, so the figure is the front's own
// cost; with it every request writes its two INFO lines to the log file.
#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/foundation/logger.h"
#include "server/frontend/http.h"
#include "server/frontend/http_listener.h"
#include "server/frontend/json_rpc.h"
#include "server/frontend/rpc_command_router.h"
#include "server/platform/thread.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Accepts on one thread and answers every connection itself.
class TBareResponder {
 public:
  TBareResponder() : Acceptor(Io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    Port = Acceptor.local_endpoint().port();
    Thread.Start([this](std::stop_token) { Run(); });
  }
  ~TBareResponder() {
    Stop = true;
    // Wake the blocking accept with one last connection.
    boost::system::error_code ec;
    tcp::socket s(Io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), Port), ec);
    Thread.Join();
  }
  std::uint16_t Port = 0;

 private:
  void Run() {
    static const std::string body = "{\"jsonrpc\":\"2.0\",\"result\":\"pong\",\"id\":1}";
    static const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    while (!Stop) {
      boost::system::error_code ec;
      tcp::socket s(Io);
      Acceptor.accept(s, ec);
      if (ec || Stop) continue;
      asio::streambuf buf;
      std::size_t n = asio::read_until(s, buf, "\r\n\r\n", ec);
      if (ec) continue;
      // The body comes in the same segment as the header from wrk; read what is
      // declared so that the close is clean.
      std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
      std::size_t have = buf.size() - n, want = 0;
      auto cl = head.find("Content-Length: ");
      if (cl != std::string::npos) want = std::strtoul(head.c_str() + cl + 16, nullptr, 10);
      if (want > have) asio::read(s, buf, asio::transfer_exactly(want - have), ec);
      asio::write(s, asio::buffer(reply), ec);
      s.shutdown(tcp::socket::shutdown_both, ec);
    }
  }
  asio::io_context Io;
  tcp::acceptor Acceptor;
  std::atomic<bool> Stop{false};
  vessor::platform::TThread Thread;
};

struct TOptions {
  int Seconds = 10;
  int Connections = 32;
  int Threads = 2;
  int Rounds = 3;
  std::string LogDir;
  std::string Wrk = "wrk";
  std::string Script;
};

double RunWrk(const TOptions& o, std::uint16_t Port, int Seconds) {
  auto out =
      std::filesystem::temp_directory_path() / ("vessor-wrk-" + std::to_string(Port) + ".txt");
  std::ostringstream cmd;
  cmd << o.Wrk << " -t" << o.Threads << " -c" << o.Connections << " -d" << Seconds << "s -s '"
      << o.Script << "' http://127.0.0.1:" << Port << "/v1/rpc > '" << out.string() << "' 2>&1";
  if (std::system(cmd.str().c_str()) != 0) {
    std::cerr << "wrk failed: " << cmd.str() << "\n";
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
    TBareResponder bare;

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
        "median: bare %.0f req/s, listener %.0f req/s, ratio %.2f (wrk -t%d -c%d, %d s, log %s)\n",
        b, s, b > 0 ? s / b : 0.0, o.Threads, o.Connections, o.Seconds,
        o.LogDir.empty() ? "off" : "on");
    listener.Stop();
  }
  vessor::InitLogger("", false, false, 0, 0);
  return 0;
}
