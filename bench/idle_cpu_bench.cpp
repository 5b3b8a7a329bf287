// What an idle server costs: harnwick runs as the real program with no device,
// then with N registered, managed and connected emulated devices (one
// kkt-emulator process serving them all, one loopback port each), and its CPU
// time and context switches over a quiet period are read from /proc.
//
//   idle_cpu_bench [--devices N] [--seconds S]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/process_cpu.h"
#include "server/foundation/test_temp_dir.h"
#include "tests/whole_server_harness.h"

namespace {

using namespace vessor;
using namespace vessor::wholetest;

struct TIdle {
  double CpuMsPerS = 0;
  double SwitchesPerS = 0;
  std::string Threads;  // wake-ups by thread
};

TIdle Measure(std::uint64_t Pid, int Seconds) {
  // Let start-up work (first connections, first metrics) settle.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const bench::TProcessCpu a = bench::ReadProcessCpu(Pid);
  std::this_thread::sleep_for(std::chrono::seconds(Seconds));
  const bench::TProcessCpu b = bench::ReadProcessCpu(Pid);
  return {(b.CpuMs - a.CpuMs) / Seconds, static_cast<double>(b.Switches - a.Switches) / Seconds,
          bench::ThreadWakeGroups(a, b, Seconds)};
}

bool AllConnected(TRpcClient& Client, int Devices) {
  for (int attempt = 0; attempt < 600; ++attempt) {
    const TJson list = Client.Result("kkt.getDeviceList", {{"scope", "registered"}});
    int connected = 0;
    for (const TJson& d : list)
      if (d.value("connected", false)) ++connected;
    if (connected == Devices) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  int devices = 100, seconds = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--devices") devices = std::atoi(argv[i + 1]);
    if (k == "--seconds") seconds = std::atoi(argv[i + 1]);
  }
  std::printf("load before: %s\n", bench::LoadAverage().c_str());

  TIdle empty;
  {
    TTestTempDir dir("vessor-bench-idle");
    TServer server(dir.Utf8());
    if (!server.Start()) return 1;
    empty = Measure(server.Program()->ProcessId(), seconds);
    server.Stop();
  }
  std::printf("no device:  %.3f ms/s CPU, %.1f context switches/s\n  threads: %s\n",
              empty.CpuMsPerS, empty.SwitchesPerS, empty.Threads.c_str());
  std::fflush(stdout);

  TProgram emulator(EmulatorPath(), {"--devices", std::to_string(devices)},
                    platform::TChildStdio{false, false});
  std::vector<std::uint16_t> ports;
  for (int attempt = 0; attempt < 600 && static_cast<int>(ports.size()) < devices; ++attempt) {
    ports.clear();
    for (const std::string& line : SplitLines(emulator.Output()))
      if (line.rfind("listening 127.0.0.1:", 0) == 0)
        ports.push_back(static_cast<std::uint16_t>(std::atoi(line.c_str() + 20)));
    if (static_cast<int>(ports.size()) < devices)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (static_cast<int>(ports.size()) < devices) {
    std::fprintf(stderr, "kkt-emulator did not start %d devices\n", devices);
    return 1;
  }

  TTestTempDir dir("vessor-bench-idle");
  TServer server(dir.Utf8());
  if (!server.Start()) return 1;
  TRpcClient client(server.Port());
  for (int i = 0; i < devices; ++i) {
    const TJson reg = client.Result("kkt.register", {{"name", "Idle " + std::to_string(i)},
                                                     {"connection_params", TcpParams(ports[i])}});
    client.Result("kkt.setManagedMode", {{"kkt_id", reg.value("id", "")}, {"managed", true}});
  }
  if (!AllConnected(client, devices)) {
    std::fprintf(stderr, "not every device connected\n");
    return 1;
  }
  const TIdle busy = Measure(server.Program()->ProcessId(), seconds);
  server.Stop();
  std::printf("%d devices: %.3f ms/s CPU, %.1f context switches/s\n  threads: %s\n", devices,
              busy.CpuMsPerS, busy.SwitchesPerS, busy.Threads.c_str());
  std::printf("per device above no device: %.4f ms/s CPU, %.2f context switches/s\n",
              (busy.CpuMsPerS - empty.CpuMsPerS) / devices,
              (busy.SwitchesPerS - empty.SwitchesPerS) / devices);
  std::printf("load after: %s\n", bench::LoadAverage().c_str());
  return 0;
}
