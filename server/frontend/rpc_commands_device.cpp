// The handlers that work on one device: connect, disconnect, managed mode, the
// client lock, admin unlock, command batches and status.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "server/foundation/errors.h"
#include "server/foundation/logger.h"
#include "server/frontend/json_rpc.h"
#include "server/frontend/rpc_commands.h"
#include "server/frontend/sessions.h"
#include "server/runtime/kkt_bypass_connection.h"
#include "server/runtime/kkt_bypass_manager.h"
#include "server/runtime/kkt_device.h"
#include "server/runtime/kkt_runtime.h"
#include "server/runtime/kkt_runtime_registry.h"

namespace vessor {

namespace {

// Used by kkt.lock when the request gives no lock_timeout_ms: 30000 ms is 30 seconds.
constexpr std::int32_t kDefaultLockTimeoutMs = 30000;
// Used for each batch item without a response timeout of its own, so it bounds one command and not
// the whole batch.
constexpr std::int32_t kDefaultCommandTimeoutMs = 30000;

template <typename T>
std::string Decimal(T Value) {
  return std::to_string(Value);
}

// A device's status as a new record.
TKKTStatus StatusOf(IKktDevice& Device) {
  TKKTStatus status;
  Device.GetStatus(status);
  return status;
}

// One status as a method's whole result, written as text straight from the record:
// the reply holds the bytes of the record's document without that document being
// built and dumped.
TRpcResult StatusResultText(const TKKTStatus& Status) {
  // Room for a status with long texts, so that the text is not copied as it grows.
  constexpr std::size_t kStatusBytes = 2048;
  // Filled by appending and then moved into the result together with its shape, so the text is not
  // copied on the way out.
  std::string text;
  text.reserve(kStatusBytes);
  AppendKKTStatusJsonText(text, Status);
  return TRpcResult::FromText(std::move(text), kKKTStatusJsonTextShape);
}

// ---- kkt.adminUnlock ------------------------------------------------------------------------

// Route names how the device was found ("registered", "registered-by-connection",
// "bypass") in the warning.
TJson AdminUnlockDevice(const TRpcContext& Context, IKktDevice& Device, const std::string& Route,
                        const std::string& Reason) {
  // The lock as it was before the unlock is available only from this call, so it is kept for the
  // reply. The status further down is read afterwards and shows the device after the unlock.
  const TLockInfo previous = Device.AdminUnlock();
  const TKktDeviceLabel label = Device.GetDeviceLabel();
  TJson result = TJson::object();
  // Both members follow the earlier lock state: a device that was not locked answers false twice,
  // and the request still succeeds.
  result["unlocked"] = previous.Locked;
  result["was_locked"] = previous.Locked;
  result["bypass"] = label.Bypass;
  label.AddNameMember(result);
  result["previous_lock"] = LockInfoToJson(previous);
  result["admin_session_id"] = Context.SessionId;
  result["reason"] = Reason;
  result["status"] = KKTStatusToJson(StatusOf(Device));
  // The reason is client text, so the log gets it through EscapeLogText, while the reply carries
  // it as given.
  LogWarn("rpc.kkt.adminUnlock: " + Route + " " + label.ForLog() + ", was_locked=" +
          BoolToLogText(previous.Locked) + ", session=" + SessionIdForLog(Context.SessionId) +
          ", reason=" + EscapeLogText(Reason, 512));
  return result;
}

// ---- kkt.sendCommand ------------------------------------------------------------------------

// The kRpcNoConnection of one item in its batch form: the entry of the failed item is
// appended to Results, and the error carries the batch position and a copy of
// every entry so far.
EVessorException BatchNoConnectionError(const EVessorException& Error, std::int32_t Index,
                                        const std::string& KktId, const std::string& ConnectionKey,
                                        TJson& Results) {
  // Null when the error has no data or data that is not an object. The defaults below then
  // describe the failure: code -1, reason "send_failed" and the error's own message.
  const TJson* data = Error.Data.has_value() && Error.Data->is_object() ? &*Error.Data : nullptr;
  TKktSendResponse entry;
  entry.ResultCode = -1;
  entry.ResultDescription = Error.what();
  std::string reason = "send_failed";
  std::string kktId;
  std::string key;
  if (data != nullptr) {
    entry.ResultCode = ReadTypedInteger(data, "result_code", -1);
    entry.ResultDescription = ReadTypedString(data, "result_description", Error.what());
    reason = ReadTypedString(data, "reason", reason);
    kktId = ReadTypedString(data, "kkt_id", "");
    key = ReadTypedString(data, "connection_key", "");
  }
  // The device's own identity fills in whatever the error did not name, so the client can tell
  // which device failed.
  if (kktId.empty()) kktId = KktId;
  if (key.empty()) key = ConnectionKey;
  // Appended before the error is built, so the failed item is among the partial results. With
  // Index 2 and two earlier entries, the error carries three. This changes the caller's array,
  // which is why the caller must raise the returned error and not go on with the batch.
  Results.push_back(KktSendResponseToJson(entry));
  return EVessorException(
      kRpcNoConnection, Error.what(),
      BuildNoConnectionErrorData(reason, kktId, key, "send_command", entry.ResultCode,
                                 entry.ResultDescription, Index, &Results));
}

// Any other coded refusal after commands of the batch have been sent keeps its
// code, message and data, and adds the batch position and the entries of the
// commands already sent, so that the client knows what reached the device.
[[noreturn]] void RethrowWithBatchPosition(const EVessorException& Error, std::int32_t Index,
                                           const TJson& Results) {
  TJson data = TJson::object();
  if (Error.Data.has_value()) {
    // Data that is no object cannot take the extra members, so the exception being handled goes on
    // as it is. A bare throw needs an active exception, so this function may be called only from a
    // catch block.
    if (!Error.Data->is_object()) throw;
    data = CloneJsonByText(*Error.Data);
  }
  // The index counts from zero, and the refused command has no entry of its own: when the third
  // command is refused, the index is 2 and there are two partial results.
  data["failed_command_index"] = Index;
  data["partial_results"] = CloneJsonByText(Results);
  // The caller caught the error by its base type, so the locked kind is built again as its own
  // type; handlers further up that catch EKktLockedException still match.
  if (Error.Code == kRpcKktLocked) throw EKktLockedException(Error.what(), std::move(data));
  throw EVessorException(Error.Code, Error.what(), std::move(data));
}

}  // namespace

// ---- kkt.connect / kkt.disconnect ------------------------------------------------------------

TRpcResult TRpcCommands::HandleKktConnect(const TRpcContext& Context, const TJson& Params) {
  LogCommandStart(Context);
  TKktResolution r = ResolveKkt(Context, Params);
  // The result code is in the status; only the coded refusals are errors.
  r.Device->Connect(Context.SessionId, Context.ClientIp);
  // Read and turned into text while the use is held, because the release clears Device.
  TRpcResult result = StatusResultText(StatusOf(*r.Device));
  r.ReleaseKktResolution();
  LogCommandFinish(Context);
  return result;
}

TRpcResult TRpcCommands::HandleKktDisconnect(const TRpcContext& Context, const TJson& Params) {
  LogCommandStart(Context);
  TKktResolution r = ResolveKkt(Context, Params);
  TKKTStatus status;
  // The status comes out of the call itself instead of a later GetStatus, since disconnecting may
  // release a direct connection. The client's connection parameters go along, and are absent when
  // only an id was given.
  r.Device->DisconnectSession(Context.SessionId, r.ConnectionParams, status);
  TRpcResult result = StatusResultText(status);
  r.ReleaseKktResolution();
  LogCommandFinish(Context);
  return result;
}

// ---- kkt.setManagedMode ---------------------------------------------------------------------

TRpcResult TRpcCommands::HandleKktSetManagedMode(const TRpcContext& Context, const TJson& Params) {
  LogCommandStart(Context);
  RequireParamsObject(Params);
  const TOptional<std::string> kktId = ReadOptionalString(&Params, "kkt_id");
  const TOptional<TConnectionParams> params = ReadConnectionParams(Params);
  const TOptional<bool> managed = ReadOptionalBoolean(&Params, "managed");
  // There is no default for the mode: a request without the flag is refused before the registry is
  // asked to change anything.
  if (!managed.HasValue) throw EVessorException(kRpcInvalidParams, "managed boolean is required");
  // The registry gets the id and the parameters and finds the device itself. ResolveKkt is not
  // used, so this handler never opens a direct connection.
  TJson result = KKTStatusToJson(
      Context.Registry->SetManagedMode(kktId, params, managed.Value, Context.SessionId));
  LogCommandFinish(Context);
  return result;
}

// ---- kkt.lock / kkt.unlock / kkt.adminUnlock ------------------------------------------------

TRpcResult TRpcCommands::HandleKktLock(const TRpcContext& Context, const TJson& Params) {
  LogCommandStart(Context);
  // The lock options are read before the device is resolved, so a request that fails on them has
  // not opened a direct connection.
  const std::int32_t timeoutMs =
      ReadTypedInteger(&Params, "lock_timeout_ms", kDefaultLockTimeoutMs);
  const std::string message = ReadTypedString(&Params, "message", "Locked by client");
  const std::string lockedBy = TrimText(ReadTypedString(&Params, "locked_by", "client"));

  TKktResolution r = ResolveKkt(Context, Params);
  // Takes the lock under the request's session id; kkt.unlock passes its session id in the same
  // way. locked_by and message are only texts that go with the lock.
  r.Device->LockForClient(Context.SessionId, Context.ClientIp, lockedBy, timeoutMs, message);
  TRpcResult result = StatusResultText(StatusOf(*r.Device));
  r.ReleaseKktResolution();
  LogDebugEvent("rpc.kkt.lock", "session=" + SessionIdForLog(Context.SessionId) +
                                    ", locked_by=" + lockedBy + ", timeout_ms=" + Decimal(timeoutMs));
  LogCommandFinish(Context);
  return result;
}

TRpcResult TRpcCommands::HandleKktUnlock(const TRpcContext& Context, const TJson& Params) {
  LogCommandStart(Context);
  TKktResolution r = ResolveKkt(Context, Params);
  // Gets nothing but the session id, so it is for the device to decide whether this session may
  // unlock. Unlocking whoever holds the lock is left to kkt.adminUnlock.
  r.Device->UnlockForClient(Context.SessionId);
  TRpcResult result = StatusResultText(StatusOf(*r.Device));
  r.ReleaseKktResolution();
  LogCommandFinish(Context);
  return result;
}

TRpcResult TRpcCommands::HandleKktAdminUnlock(const TRpcContext& Context, const TJson& Params) {
  LogCommandStart(Context);
  RequireParamsObject(Params);
  TOptional<std::string> kktId = ReadOptionalString(&Params, "kkt_id");
  // "id" is a second name for "kkt_id" and counts only when that one is missing or blank: with
  // kkt_id " " and id "7", the device is "7". If both are missing, the connection parameters
  // decide.
  if (!kktId.HasValue || TrimText(kktId.Value).empty()) kktId = ReadOptionalString(&Params, "id");
  const TOptional<TConnectionParams> params = ReadConnectionParams(Params);
  const std::string reason = TrimText(ReadTypedString(&Params, "reason", ""));

  TKktResolution r = ResolveKkt(Context, kktId, params, kKktAdminUnlockLookup);
  TJson result;
  // Device is null only after a search by connection parameters: an id that is not blank gives a
  // device or raises, and a request that names nothing raises too. The other branch can therefore
  // read params.Value.
  if (r.Device != nullptr) {
    const char* route = r.Kind == TKktResolution::KindBypass ? "bypass"
                        : r.ById                             ? "registered"
                                                             : "registered-by-connection";
    result = AdminUnlockDevice(Context, *r.Device, route, reason);
    r.ReleaseKktResolution();
  } else {
    // Nothing to unlock is an answer, not an error.
    result = TJson::object();
    result["unlocked"] = false;
    result["was_locked"] = false;
    result["bypass"] = true;
    // The key tells the client which target was looked for, since there is no device label to
    // answer with.
    result["connection_key"] =
        Context.Bypass != nullptr ? Context.Bypass->GetConnectionKey(params.Value) : "";
    // An explicit null keeps the member in the reply, so clients find previous_lock whether or not
    // a device was found.
    result["previous_lock"] = nullptr;
    result["admin_session_id"] = Context.SessionId;
    result["reason"] = reason;
    result["message"] = "Bypass runtime not found";
  }
  LogCommandFinish(Context);
  return result;
}

// ---- kkt.sendCommand ------------------------------------------------------------------------

TRpcResult TRpcCommands::HandleKktSendCommand(const TRpcContext& Context, const TJson& Params) {
  // Taken before any parameter is read, so total_ms also covers validation and the device lookup.
  const std::uint64_t started = GetTickMs();
  const bool stopOnError = ReadOptionalBoolean(&Params, "stop_on_error").GetValueOrDefault(false);
  LogCommandStart(Context);
  const TJson* cmd = FindJsonMember(&Params, "cmd");
  // Checked before the lookup, so a request without a command array opens no direct connection. An
  // empty array passes: nothing is sent, and the reply has an empty command_results.
  if (cmd == nullptr || !cmd->is_array())
    throw EVessorException(kRpcInvalidParams, "cmd array is required");

  const std::uint64_t resolveStart = GetTickMs();
  // One use is held for the whole batch, so the device cannot be released between commands. Every
  // raise below gives it back through the destructor of r.
  TKktResolution r = ResolveKkt(Context, Params);
  const std::uint64_t resolveMs = ElapsedMs(resolveStart);
  IKktDevice& device = *r.Device;
  // Read once and kept as a copy. The two references taken from it below and the later log texts
  // stay valid whatever happens to the device.
  const TKktDeviceLabel label = device.GetDeviceLabel();
  const std::string scopeText = label.Scope();
  const std::string session = SessionIdForLog(Context.SessionId);
  LogDebugEvent("rpc.kkt.sendCommand.batch",
                "session=" + session + ", command_count=" + Decimal(cmd->size()) + ", stop_on_error=" +
                    BoolToLogText(stopOnError) + ", scope_bypass=" + BoolToLogText(label.Bypass));

  // Every item is read before the first is sent: a bad item found later would
  // end the batch after earlier commands had reached the fiscal device, and
  // their results would be lost.
  std::vector<TKktSendCommand> items;
  items.reserve(cmd->size());
  for (const TJson& item : *cmd) {
    if (!item.is_object()) throw EVessorException(kRpcInvalidParams, "cmd item must be object");
    items.push_back(KktSendCommandFromJson(&item));
  }

  const std::string& kktId = label.KktId;
  const std::string& connectionKey = label.ConnectionKey;
  // Holds one entry per answered command, in the order of items, so an entry's position is also
  // the index of its command.
  TJson results = TJson::array();
  std::uint64_t totalTx = 0;
  std::uint64_t totalRx = 0;
  std::uint64_t totalDriverMs = 0;
  std::int32_t lastCode = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const TKktSendCommand& item = items[i];
    // The position in the form the error data takes. It is the same number for the log events and
    // for failed_command_index.
    const std::int32_t index = static_cast<std::int32_t>(i);
    if (IsVerboseLogging()) {
      const std::string responseTimeout = item.ResponseTimeout.HasValue
                                              ? Decimal(item.ResponseTimeout.Value)
                                              : Decimal(kDefaultCommandTimeoutMs) + " (default)";
      const std::string connectionTimeout =
          item.ConnectionTimeoutMs.HasValue ? Decimal(item.ConnectionTimeoutMs.Value) : "0 (default)";
      LogDebugEvent("rpc.kkt.sendCommand.item", "session=" + session + ", index=" + Decimal(index) +
                                                    ", tx_len=" + Decimal(item.Request.size()) +
                                                    ", response_timeout_ms=" + responseTimeout +
                                                    ", connection_timeout_ms=" + connectionTimeout);
    }
    // Each item has its own limit: one that asks for 5000 gets 5000 ms, and one without a value
    // gets 30000 ms.
    const std::int32_t timeoutMs = item.ResponseTimeout.GetValueOrDefault(kDefaultCommandTimeoutMs);
    TBytes rx;
    std::string description;
    std::int32_t code = 0;
    const std::uint64_t driverStart = GetTickMs();
    // Only coded errors are caught. Other exceptions leave the loop unchanged, without the batch
    // position or the partial results.
    try {
      code = device.SendCommand(Context.SessionId, item.Request, rx, timeoutMs, &description);
    } catch (const EVessorException& e) {
      // A lost connection gets its batch form even for the first item, because its error always
      // carries an entry for the failed command.
      if (e.Code == kRpcNoConnection)
        throw BatchNoConnectionError(e, index, kktId, connectionKey, results);
      // When the first command is refused, nothing has been sent and there are no partial results,
      // so the plain throw below passes the error on with its own type and data.
      if (i > 0) RethrowWithBatchPosition(e, index, results);
      throw;
    }
    const std::uint64_t driverMs = ElapsedMs(driverStart);
    // The totals count only commands whose call returned; one that raised adds neither bytes nor
    // driver time.
    totalTx += item.Request.size();
    totalRx += rx.size();
    totalDriverMs += driverMs;
    lastCode = code;
    // The description is this exchange's own: no status is read afterwards, so
    // status_ms stays 0.
    LogPerfEvent("perf.kkt.sendCommand.item",
                 "session=" + session + ", index=" + Decimal(index) + ", scope=" + scopeText +
                     ", tx_len=" + Decimal(item.Request.size()) + ", rx_len=" + Decimal(rx.size()) +
                     ", driver_ms=" + Decimal(driverMs) + ", status_ms=0, result_code=" + Decimal(code));
    TKktSendResponse entry;
    entry.CmdResponse = std::move(rx);
    entry.ResultCode = code;
    entry.ResultDescription = description;
    // Appended before the code is looked at, so the entry of a failing command is part of both the
    // error below and a batch that stops early.
    results.push_back(KktSendResponseToJson(entry));
    // A returned -1 means that the connection is gone, and it ends the batch whatever
    // stop_on_error says. If the second of three commands returns -1, the client gets an error
    // with index 1 and two entries, and the third is not sent.
    if (code == -1)
      throw EVessorException(
          kRpcNoConnection, "No connection with KKT",
          BuildNoConnectionErrorData("send_failed", kktId, connectionKey, "send_command", -1,
                                     description, index, &results));
    // Other non-zero codes are results and not errors. For three commands where the second returns
    // 5, stop_on_error gives a normal reply with two entries; without it the third is sent as well
    // and the reply has three.
    if (stopOnError && code != 0) break;
  }

