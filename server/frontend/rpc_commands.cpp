/*
 * Finds the device a request names, registers and removes devices, and binds the handlers to the
 * router's method names. ResolveKkt turns an id or connection parameters into a counted use of a
 * registered device or of a direct connection, and device handlers work through that use.
 * Registering a device or changing its registration first reserves the target with the bypass
 * manager, so that direct connections make way for the registered device. The wrappers made by
 * RegisterAll put the method name into the context that the start and finish events read.
 */
#include "server/frontend/rpc_commands.h"

#include <exception>
#include <string>

#include "server/foundation/errors.h"
#include "server/foundation/logger.h"
#include "server/frontend/sessions.h"
#include "server/runtime/kkt_bypass_connection.h"
#include "server/runtime/kkt_bypass_manager.h"
#include "server/runtime/kkt_runtime.h"
#include "server/runtime/kkt_runtime_registry.h"

namespace vessor {

namespace {

void LogResolvedRuntime(const TRpcContext& Context, const TKktRuntime& Runtime) {
  LogDebugEvent("rpc.resolve.result", "session=" + SessionIdForLog(Context.SessionId) +
                                          ", scope=registered, kkt_id=" + Runtime.GetKktId());
}

}  // namespace

TOptional<TConnectionParams> ReadConnectionParams(const TJson& Params) {
  if (!Params.is_object()) return TOptional<TConnectionParams>::None();
  const auto it = Params.find("connection_params");
  if (it == Params.end()) return TOptional<TConnectionParams>::None();
  // A member that is present but null also lands here: only a missing member counts as absent.
  if (!it->is_object())
    throw EVessorException(kRpcInvalidParams, "connection_params must be object");
  return TOptional<TConnectionParams>::Some(ConnectionParamsFromJson(&*it));
}

void LogCommandStart(const TRpcContext& Context) {
  if (!IsVerboseLogging()) return;
  LogDebugEvent("rpc.command.start", "method=" + std::string(Context.Method) +
                                         ", session=" + SessionIdForLog(Context.SessionId) +
                                         ", client_ip=" + Context.ClientIp);
}

// Handlers call this as one of their last steps, so a request that raised has a start event and no
// finish event.
void LogCommandFinish(const TRpcContext& Context) {
  if (!IsVerboseLogging()) return;
  LogDebugEvent("rpc.command.finish", "method=" + std::string(Context.Method) +
                                          ", session=" + SessionIdForLog(Context.SessionId));
}

TKktResolution ResolveKkt(const TRpcContext& Context, const TOptional<std::string>& KktId,
                          const TOptional<TConnectionParams>& Params,
                          const TKktLookupPolicy& Policy) {
  TKktResolution result;
  result.ConnectionParams = Params;
  // The log texts are built only when the policy writes them.
  auto session = [&] { return SessionIdForLog(Context.SessionId); };
  // Reads result.Runtime, so it may be called only after the runtime handle has been filled.
  auto logRegistered = [&] {
    if (Policy.LogEvents) LogResolvedRuntime(Context, *result.Runtime);
  };

  // Trimming only decides whether the id is blank; the lookup gets the untrimmed text. An id of
  // three spaces falls through to the connection parameters, while " 5 " is looked up with its
  // spaces.
  if (KktId.HasValue && !TrimText(KktId.Value).empty()) {
    if (Policy.LogEvents)
      LogDebugEvent("rpc.resolve", "session=" + session() + ", by=kkt_id, kkt_id=" + KktId.Value);
    // The handle takes the use in the same expression that acquires it, so whatever raises later
    // still gives it back. The same Purpose goes to the acquire and to the handle.
    result.Runtime = TKktRuntimeUse(*Context.Registry,
                                    Context.Registry->AcquireRuntime(KktId.Value, Policy.Purpose),
                                    Policy.Purpose);
    result.Device = result.Runtime.Get();
    result.ById = true;
    logRegistered();
    return result;
  }
  // From here on Params has a value. Callers that get a resolution without a Device rely on this
  // when they read their parameters for the answer.
  if (!Params.HasValue) throw EVessorException(kRpcInvalidParams, Policy.NothingNamed);

  if (Policy.LogEvents)
    LogDebugEvent("rpc.resolve", "session=" + session() + ", by=connection_params");
  const TConnectionParams& params = Params.Value;
  TKktBypassManager* const bypass = Context.Bypass;
  // A second round happens only under Open, when AcquireConnection returns no connection. The
  // other paths return, raise or leave the switch with a connection.
  for (;;) {
    // Read before the registered devices are looked at: a registration of this
    // target that ends after the look sends the request back to them (the
    // registration hold, kkt_bypass_manager.h).
    const std::uint64_t seen = bypass != nullptr && Policy.Direct == EKktDirectLookup::Open
                                   ? bypass->RegistrationGeneration()
                                   : 0;
    // A raw pointer holding a counted use once the call succeeds, so it goes into the handle
    // before anything else is done with it.
    TKktRuntime* found = nullptr;
    if (Context.Registry->TryAcquireRuntimeByConnection(params, Policy.Purpose, found)) {
      result.Runtime = TKktRuntimeUse(*Context.Registry, found, Policy.Purpose);
      result.Device = result.Runtime.Get();
      logRegistered();
      return result;
    }
    TKktBypassConnection* connection = nullptr;
    switch (Policy.Direct) {
      case EKktDirectLookup::Open:
        if (bypass == nullptr)
          throw EVessorException(
              kRpcKktNotFound,
              "KKT not found by connection parameters and bypass mode is unavailable",
              BuildNotFoundErrorData("bypass_unavailable", "",
                                     Context.Registry->GetConnectionKey(params)));
        // The generation read at the top of this round goes along, so that the manager can tell
        // whether a registration has ended since. Reading it after the registry lookup would miss
        // one that ended in between.
        connection = bypass->AcquireConnection(Context.SessionId, Context.ClientIp, params,
                                               Policy.BypassPurpose, &seen);
        // None: a registration of this target ran meanwhile, and the device may be
        // registered now.
        if (connection == nullptr) continue;
        break;
      case EKktDirectLookup::Existing:
        // The result returned here has no Device and still says KindRegistered, so callers must
        // test Device before Kind. ConnectionParams is already filled in.
        if (bypass == nullptr ||
            !bypass->AcquireExisting(Context.SessionId, params, Policy.BypassPurpose, connection))
          return result;
        break;
      case EKktDirectLookup::ExistingAnyOwner:
        if (bypass == nullptr ||
            !bypass->FindForAdminUnlock(params, Policy.BypassPurpose, connection))
          return result;
        break;
    }
    result.Kind = TKktResolution::KindBypass;
    // The manager cannot be null here: each case above raises or returns without one.
    result.Bypass = TKktBypassUse(*bypass, connection, Policy.BypassPurpose);
    result.Device = result.Bypass.Get();
    if (Policy.LogEvents)
      LogDebugEvent("rpc.resolve.result", "session=" + session() +
                                              ", scope=bypass, connection_key=" +
                                              MaskSecretsForLog(result.Bypass->GetKey()));
    return result;
  }
}

// The entry for handlers that need a device in order to go on. Its policy opens a direct
// connection when nothing is registered, so it returns with a Device or raises, and those handlers
// use Device without a null test.
TKktResolution ResolveKkt(const TRpcContext& Context, const TJson& Params) {
  if (!Params.is_object()) throw EVessorException(kRpcInvalidParams, "params object expected");
  const TOptional<std::string> kktId = ReadOptionalString(&Params, "kkt_id");
  // Read (and so validated) even when the id decides.
  const TOptional<TConnectionParams> params = ReadConnectionParams(Params);
  return ResolveKkt(Context, kktId, params, kKktOperationLookup);
}

namespace {

// The direct connections to the device a registration is about to give Params
// are closed, and no other opens until the registration has ended (the handle):
// a request by those parameters then finds the registered device. The protocol:
// the registration hold, kkt_bypass_manager.h.
TKktBypassReservation ReserveTargetForRegistration(const TRpcContext& Context,
                                                   const TConnectionParams& Params,
                                                   const std::string& Reason) {
  // Without a bypass manager there are no direct connections to hold back; the caller gets an
  // empty handle and resets it like a real one.
  if (Context.Bypass == nullptr) return {};
  return Context.Bypass->ReserveForRegistration(Params, Reason, Context.SessionId);
}

}  // namespace

// Hands back the same object it was given, so it can be used inside an expression or, as the
// handlers here do, as a plain check.
const TJson& RequireParamsObject(const TJson& Params) {
  if (!Params.is_object()) throw EVessorException(kRpcInvalidParams, "params object expected");
  return Params;
}

TRpcResult TRpcCommands::HandleKktRegister(const TRpcContext& Context, const TJson& Params) {
  LogCommandStart(Context);
  const TKKTRegister reg = KKTRegisterFromJson(&Params);
  // Checked before the reservation, because reserving closes direct connections: a registration
  // refused as a duplicate leaves them open.
  Context.Registry->CheckConnectionUnique(reg.ConnectionParams, "", Context.SessionId);
  TKktBypassReservation reserved =
      ReserveTargetForRegistration(Context, reg.ConnectionParams, "register");
  const TKKTRegisterResponse response = Context.Registry->RegisterKkt(reg);
  // Ends the hold as soon as the device is registered, before the reply is built. Ending it before
  // RegisterKkt would let a direct connection open to the target while it is being registered.
  reserved.Reset();
  TJson result = KKTRegisterResponseToJson(response);
  LogCommandFinish(Context);
  return result;
}

TRpcResult TRpcCommands::HandleKktUnregister(const TRpcContext& Context, const TJson& Params) {
  LogCommandStart(Context);
  RequireParamsObject(Params);
  const std::string kktId = GetRequiredString(&Params, "kkt_id");
  // No reservation is taken, since no device gains a target here. The session id goes along with
  // the request, and the reply is the status the registry returns.
  TJson result = KKTStatusToJson(Context.Registry->UnregisterKkt(kktId, Context.SessionId));
  LogCommandFinish(Context);
  return result;
}

TRpcResult TRpcCommands::HandleKktUpdateRegistration(const TRpcContext& Context,
                                                     const TJson& Params) {
  LogCommandStart(Context);
  RequireParamsObject(Params);
  const std::string kktId = GetRequiredString(&Params, "kkt_id");
  const TKKTRegister reg = KKTRegisterFromJson(&Params);
  // Refused before anything is closed: another client's lock stays with its device.
  Context.Registry->CheckClientLock(kktId, Context.SessionId);
  // The device's own id goes along with the new parameters. Like the lock check, this comes before
  // the reservation, so a refusal closes no direct connection.
  Context.Registry->CheckConnectionUnique(reg.ConnectionParams, kktId, Context.SessionId);
  TKktBypassReservation reserved =
      ReserveTargetForRegistration(Context, reg.ConnectionParams, "updateRegistration");
  // Runs under the reservation of the new target, which is the one in reg and not the one the
  // device had before.
  const TKKTRegisterResponse response =
      Context.Registry->UpdateRegistration(kktId, reg, Context.SessionId);
  reserved.Reset();
  TJson result = KKTRegisterResponseToJson(response);
  LogCommandFinish(Context);
  return result;
}

// The wrappers capture this, so the TRpcCommands object must outlive the router's use of them.
void TRpcCommands::RegisterAll(TRpcCommandRouter& Router) {
  using THandler = TRpcResult (TRpcCommands::*)(const TRpcContext&, const TJson&);
  // A new method needs one row here and a handler of the THandler signature.
  static const struct {
    const char* Name;
    THandler Handler;
  } kMethods[] = {
      {"kkt.register", &TRpcCommands::HandleKktRegister},
      {"kkt.unregister", &TRpcCommands::HandleKktUnregister},
      {"kkt.updateRegistration", &TRpcCommands::HandleKktUpdateRegistration},
      {"kkt.connect", &TRpcCommands::HandleKktConnect},
      {"kkt.disconnect", &TRpcCommands::HandleKktDisconnect},
      {"kkt.setManagedMode", &TRpcCommands::HandleKktSetManagedMode},
      {"kkt.lock", &TRpcCommands::HandleKktLock},
      {"kkt.unlock", &TRpcCommands::HandleKktUnlock},
      {"kkt.adminUnlock", &TRpcCommands::HandleKktAdminUnlock},
      {"kkt.sendCommand", &TRpcCommands::HandleKktSendCommand},
      {"kkt.scheduleTask", &TRpcCommands::HandleKktScheduleTask},
      {"kkt.getTaskStatus", &TRpcCommands::HandleKktGetTaskStatus},
      {"kkt.cancelTask", &TRpcCommands::HandleKktCancelTask},
      {"kkt.getTaskList", &TRpcCommands::HandleKktGetTaskList},
      {"kkt.getDeviceList", &TRpcCommands::HandleKktGetDeviceList},
      {"kkt.getStatus", &TRpcCommands::HandleKktGetStatus},
      {"kkt.search", &TRpcCommands::HandleKktSearch},
  };
  for (const auto& method : kMethods) {
    const THandler handler = method.Handler;
    // A view of a string literal, which lives as long as the program, so the wrapper can keep it
    // without a copy.
    const std::string_view name = method.Name;
    Router.RegisterMethod(method.Name,
                          [this, handler, name](const TRpcContext& Context, const TJson& Params) {
                            // The caller's context is const, so the name is set on a copy. The
                            // copy lives until the handler returns, and the service pointers in it
                            // still point to the same objects.
                            TRpcContext named = Context;
                            named.Method = name;
                            return (this->*handler)(named, Params);
                          });
  }
}

}  // namespace vessor
