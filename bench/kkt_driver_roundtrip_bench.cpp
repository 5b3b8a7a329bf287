// One command frame round trip through the driver thread host, the wrapper and the
// emulated driver object to an in-process emulator, against a direct exchange of
// the same line with the same emulator over loopback.
// Counter "proc_cpu_us": CPU of the whole process (every thread: the emulator's,
// the host's and the caller's) per operation.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include "bench/process_cpu.h"
#include "emulator/kktemu.h"
#include "server/runtime/kkt_driver_thread_host.h"

namespace {

// Reads the process's CPU around the timed loop (every thread lives throughout).
class TProcessCpuCounter {
 public:
  explicit TProcessCpuCounter(benchmark::State& State)
      : State(State), Start(vessor::bench::ReadProcessCpu(getpid()).CpuMs) {}
  ~TProcessCpuCounter() {
    const double ms = vessor::bench::ReadProcessCpu(getpid()).CpuMs - Start;
    if (State.iterations() > 0)
      State.counters["proc_cpu_us"] = ms * 1000.0 / static_cast<double>(State.iterations());
  }

 private:
  benchmark::State& State;
  double Start;
};

}  // namespace

static void BM_DirectExchange(benchmark::State& State) {
  kktemu::TEmulator emu;
  emu.Start();
  kktemu::TEmulatorClient client;
  client.Connect(emu.Port());
  const std::string line = R"({"op":"Exchange","props":{"TransferHex":"FC01"}})";
  TProcessCpuCounter cpu(State);
  for (auto _ : State) benchmark::DoNotOptimize(client.CallLine(line));
}

static void BM_ThreadHostRoundTrip(benchmark::State& State) {
  kktemu::TEmulator emu;
  emu.Start();
  vessor::TKktDriverThreadHost host("bench");
  vessor::TConnectionParams p;
  p.ConnectionType = "tcp";
  p.IpAddress = vessor::TOptional<std::string>::Some("127.0.0.1");
  p.TcpPort = vessor::TOptional<std::int32_t>::Some(emu.Port());
  p.PlainTransfer = vessor::TOptional<bool>::Some(false);
  std::int32_t code = 0;
  std::string desc;
  if (host.Connect(p, false, "", code, desc) != 0) {
    State.SkipWithError("connect failed");
    return;
  }
  const vessor::TBytes tx = {0xFC, 0x01};
  vessor::TBytes rx;
  std::int64_t elapsed = 0;
  TProcessCpuCounter cpu(State);
  for (auto _ : State) {
    if (host.SendCommand(tx, rx, 5000, elapsed, code, desc) != 0) {
      State.SkipWithError("exchange failed");
      break;
    }
  }
}

// The wrapper and the emulated driver object on the calling thread: splits the
// host thread's share from the driver object's.
static void BM_WrapperOnCallingThread(benchmark::State& State) {
  kktemu::TEmulator emu;
  emu.Start();
  vessor::TKktDriver driver;
  vessor::TConnectionParams p;
  p.ConnectionType = "tcp";
  p.IpAddress = vessor::TOptional<std::string>::Some("127.0.0.1");
  p.TcpPort = vessor::TOptional<std::int32_t>::Some(emu.Port());
  p.PlainTransfer = vessor::TOptional<bool>::Some(false);
  if (driver.Connect(p, false, "") != 0) {
    State.SkipWithError("connect failed");
    return;
  }
  const vessor::TBytes tx = {0xFC, 0x01};
  vessor::TBytes rx;
  TProcessCpuCounter cpu(State);
  for (auto _ : State) {
    if (driver.SendCommand(tx, rx, 5000) != 0) {
      State.SkipWithError("exchange failed");
      break;
    }
  }
}

// The host's two hand-overs alone: a driver whose SendCommand returns at once, so
// what is left is the wake of the host, the wake of the caller and their waits.
static void BM_ThreadHostHandOverOnly(benchmark::State& State) {
  struct TInstantDriver : vessor::TKktDriver {
    using vessor::TKktDriver::TKktDriver;
    std::int32_t SendCommand(const vessor::TBytes& Request, vessor::TBytes& Response,
                             std::int32_t) override {
      Response = Request;
      return 0;
    }
  };
  vessor::SetKktDriverClass([](const vessor::TKktDriverSettings& Settings) {
    return std::unique_ptr<vessor::TKktDriver>(std::make_unique<TInstantDriver>(Settings));
  });
  {
    vessor::TKktDriverThreadHost host("bench");
    host.CreateDriver();
    const vessor::TBytes tx = {0xFC, 0x01};
    vessor::TBytes rx;
    std::int64_t elapsed = 0;
    std::int32_t code = 0;
    std::string desc;
    TProcessCpuCounter cpu(State);
    for (auto _ : State) host.SendCommand(tx, rx, 5000, elapsed, code, desc);
  }
  vessor::SetKktDriverClass({});
}

BENCHMARK(BM_DirectExchange)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_WrapperOnCallingThread)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ThreadHostRoundTrip)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ThreadHostHandOverOnly)->MinTime(2.0)->UseRealTime();
BENCHMARK_MAIN();
