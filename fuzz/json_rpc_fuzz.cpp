// The JSON-RPC processor over any request body, with the real method table
// over a registry, direct connections and tasks of emulated devices (one
// in-process emulator on loopback). The emulated driver dials loopback only.
//
// Discovery starts this program as its helper child, as the server starts
// itself; that mode is served before any fuzzing starts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "emulator/kktemu.h"
#include "server/foundation/logger.h"
#include "server/frontend/json_rpc.h"
#include "server/frontend/rpc_stack.h"
#include "server/platform/environment.h"
#include "server/runtime/discovery.h"
#include "server/runtime/kkt_driver.h"
#include "server/testing/service_options.h"

namespace {

struct TEnvironment {
  TEnvironment() {
    Dir = std::filesystem::temp_directory_path() /
          ("vessor-rpc-fuzz-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(Dir);
    Emulator.Start();
    vessor::SetDefaultKktDriverSettings(vessor::TKktDriverSettings());
    vessor::TKktServiceOptions services = vessor::InProcessServiceOptions(Dir.string());
    // Whatever the defaults become: no update, no log, no registration by
    // itself, and direct connections shared between sessions.
    services.Registry.AutoRegisterByConnectionParams = false;
    services.Bypass.TrafficLogEnabled = false;
    services.Bypass.SharedEnabled = true;
    services.Registry.Runtime.FirmwareUpdateEnabled = false;
    services.Registry.Runtime.RegisteredKktDriverLogEnabled = false;
    Stack = std::make_unique<vessor::TRpcStack>(services);
    Server = std::make_unique<vessor::TJsonRpcServer>(Stack->Router(), 600000, 1000);
    Context.SessionId = "fuzz-session";
    Context.ClientIp = "127.0.0.1";
    Stack->Lend(Context);
  }

  std::filesystem::path Dir;
  kktemu::TEmulator Emulator;
  std::unique_ptr<vessor::TRpcStack> Stack;
  std::unique_ptr<vessor::TJsonRpcServer> Server;
  vessor::TRpcContext Context;
};

TEnvironment* g_Env = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* Argc, char*** Argv) {
  const std::vector<std::string> args = vessor::platform::CommandLineArguments(*Argc, *Argv);
  if (std::optional<int> code = vessor::HandleDiscoveryHelperMode(args)) std::exit(*code);
  // The server log off: the handlers' lines would only slow the runs down.
  vessor::InitLogger("", false, false, 0, 0);
  // Lives for the whole run; the process ends with it.
  static TEnvironment env;
  g_Env = &env;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  const std::string body(reinterpret_cast<const char*>(Data), Size);
  (void)g_Env->Server->ProcessRequest(body, g_Env->Context);
  return 0;
}
