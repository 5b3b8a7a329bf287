// kkt.getDeviceList with many registered devices against a bare dump of the
// same reply document. The devices are in-process emulators, registered through
// the JSON-RPC processor as a client would; nothing is discovered.
//   BM_DeviceList_Dump      DumpJson of the parsed reply (the floor)
//   BM_DeviceList_Build     the method alone: the list (its reply text) built and freed
//   BM_DeviceList_Statuses  the status records alone, as the method reads them
//   BM_DeviceList_Processor TJsonRpcServer::ProcessRequest of the request
//   BM_DeviceList_Handler   the HTTP request handler: session, processor and the
//                           reply body as the listener sends it (no socket)
//   BM_DeviceStatus_Processor kkt.getStatus of one of the devices through the processor
// The server log is off, as in http_load_bench: the figures are the front's own.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "emulator/kktemu.h"
#include "server/foundation/json_utils.h"
#include "server/foundation/logger.h"
#include "server/frontend/http.h"
#include "server/frontend/json_rpc.h"
#include "server/frontend/rpc_stack.h"
#include "server/runtime/kkt_bypass_manager.h"
#include "server/runtime/kkt_driver.h"
#include "server/runtime/kkt_runtime_registry.h"
#include "server/testing/service_options.h"
#include "server/testing/temp_dir.h"

namespace {

using vessor::TJson;

const std::string kRequest =
    R"({"jsonrpc":"2.0","method":"kkt.getDeviceList","params":{"scope":"all"},"id":1})";

struct TDevices {
  explicit TDevices(int Count) {
    Context.SessionId = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
    Context.ClientIp = "127.0.0.1";
    Stack.Lend(Context);
    for (int i = 0; i < Count; ++i) {
      kktemu::TDeviceConfig config;
      config.SerialNumber = "00105500" + std::to_string(10000 + i);
      config.Name = "Emulated KKT " + std::to_string(i);
      Emulators.push_back(std::make_unique<kktemu::TEmulator>(config));
      Emulators.back()->Start();
      TJson params = {{"connection_type", "tcp"},
                      {"ip_address", "127.0.0.1"},
                      {"tcp_port", Emulators.back()->Port()}};
      TJson request = {
          {"jsonrpc", "2.0"},
          {"id", 1},
          {"method", "kkt.register"},
          {"params", {{"name", "Device " + std::to_string(i)}, {"connection_params", params}}}};
      Server.ProcessRequest(vessor::DumpJson(request), Context);
    }
  }
  ~TDevices() { Stack.Stop(); }

  // The server log off and the stand-in driver's defaults, before the stack
  // logs or loads anything.
  static vessor::TKktServiceOptions StackOptions(const vessor::TTestTempDir& Dir) {
    vessor::InitLogger("", false, false, 0, 0);
    vessor::SetDefaultKktDriverSettings(vessor::TKktDriverSettings());
    return vessor::InProcessServiceOptions(Dir.Utf8());
  }

  vessor::TTestTempDir Dir{"vessor-bench-devlist"};
  std::vector<std::unique_ptr<kktemu::TEmulator>> Emulators;
  vessor::TRpcStack Stack{StackOptions(Dir)};
  vessor::TJsonRpcServer Server{Stack.Router(), 30000, 3000};
  vessor::TRpcContext Context;
};

TDevices& Devices(int Count) {
  static std::unique_ptr<TDevices> devices;
  static int count = -1;
  if (count != Count) {
    devices.reset();
    devices = std::make_unique<TDevices>(Count);
    count = Count;
  }
  return *devices;
}

void BM_DeviceList_Dump(benchmark::State& State) {
  TDevices& d = Devices(static_cast<int>(State.range(0)));
  const TJson reply = vessor::ParseJson(d.Server.ProcessRequest(kRequest, d.Context));
  std::size_t bytes = 0;
  for (auto _ : State) {
    std::string text = vessor::DumpJson(reply);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  State.counters["reply_bytes"] = static_cast<double>(bytes);
  State.counters["devices"] = static_cast<double>(reply["result"].size());
}

void BM_DeviceList_Build(benchmark::State& State) {
  TDevices& d = Devices(static_cast<int>(State.range(0)));
  const TJson params = {{"scope", "all"}};
  for (auto _ : State)
    benchmark::DoNotOptimize(d.Stack.Router().Execute("kkt.getDeviceList", d.Context, params));
}

void BM_DeviceList_Statuses(benchmark::State& State) {
  TDevices& d = Devices(static_cast<int>(State.range(0)));
  for (auto _ : State) {
    benchmark::DoNotOptimize(d.Stack.Registry().GetDeviceStatuses());
    benchmark::DoNotOptimize(d.Stack.Bypass().GetStatuses());
  }
}

void BM_DeviceList_Processor(benchmark::State& State) {
  TDevices& d = Devices(static_cast<int>(State.range(0)));
  for (auto _ : State) benchmark::DoNotOptimize(d.Server.ProcessRequest(kRequest, d.Context));
}

void BM_DeviceList_Handler(benchmark::State& State) {
  TDevices& d = Devices(static_cast<int>(State.range(0)));
  vessor::TKktHttpServer http(
      1048576, 0, [&d](vessor::TRpcRequestBody& Body, const vessor::TRpcContext& Context) {
        vessor::TRpcContext context = Context;
        d.Stack.Lend(context);
        return d.Server.ProcessParsedRequest(Body, context);
      });
  vessor::THttpRequest request;
  request.Method = "POST";
  request.Url = "/v1/rpc";
  request.RemoteAddress = "127.0.0.1";
  request.Headers.push_back({"X-Kkt-Session-Id", d.Context.SessionId});
  request.Body = kRequest;
  request.BodyBytes = kRequest.size();
  for (auto _ : State) {
    vessor::THttpResponse response;
    http.HandleRequest(request, response);
    if (response.StatusCode != 200) {
      State.SkipWithError("HTTP status is not 200");
      break;
    }
    benchmark::DoNotOptimize(response.Body);
  }
}

void BM_DeviceStatus_Processor(benchmark::State& State) {
  TDevices& d = Devices(static_cast<int>(State.range(0)));
  const std::string request = vessor::DumpJson(
      TJson{{"jsonrpc", "2.0"},
            {"method", "kkt.getStatus"},
            {"params", {{"kkt_id", d.Stack.Registry().GetDeviceStatuses().at(0).Id}}},
            {"id", 1}});
  for (auto _ : State) benchmark::DoNotOptimize(d.Server.ProcessRequest(request, d.Context));
}

// Every case with 100 devices, then every case with 500: the devices are set
// up once for each count.
BENCHMARK(BM_DeviceList_Dump)->Arg(100);
BENCHMARK(BM_DeviceList_Build)->Arg(100);
BENCHMARK(BM_DeviceList_Statuses)->Arg(100);
BENCHMARK(BM_DeviceList_Processor)->Arg(100);
BENCHMARK(BM_DeviceList_Handler)->Arg(100);
BENCHMARK(BM_DeviceStatus_Processor)->Arg(100);
BENCHMARK(BM_DeviceList_Dump)->Arg(500);
BENCHMARK(BM_DeviceList_Build)->Arg(500);
BENCHMARK(BM_DeviceList_Statuses)->Arg(500);
BENCHMARK(BM_DeviceList_Processor)->Arg(500);
BENCHMARK(BM_DeviceList_Handler)->Arg(500);
BENCHMARK(BM_DeviceStatus_Processor)->Arg(500);

}  // namespace

BENCHMARK_MAIN();
