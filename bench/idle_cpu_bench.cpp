// What an idle server costs: two harnwick processes run side by side, as the
// real program, one with no device and one with N registered, managed and
// connected emulated devices (one kkt-emulator process serving them all, one
// loopback port each), and the CPU time and context switches of both over the
// same quiet period are read from /proc, every 200 ms so that threads that
// start or end inside the window are counted too (and their number shown).
//
//   idle_cpu_bench [--devices N] [--seconds S]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/process_cpu.h"
#include "server/testing/temp_dir.h"
#include "tests/whole_server_harness.h"

namespace {

using namespace vessor;
using namespace vessor::wholetest;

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

  TTestTempDir busyDir("vessor-bench-idle");
  TServer busy(busyDir.Utf8());
  if (!busy.Start()) return 1;
  TRpcClient client(busy.Port());
  for (int i = 0; i < devices; ++i) {
    const TJson reg = client.Result("kkt.register", {{"name", "Idle " + std::to_string(i)},
                                                     {"connection_params", TcpParams(ports[i])}});
    client.Result("kkt.setManagedMode", {{"kkt_id", reg.value("id", "")}, {"managed", true}});
  }
  if (!AllConnected(client, devices)) {
    std::fprintf(stderr, "not every device connected\n");
    return 1;
  }
  TTestTempDir emptyDir("vessor-bench-idle");
  TServer empty(emptyDir.Utf8());
  if (!empty.Start()) return 1;

  // Let start-up work (first connections, first metrics) settle.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  bench::TProcessWindow e(empty.Program()->ProcessId()), d(busy.Program()->ProcessId());
  e.Sample(true);
  d.Sample(true);
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  for (auto next = start; next < end;) {
    next = std::min(end, next + std::chrono::milliseconds(200));
    std::this_thread::sleep_until(next);
    e.Sample(false);
    d.Sample(false);
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  busy.Stop();
  empty.Stop();
  auto show = [s](const char* Name, const bench::TProcessWindow& W) {
    std::printf(
        "%-12s %.3f ms/s CPU, %.1f context switches/s, threads started %d, ended %d\n  threads: "
        "%s\n",
        Name, W.CpuMs() / s, static_cast<double>(W.Switches()) / s, W.Started, W.Ended,
        W.WakeGroups(s).c_str());
  };
  show("no device:", e);
  const std::string name = std::to_string(devices) + " devices:";
  show(name.c_str(), d);
  std::printf(
      "per device above no device: %.4f ms/s CPU, %.2f context switches/s\n",
      (d.CpuMs() - e.CpuMs()) / s / devices,
      (static_cast<double>(d.Switches()) - static_cast<double>(e.Switches())) / s / devices);
  std::printf("load after: %s\n", bench::LoadAverage().c_str());
  return 0;
}
