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
  // A registered device found by its id rather than by its connection parameters.
  bool ById = false;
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

// Params when it is an object; kRpcInvalidParams "params object expected" otherwise.
const TJson& RequireParamsObject(const TJson& Params);

// The debug events "rpc.command.start" / "rpc.command.finish" of Context.Method
// (verbose logging only).
void LogCommandStart(const TRpcContext& Context);
void LogCommandFinish(const TRpcContext& Context);

// What a request takes when no registered device has its connection parameters.
enum class EKktDirectLookup : std::uint8_t {
  Open,              // the direct connection, opened when there is none
  Existing,          // an existing one only, its owner checked as the manager does
  ExistingAnyOwner,  // an existing one only, whoever owns it
};

// How one kind of request finds its device: the direct lookup, the use contexts
// it takes uses under, the refusal when it names no device, and whether the
// "rpc.resolve" events are written.
struct TKktLookupPolicy {
  EKktDirectLookup Direct;
  const char* Purpose;        // of a registered device's use
  const char* BypassPurpose;  // of a direct connection's use
  const char* NothingNamed;   // kRpcInvalidParams message without an id or parameters
  bool LogEvents;
};

// The device operations (connect, disconnect, lock, unlock, sendCommand).
inline constexpr TKktLookupPolicy kKktOperationLookup{
    EKktDirectLookup::Open, "rpc.resolve", "rpc.resolve.bypass",
    "Either kkt_id or connection_params must be specified", true};
// kkt.getStatus: opens nothing.
inline constexpr TKktLookupPolicy kKktStatusLookup{
    EKktDirectLookup::Existing, "getStatus", "getStatus.bypass",
    "Either kkt_id or connection_params must be specified", false};
// kkt.adminUnlock: opens nothing, and unlocks whoever holds the lock.
inline constexpr TKktLookupPolicy kKktAdminUnlockLookup{
    EKktDirectLookup::ExistingAnyOwner, "adminUnlock", "adminUnlock.bypass",
    "Either kkt_id/id or connection_params must be specified", false};

// Finds the device by a non-blank KktId (exactly as given), else by Params among
// the registered devices, else as a direct connection as Policy says. With
// EKktDirectLookup::Open and no bypass manager, kRpcKktNotFound "KKT not found by
// connection parameters and bypass mode is unavailable"; with the other lookups,
// nothing found is a resolution without a Device (the caller answers it).
// Raises what the lookups raise; on a raise nothing stays acquired.
TKktResolution ResolveKkt(const TRpcContext& Context, const TOptional<std::string>& KktId,
                          const TOptional<TConnectionParams>& Params,
                          const TKktLookupPolicy& Policy);
// The device of a device operation: "kkt_id" and "connection_params" (read, and so
// validated, even when the id decides) with kKktOperationLookup;
// kRpcInvalidParams "params object expected" for params that are no object.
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
