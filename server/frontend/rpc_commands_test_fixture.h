// The method handlers as a client reaches them: a real registry and bypass
// manager over in-process emulated devices, the router filled by RegisterAll
// and the JSON-RPC processor. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "emulator/kktemu.h"
#include "server/foundation/clock.h"
#include "server/foundation/json_utils.h"
#include "server/frontend/json_rpc.h"
#include "server/frontend/rpc_commands.h"
#include "server/runtime/kkt_bypass_manager.h"
#include "server/runtime/kkt_driver.h"
#include "server/runtime/kkt_runtime.h"
#include "server/runtime/kkt_runtime_registry.h"
#include "server/runtime/tasks.h"
#include "server/testing/temp_dir.h"

namespace vessor {

class RpcCommandsFixture : public ::testing::Test {
 protected:
  RpcCommandsFixture() : Dir("vessor-rpc-test") {
    // The stand-in driver without an access code, whatever default an earlier
    // test of this process (a started server) left behind.
    SetDefaultKktDriverSettings(TKktDriverSettings());
    EmulatorA.Start();
    EmulatorB.Start();
    Registry =
        std::make_unique<TKktRuntimeRegistry>(TKktRuntimeRegistryOptions{.DataDir = Dir.Utf8()});
    Bypass = std::make_unique<TKktBypassManager>(TKktBypassOptions{.DataDir = Dir.Utf8(),
                                                                   .IdleTimeoutMs = 300000,
                                                                   .CleanupIntervalMs = 30000,
                                                                   .MaxConnections = 0,
                                                                   .MaxPerIp = 0,
                                                                   .MaxPerSession = 0});
    Commands.RegisterAll(Router);
    Context.SessionId = "session-a";
    Context.ClientIp = "127.0.0.1";
    Context.Registry = Registry.get();
    Context.Bypass = Bypass.get();
    Tasks = std::make_unique<TTaskManager>(MakeRegistryTaskRuntimeSource(*Registry),
                                           TDriverInstallerOptions{.Enabled = false}, TaskClock);
    Context.Tasks = Tasks.get();
  }
  ~RpcCommandsFixture() override {
    // Tasks end before the devices they run on.
    if (Tasks) Tasks->Stop();
    // Direct connections and runtimes stop before the emulators go away.
    if (Bypass) Bypass->StopAll();
    if (Registry) Registry->StopAll();
  }

  // {"connection_type":"tcp","ip_address":"127.0.0.1","tcp_port":Port}
  static TJson TcpParams(std::uint16_t Port) {
    return TJson{{"connection_type", "tcp"}, {"ip_address", "127.0.0.1"}, {"tcp_port", Port}};
  }

  // The whole reply to one request with id 1 (null for a notification).
  TJson Call(const std::string& Method, const TJson& Params, const std::string& Session = "") {
    TJson request = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", Method}, {"params", Params}};
    TRpcContext ctx = Context;
    if (!Session.empty()) ctx.SessionId = Session;
    const std::string reply = Server.ProcessRequest(DumpJson(request), ctx);
    return reply.empty() ? TJson() : ParseJson(reply);
  }
  // The result of a call that must succeed.
  TJson Result(const std::string& Method, const TJson& Params, const std::string& Session = "") {
    const TJson reply = Call(Method, Params, Session);
    EXPECT_TRUE(reply.contains("result")) << Method << ": " << DumpJson(reply);
    return reply.contains("result") ? reply["result"] : TJson();
  }
  // The error object of a call that must fail.
  TJson Error(const std::string& Method, const TJson& Params, const std::string& Session = "") {
    const TJson reply = Call(Method, Params, Session);
    EXPECT_TRUE(reply.contains("error")) << Method << ": " << DumpJson(reply);
    return reply.contains("error") ? reply["error"] : TJson();
  }
  // Registers the device of Emulator and returns its id.
  std::string Register(const std::string& Name, const kktemu::TEmulator& Emulator) {
    const TJson result =
        Result("kkt.register", {{"name", Name}, {"connection_params", TcpParams(Emulator.Port())}});
    return result.value("id", "");
  }
  // Counted uses of the registered device Id that requests still hold; -1 when
  // the device is not registered.
  std::int32_t RuntimeUses(const std::string& Id) {
    TKktRuntime* runtime = nullptr;
    if (!Registry->TryAcquireRuntime(Id, "test", runtime)) return -1;
    const std::int32_t uses = runtime->GetActiveUses() - 1;
    Registry->ReleaseRuntime(runtime, "test");
    return uses;
  }
  // Counted uses of the direct connection to Params that requests still hold;
  // -1 when there is no such connection.
  std::int32_t BypassUses(const TJson& Params) {
    TKktBypassConnection* connection = nullptr;
    if (!Bypass->AcquireExisting("", ConnectionParamsFromJson(&Params), "test", connection))
      return -1;
    const std::int32_t uses = connection->ActiveUses() - 1;
    Bypass->ReleaseUse(connection, "test");
    return uses;
  }

  TTestTempDir Dir;
  kktemu::TEmulator EmulatorA;
  kktemu::TEmulator EmulatorB;
  std::unique_ptr<TKktRuntimeRegistry> Registry;
  std::unique_ptr<TKktBypassManager> Bypass;
  TRpcCommandRouter Router;
  TRpcCommands Commands;
  TJsonRpcServer Server{Router, 30000, 100};
  TRpcContext Context;
  // The task manager over the registry; its scheduler runs on this clock.
  TFakeClock TaskClock;
  std::unique_ptr<TTaskManager> Tasks;
};

}  // namespace vessor
