// The handlers of the server's JSON-RPC methods and what they share: the start
// and finish events, the "connection_params" reader and the resolution of the
// device a request names (a registered device or a direct connection). The
// object holds no state; every handler may run on any connection thread.
#pragma once

#include <cstdint>
#include <string>

#include "server/foundation/api_types.h"
#include "server/foundation/json_utils.h"
#include "server/frontend/rpc_command_router.h"
#include "server/runtime/kkt_bypass_manager.h"
#include "server/runtime/kkt_device.h"
#include "server/runtime/kkt_runtime_registry.h"

namespace vessor {

// The device one request works on, held by a counted use (of the runtime or of
// the direct connection) until ReleaseKktResolution or the resolution's end (its
// handles' destructors give the use back the same way). Handlers work on Device,
// whichever kind it is. Move-only.
struct TKktResolution {
  enum : std::uint8_t { KindRegistered = 0, KindBypass = 1 };
  std::uint8_t Kind = KindRegistered;
  TKktRuntimeUse Runtime;
  TKktBypassUse Bypass;
  // The device of whichever use is held; none once released.
  IKktDevice* Device = nullptr;
  TOptional<TConnectionParams> ConnectionParams;

  // Gives back the counted use now; a second call does nothing. Never raises.
  void ReleaseKktResolution() noexcept {
    Device = nullptr;
    Runtime.Reset();
    Bypass.Reset();
  }
};

// Absent without a "connection_params" member; kRpcInvalidParams "connection_params must be
// object" for any other non-object; an object is read and validated.
TOptional<TConnectionParams> ReadConnectionParams(const TJson& Params);

// The debug events "rpc.command.start" / "rpc.command.finish" of Context.Method
// (verbose logging only).
void LogCommandStart(const TRpcContext& Context);
void LogCommandFinish(const TRpcContext& Context);

// Finds the device by a non-blank "kkt_id", else by "connection_params" among the
// registered devices, else as a direct connection. Raises what the lookups raise;
// on a raise nothing stays acquired.
TKktResolution ResolveKkt(const TRpcContext& Context, const TJson& Params);

// MakeBypassReleasedStatus, the status answered for a direct connection that a
// request has just released, is the direct connection's (kkt_bypass_connection.h).

class TRpcCommands {
 public:
  // Registers all seventeen methods with the router; each handler is called
  // with its method's name in Context.Method.
  void RegisterAll(TRpcCommandRouter& Router);

  // Registration.
  TRpcResult HandleKktRegister(const TRpcContext& Context, const TJson& Params);
  TRpcResult HandleKktUnregister(const TRpcContext& Context, const TJson& Params);
  TRpcResult HandleKktUpdateRegistration(const TRpcContext& Context, const TJson& Params);

  // Device operations.
  TRpcResult HandleKktConnect(const TRpcContext& Context, const TJson& Params);
  TRpcResult HandleKktDisconnect(const TRpcContext& Context, const TJson& Params);
  TRpcResult HandleKktSetManagedMode(const TRpcContext& Context, const TJson& Params);
  TRpcResult HandleKktLock(const TRpcContext& Context, const TJson& Params);
  TRpcResult HandleKktUnlock(const TRpcContext& Context, const TJson& Params);
  TRpcResult HandleKktAdminUnlock(const TRpcContext& Context, const TJson& Params);
  TRpcResult HandleKktSendCommand(const TRpcContext& Context, const TJson& Params);
  TRpcResult HandleKktGetStatus(const TRpcContext& Context, const TJson& Params);

  // Tasks, lists and discovery.
  TRpcResult HandleKktScheduleTask(const TRpcContext& Context, const TJson& Params);
  TRpcResult HandleKktGetTaskStatus(const TRpcContext& Context, const TJson& Params);
  TRpcResult HandleKktCancelTask(const TRpcContext& Context, const TJson& Params);
  TRpcResult HandleKktGetTaskList(const TRpcContext& Context, const TJson& Params);
  TRpcResult HandleKktGetDeviceList(const TRpcContext& Context, const TJson& Params);
  TRpcResult HandleKktSearch(const TRpcContext& Context, const TJson& Params);
};

}  // namespace vessor
