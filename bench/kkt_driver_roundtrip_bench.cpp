// One command frame round trip through the driver thread host, the wrapper and the
// emulated driver object to an in-process emulator, against a direct exchange of
// the same line with the same emulator over loopback.
#include <benchmark/benchmark.h>

#include "emulator/kktemu.h"
#include "server/runtime/kkt_driver_thread_host.h"

static void BM_DirectExchange(benchmark::State& State) {
  kktemu::TEmulator emu;
  emu.Start();
  kktemu::TEmulatorClient client;
  client.Connect(emu.Port());
  const std::string line = R"({"op":"Exchange","props":{"TransferHex":"FC01"}})";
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
  for (auto _ : State) {
    if (driver.SendCommand(tx, rx, 5000) != 0) {
      State.SkipWithError("exchange failed");
      break;
    }
  }
}

BENCHMARK(BM_DirectExchange)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_WrapperOnCallingThread)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ThreadHostRoundTrip)->MinTime(2.0)->UseRealTime();
BENCHMARK_MAIN();
