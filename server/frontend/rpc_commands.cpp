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

constexpr const char* kResolvePurpose = "rpc.resolve";
constexpr const char* kResolveBypassPurpose = "rpc.resolve.bypass";

void LogResolvedRuntime(const TRpcContext& Context, const TKktRuntime& Runtime) {
  LogDebugEvent("rpc.resolve.result", "session=" + SessionIdForLog(Context.SessionId) +
                                          ", scope=registered, kkt_id=" + Runtime.GetKktId());
}

}  // namespace

TOptional<TConnectionParams> ReadConnectionParams(const TJson& Params) {
  if (!Params.is_object()) return TOptional<TConnectionParams>::None();
  const auto it = Params.find("connection_params");
  if (it == Params.end()) return TOptional<TConnectionParams>::None();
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

void LogCommandFinish(const TRpcContext& Context) {
  if (!IsVerboseLogging()) return;
  LogDebugEvent("rpc.command.finish", "method=" + std::string(Context.Method) +
                                          ", session=" + SessionIdForLog(Context.SessionId));
}

TKktResolution ResolveKkt(const TRpcContext& Context, const TJson& Params) {
  if (!Params.is_object()) throw EVessorException(kRpcInvalidParams, "params object expected");
  TKktResolution result;
  const TOptional<std::string> kktId = ReadOptionalString(&Params, "kkt_id");
  // Read (and so validated) even when the id decides.
  result.ConnectionParams = ReadConnectionParams(Params);
  const std::string session = SessionIdForLog(Context.SessionId);

  if (kktId.HasValue && !TrimText(kktId.Value).empty()) {
    LogDebugEvent("rpc.resolve", "session=" + session + ", by=kkt_id, kkt_id=" + kktId.Value);
    result.Runtime = TKktRuntimeUse(*Context.Registry,
                                    Context.Registry->AcquireRuntime(kktId.Value, kResolvePurpose),
                                    kResolvePurpose);
    result.Device = result.Runtime.Get();
    LogResolvedRuntime(Context, *result.Runtime);
    return result;
  }
  if (!result.ConnectionParams.HasValue)
    throw EVessorException(kRpcInvalidParams,
                           "Either kkt_id or connection_params must be specified");

  LogDebugEvent("rpc.resolve", "session=" + session + ", by=connection_params");
  const TConnectionParams& params = result.ConnectionParams.Value;
  TKktRuntime* found = nullptr;
  if (Context.Registry->TryAcquireRuntimeByConnection(params, kResolvePurpose, found)) {
    result.Runtime = TKktRuntimeUse(*Context.Registry, found, kResolvePurpose);
    result.Device = result.Runtime.Get();
    LogResolvedRuntime(Context, *result.Runtime);
    return result;
  }
  if (Context.Bypass == nullptr)
    throw EVessorException(kRpcKktNotFound,
                           "KKT not found by connection parameters and bypass mode is unavailable",
                           BuildNotFoundErrorData("bypass_unavailable", "",
                                                  Context.Registry->GetConnectionKey(params)));

  result.Kind = TKktResolution::KindBypass;
  result.Bypass =
      TKktBypassUse(*Context.Bypass,
                    Context.Bypass->AcquireConnection(Context.SessionId, Context.ClientIp, params,
                                                      kResolveBypassPurpose),
                    kResolveBypassPurpose);
  result.Device = result.Bypass.Get();
  LogDebugEvent("rpc.resolve.result", "session=" + session + ", scope=bypass, connection_key=" +
                                          MaskSecretsForLog(result.Bypass->GetKey()));
  return result;
}

namespace {

// A direct connection that a concurrent request opened while the registration
// ran would drive the device beside its new runtime. The registration stands
// either way: a connection still busy is left to its idle expiry, since
// requests by these parameters now resolve to the registered device.
void ReleaseBypassAfterRegistration(const TRpcContext& Context, const TConnectionParams& Params,
                                    const std::string& Reason) {
  if (Context.Bypass == nullptr) return;
  try {
    Context.Bypass->ReleaseByConnectionParams(Params, Reason);
  } catch (const std::exception& e) {
    LogWarn("Bypass KKT connection not released after " + Reason + ": " + e.what());
  }
}

void RequireParamsObject(const TJson& Params) {
  if (!Params.is_object()) throw EVessorException(kRpcInvalidParams, "params object expected");
}

}  // namespace

TRpcResult TRpcCommands::HandleKktRegister(const TRpcContext& Context, const TJson& Params) {
  LogCommandStart(Context);
  const TKKTRegister reg = KKTRegisterFromJson(&Params);
  Context.Registry->CheckConnectionUnique(reg.ConnectionParams, "", Context.SessionId);
  if (Context.Bypass != nullptr)
    Context.Bypass->ReleaseByConnectionParams(reg.ConnectionParams, "register", Context.SessionId);
  const TKKTRegisterResponse response = Context.Registry->RegisterKkt(reg);
  ReleaseBypassAfterRegistration(Context, reg.ConnectionParams, "register");
  TJson result = KKTRegisterResponseToJson(response);
  LogCommandFinish(Context);
  return result;
}

TRpcResult TRpcCommands::HandleKktUnregister(const TRpcContext& Context, const TJson& Params) {
  LogCommandStart(Context);
  RequireParamsObject(Params);
  const std::string kktId = GetRequiredString(&Params, "kkt_id");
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
  Context.Registry->CheckConnectionUnique(reg.ConnectionParams, kktId, Context.SessionId);
  if (Context.Bypass != nullptr)
    Context.Bypass->ReleaseByConnectionParams(reg.ConnectionParams, "updateRegistration",
                                              Context.SessionId);
  const TKKTRegisterResponse response =
      Context.Registry->UpdateRegistration(kktId, reg, Context.SessionId);
  ReleaseBypassAfterRegistration(Context, reg.ConnectionParams, "updateRegistration");
  TJson result = KKTRegisterResponseToJson(response);
  LogCommandFinish(Context);
  return result;
}

void TRpcCommands::RegisterAll(TRpcCommandRouter& Router) {
  using THandler = TRpcResult (TRpcCommands::*)(const TRpcContext&, const TJson&);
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
    const std::string_view name = method.Name;
    Router.RegisterMethod(method.Name,
                          [this, handler, name](const TRpcContext& Context, const TJson& Params) {
                            TRpcContext named = Context;
                            named.Method = name;
                            return (this->*handler)(named, Params);
                          });
  }
}

}  // namespace vessor
