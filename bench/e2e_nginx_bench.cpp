// End to end against nginx: wrk sends one JSON-RPC request per connection
// ("Connection: close", keep-alive off on both sides) to harnwick, running as
// the real program with one emulated device, and to nginx answering the same
// reply body from a file, at 1 and 8 connections. The figure is each server's
// CPU time per request (all its threads or processes, from /proc), so that the
// machine's other load does not enter the ratio. kkt.getStatus reads the
// device state; kkt.sendCommand sends one frame (0x10, "EA==") to the device.
// Both sides log alike: one row with both logs off (harnwick
// --no-server-log, nginx access_log off), one with both on (harnwick's server
// log file, nginx's access log file).
//
//   e2e_nginx_bench [--seconds S] [--nginx PATH] [--wrk PATH]
//                   [--server-cpus LIST] [--wrk-cpus LIST]
//
// The servers (harnwick, the emulator, nginx) run on --server-cpus, wrk on
// --wrk-cpus; by default wrk takes the last quarter of the processors the
// bench was given.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/process_cpu.h"
#include "bench/wrk_runner.h"
#include "server/testing/temp_dir.h"
#include "tests/whole_server_harness.h"

namespace {

using namespace vessor;
using namespace vessor::wholetest;
namespace fs = std::filesystem;

struct TOptions {
  int Seconds = 10;
  std::string Nginx = "/usr/sbin/nginx";
  std::string Wrk = "wrk";
  std::vector<int> ServerCpus;
  std::vector<int> WrkCpus;
};

// A Lua string literal.
std::string LuaQuote(const std::string& Text) {
  std::string out = "\"";
  for (char c : Text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

void WriteFile(const fs::path& Path, const std::string& Text) {
  std::ofstream out(Path, std::ios::binary);
  out << Text;
}

fs::path WriteWrkScript(const fs::path& Dir, const std::string& Name, const std::string& Body,
                        const std::string& Session) {
  const fs::path path = Dir / (Name + ".lua");
  WriteFile(path, "wrk.method = \"POST\"\nwrk.body = " + LuaQuote(Body) +
                      "\nwrk.headers[\"Content-Type\"] = \"application/json\"\n"
                      "wrk.headers[\"X-Kkt-Session-Id\"] = " +
                      LuaQuote(Session) + "\nwrk.headers[\"Connection\"] = \"close\"\n");
  return path;
}

// Requests wrk completed, or -1.
long long RunWrk(const TOptions& O, const fs::path& Script, std::uint16_t Port, int Connections,
                 int Seconds) {
  const fs::path out = Script.parent_path() / "wrk.txt";
  const std::vector<std::string> cmd = {O.Wrk,
                                        "-t1",
                                        "-c" + std::to_string(Connections),
                                        "-d" + std::to_string(Seconds) + "s",
                                        "-s",
                                        Script.string(),
                                        "http://127.0.0.1:" + std::to_string(Port) + "/v1/rpc"};
  if (bench::RunPinned(cmd, O.WrkCpus, out.string()) != 0) return -1;
  std::ifstream in(out);
  std::string line, text;
  long long requests = -1;
  while (std::getline(in, line)) {
    text += line + "\n";
    const auto at = line.find(" requests in ");
    if (at != std::string::npos) requests = std::atoll(line.c_str());
  }
  if (text.find("Non-2xx") != std::string::npos || text.find("Socket errors") != std::string::npos)
    std::fprintf(stderr, "wrk on port %u reported:\n%s", Port, text.c_str());
  return requests;
}

struct TCost {
  double UsPerRequest = 0;
  double RequestsPerS = 0;
};

// CPU of the processes Pids over one wrk run, per completed request.
TCost Measure(const TOptions& O, const std::vector<std::uint64_t>& Pids, const fs::path& Script,
              std::uint16_t Port, int Connections) {
  RunWrk(O, Script, Port, Connections, 1);  // warm-up
  double before = 0, after = 0;
  for (auto pid : Pids) before += bench::ReadProcessCpu(pid).CpuMs;
  const long long requests = RunWrk(O, Script, Port, Connections, O.Seconds);
  for (auto pid : Pids) after += bench::ReadProcessCpu(pid).CpuMs;
  if (requests <= 0) return {};
  return {(after - before) * 1000.0 / static_cast<double>(requests),
          static_cast<double>(requests) / O.Seconds};
}

std::vector<std::uint64_t> ChildrenOf(std::uint64_t Pid) {
  std::vector<std::uint64_t> out;
  std::ifstream in("/proc/" + std::to_string(Pid) + "/task/" + std::to_string(Pid) + "/children");
  for (std::uint64_t child = 0; in >> child;) out.push_back(child);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  TOptions o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--seconds") o.Seconds = std::atoi(v.c_str());
    if (k == "--nginx") o.Nginx = v;
    if (k == "--wrk") o.Wrk = v;
    if (k == "--server-cpus") o.ServerCpus = bench::ParseCpuList(v);
    if (k == "--wrk-cpus") o.WrkCpus = bench::ParseCpuList(v);
  }
  const bench::TCpuSplit split = bench::DefaultCpuSplit();
  if (o.ServerCpus.empty()) o.ServerCpus = split.Servers;
  if (o.WrkCpus.empty()) o.WrkCpus = split.Wrk;
  // Every program started from here on inherits it.
  if (!bench::PinTo(0, o.ServerCpus)) {
    std::fprintf(stderr, "cannot pin the bench to processors %s\n",
                 bench::CpuListText(o.ServerCpus).c_str());
    return 2;
  }
  if (!fs::exists(o.Nginx)) {
    std::fprintf(stderr, "%s not found (scripts/setup installs nginx-light)\n", o.Nginx.c_str());
    return 2;
  }
  std::printf("load before: %s\n", bench::LoadAverage().c_str());

  TTestTempDir work("vessor-bench-e2e");
  const fs::path dir = work.Path;
  TProgram emulator(EmulatorPath(), {}, platform::TChildStdio{false, false});
  if (!emulator.WaitForOutput("listening 127.0.0.1:", kStartWaitMs)) return 1;
  const std::string out = emulator.Output();
  const auto port =
      static_cast<std::uint16_t>(std::atoi(out.c_str() + out.find("listening 127.0.0.1:") + 20));

  struct TCase {
    std::string Name;
    TJson Params;  // the device's id is added
  };
  const std::vector<TCase> cases = {
      {"kkt.getStatus", TJson::object()},
      {"kkt.sendCommand", {{"cmd", {{{"request", "EA=="}}}}}},  // 0x10
  };
  std::printf("servers on processors %s, wrk on %s\n", bench::CpuListText(o.ServerCpus).c_str(),
              bench::CpuListText(o.WrkCpus).c_str());
  std::printf("%-16s %4s %5s %14s %14s %12s %12s %7s\n", "method", "log", "conns", "server us/req",
              "nginx us/req", "server req/s", "nginx req/s", "ratio");
  for (const bool logs : {false, true}) {
    TTestTempDir data("vessor-bench-e2e-data");
    // wrk sends far more than the per-address request limit allows.
    std::vector<std::string> args = {"--max-http-requests-per-ip-per-minute", "0"};
    if (!logs) args.push_back("--no-server-log");
    TServer server(data.Utf8(), args);
    if (!server.Start()) return 1;
    TRpcClient client(server.Port());
    const TJson reg =
        client.Result("kkt.register", {{"name", "E2E"}, {"connection_params", TcpParams(port)}});
    const std::string id = reg.value("id", "");
    client.Result("kkt.connect", {{"kkt_id", id}});

    for (const TCase& c : cases) {
      TJson params = c.Params;
      params["kkt_id"] = id;
      const TJson request = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", c.Name}, {"params", params}};
      const TJson reply = client.Call(c.Name, params);
      if (!reply.contains("result")) {
        std::fprintf(stderr, "%s failed: %s\n", c.Name.c_str(), reply.dump().c_str());
        continue;
      }
      const fs::path script = WriteWrkScript(dir, c.Name, request.dump(), client.Session);

      // nginx answers every POST with the same body, read from a file (a POST to
      // a file is refused with 405, which error_page turns into the file with
      // 200); one worker, keep-alive off, its access log like the server's.
      const fs::path conf = dir / "nginx.conf";
      fs::create_directories(dir / "logs");
      fs::create_directories(dir / "html");
      WriteFile(dir / "html" / "reply.json", client.LastBody);
      const std::uint16_t nginxPort = FreeLoopbackPort();
      const std::string accessLog =
          logs ? "access_log " + (dir / "logs/access.log").string() + ";" : "access_log off;";
      WriteFile(conf, "daemon off;\nmaster_process on;\nworker_processes 1;\npid " +
                          (dir / "nginx.pid").string() + ";\nerror_log " +
                          (dir / "logs/error.log").string() +
                          ";\nevents { worker_connections 1024; }\nhttp {\n  " + accessLog +
                          "\n  keepalive_timeout 0;\n  client_body_temp_path " +
                          (dir / "body").string() + ";\n  root " + (dir / "html").string() +
                          ";\n  server {\n    listen 127.0.0.1:" + std::to_string(nginxPort) +
                          ";\n    location / {\n      default_type \"application/json; "
                          "charset=utf-8\";\n      try_files /reply.json =404;\n"
                          "      error_page 405 =200 /reply.json;\n    }\n  }\n}\n");
      TProgram nginx(o.Nginx, {"-p", dir.string(), "-c", conf.string()},
                     platform::TChildStdio{false, true});
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      std::vector<std::uint64_t> nginxPids = {nginx.ProcessId()};
      for (auto child : ChildrenOf(nginx.ProcessId())) nginxPids.push_back(child);

      for (int conns : {1, 8}) {
        const TCost s = Measure(o, {server.Program()->ProcessId()}, script, server.Port(), conns);
        const TCost n = Measure(o, nginxPids, script, nginxPort, conns);
        std::printf("%-16s %4s %5d %14.1f %14.1f %12.0f %12.0f %7.2f\n", c.Name.c_str(),
                    logs ? "on" : "off", conns, s.UsPerRequest, n.UsPerRequest, s.RequestsPerS,
                    n.RequestsPerS, n.UsPerRequest > 0 ? s.UsPerRequest / n.UsPerRequest : 0.0);
        std::fflush(stdout);
      }
      // The master ends its worker; a killed master would leave the worker behind.
      RunProgram(o.Nginx, {"-p", dir.string(), "-c", conf.string(), "-s", "stop"}, 30000);
      nginx.WaitForExit(30000);
    }
    server.Stop();
  }
  std::printf("load after: %s\n", bench::LoadAverage().c_str());
  return 0;
}
