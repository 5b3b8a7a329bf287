// The method handlers as a client reaches them: the server's RPC stack over
// in-process emulated devices and the JSON-RPC processor. Test code only.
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
#include "server/frontend/rpc_stack.h"
#include "server/runtime/kkt_bypass_manager.h"
#include "server/runtime/kkt_driver.h"
#include "server/runtime/kkt_runtime.h"
#include "server/runtime/kkt_runtime_registry.h"
#include "server/runtime/tasks.h"
#include "server/testing/service_options.h"
#include "server/testing/temp_dir.h"

namespace vessor {

class RpcCommandsFixture : public ::testing::Test {
 protected:
  // The emulated devices listen on EmulatorAddress, a loopback address.
  explicit RpcCommandsFixture(const std::string& EmulatorAddress = "127.0.0.1") {
    EmulatorA.Start(0, EmulatorAddress);
    EmulatorB.Start(0, EmulatorAddress);
    Context.SessionId = "session-a";
    Context.ClientIp = "127.0.0.1";
    Stack.Lend(Context);
  }
  // Tasks, then direct connections and runtimes stop before the emulators go away.
  ~RpcCommandsFixture() override { Stack.Stop(); }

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

  // The stand-in driver without an access code, whatever default an earlier
  // test of this process (a started server) left behind; set before the stack
  // loads anything.
  static TKktServiceOptions StackOptions(const TTestTempDir& Dir) {
    SetDefaultKktDriverSettings(TKktDriverSettings());
    return InProcessServiceOptions(Dir.Utf8());
  }

  TTestTempDir Dir{"vessor-rpc-test"};
  kktemu::TEmulator EmulatorA;
  kktemu::TEmulator EmulatorB;
  // The task manager's scheduler runs on this clock.
  TFakeClock TaskClock;
  TRpcStack Stack{StackOptions(Dir), TaskClock};
  TKktRuntimeRegistry* const Registry = &Stack.Registry();
  TKktBypassManager* const Bypass = &Stack.Bypass();
  TTaskManager* const Tasks = &Stack.Tasks();
  TRpcCommandRouter& Router = Stack.Router();
  // For calling handlers directly; the commands hold no state of their own.
  TRpcCommands Commands;
  TJsonRpcServer Server{Router, 30000, 100};
  TRpcContext Context;
};

}  // namespace vessor