  TJson result = TJson::object();
  result["kkt_id"] = label.KktIdJson();
  // Counted before the array is moved into the result, because a moved-from array no longer tells
  // its size. It is lower than command_count when stop_on_error ended the batch.
  const std::size_t executed = results.size();
  result["command_results"] = std::move(results);
  LogPerfEvent("perf.kkt.sendCommand",
               "session=" + session + ", scope=" + scopeText +
                   ", command_count=" + Decimal(items.size()) + ", executed_count=" + Decimal(executed) +
                   ", stop_on_error=" + BoolToLogText(stopOnError) +
                   ", total_tx_len=" + Decimal(totalTx) + ", total_rx_len=" + Decimal(totalRx) +
                   ", resolve_ms=" + Decimal(resolveMs) + ", driver_ms=" + Decimal(totalDriverMs) +
                   ", status_ms=0, total_ms=" + Decimal(ElapsedMs(started)) +
                   ", last_result_code=" + Decimal(lastCode));
  LogCommandFinish(Context);
  r.ReleaseKktResolution();
  return result;
}

// ---- kkt.getStatus --------------------------------------------------------------------------

TRpcResult TRpcCommands::HandleKktGetStatus(const TRpcContext& Context, const TJson& Params) {
  const std::uint64_t t0 = GetTickMs();
  RequireParamsObject(Params);
  const TOptional<std::string> kktId = ReadOptionalString(&Params, "kkt_id");
  const TOptional<TConnectionParams> params = ReadConnectionParams(Params);
  // The log texts are built only when verbose logging writes them.
  auto session = [&] { return SessionIdForLog(Context.SessionId); };

  // Declared outside the lambda because the timing event needs it after the device has been
  // released; it is a copy and does not depend on the use.
  TKktDeviceLabel label;
  std::uint64_t t1 = 0, t2 = 0, t3 = 0;
  TRpcResult result;
  // Reads one device's status; the caller holds its use.
  auto readDevice = [&](IKktDevice& Device) {
    // Lets a device that is still making its first connection attempt finish it, so that the
    // status is not read too early. The wait ends before t2, so it counts as resolve_ms and not as
    // snapshot_ms.
    Device.WaitForFirstConnectAttempt();
    t2 = GetTickMs();
    const TKKTStatus status = StatusOf(Device);
    t3 = GetTickMs();
    result = StatusResultText(status);
    label = Device.GetDeviceLabel();
    LogVerboseEvent("rpc.kkt.getStatus.result", [&] {
      return "session=" + session() + ", scope=" + label.Scope() + ", " + label.ForLog();
    });
  };

  t1 = GetTickMs();
  TKktResolution r = ResolveKkt(Context, kktId, params, kKktStatusLookup);
  // The status lookup opens nothing, so parameters that match no device end here. Only a search by
  // parameters can give no Device, so params.Value is present.
  if (r.Device == nullptr)
    throw KktNotFoundByConnectionError(Context.Registry->GetConnectionKey(params.Value));
  readDevice(*r.Device);
  // Given back once the status is read.
  r.ReleaseKktResolution();
  // Taken after the release, so to_json_ms covers building the text, reading the label, the result
  // event and the release.
  const std::uint64_t t4 = GetTickMs();
  // With t0 to t4 at 100, 101, 150, 152 and 155, the event shows resolve_ms 49, snapshot_ms 2,
  // to_json_ms 3 and total_ms 55. The total is one more than the parts because reading the
  // parameters, from t0 to t1, has no figure of its own.
  LogVerboseEvent("rpc.kkt.getStatus.perf", [&] {
    return "session=" + session() + ", scope=" + label.Scope() + ", kkt_id=" + label.KktId +
           ", connection_key=" + MaskSecretsForLog(label.ConnectionKey) +
           ", resolve_ms=" + Decimal(t2 - t1) + ", snapshot_ms=" + Decimal(t3 - t2) +
           ", to_json_ms=" + Decimal(t4 - t3) + ", total_ms=" + Decimal(t4 - t0);
  });
  LogCommandFinish(Context);
  return result;
}

}  // namespace vessor
