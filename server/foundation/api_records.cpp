// Status, registration, command and task records of the API (see api_types.h).
#include <stdexcept>

#include "server/foundation/api_types.h"
#include "server/foundation/errors.h"
#include "server/foundation/text_utils.h"

namespace vessor {

// ---- Initial values ------------------------------------------------------------------------

void InitKKTMetrics(TKKTMetrics& Metrics) {
  Metrics = TKKTMetrics{};
}
void InitMetricsStatus(TMetricsStatus& Status) {
  Status = TMetricsStatus{};
}
void InitLockInfo(TLockInfo& Info) {
  Info = TLockInfo{};
}
void InitTaskStatus(TTaskStatus& Task) {
  Task = TTaskStatus{};
}

void InitKKTStatus(TKKTStatus& Status) {
  TConnectionParams keep = std::move(Status.ConnectionParams);
  Status = TKKTStatus{};
  Status.ConnectionParams = std::move(keep);
}

TPiotParams DefaultPiotParams() {
  return TPiotParams{};
}
TLogParams DefaultLogParams() {
  return TLogParams{};
}

TManagedStatus MakeManagedStatus(bool Managed) {
  TManagedStatus s;
  s.Managed = Managed;
  return s;
}

// ---- Readers -------------------------------------------------------------------------------

TKKTMetrics KKTMetricsFromJson(const TJson* Obj) {
  TKKTMetrics m;
  if (Obj == nullptr || !Obj->is_object()) return m;
  m.KktSerialNumber = ReadTypedString(Obj, "kkt_serial_number", "");
  m.FirmwareVersion = ReadTypedString(Obj, "firmware_version", "");
  m.FirmwareDate = ReadTypedString(Obj, "firmware_date", "");
  m.KktConnectionType = ReadTypedInteger(Obj, "kkt_connection_type", -1);
  m.FnSerialNumber = ReadTypedString(Obj, "fn_serial_number", "");
  m.KktName = ReadTypedString(Obj, "kkt_name", "");
  m.Mode = ReadTypedInteger(Obj, "mode", 0);
  m.AdvancedMode = ReadTypedInteger(Obj, "advanced_mode", 0);
  m.License = ReadTypedString(Obj, "license", "");
  m.LicenseSignature = ReadTypedString(Obj, "license_signature", "");
  m.BatteryVoltage = ReadTypedDouble(Obj, "battery_voltage", 0);
  m.PaperState = ReadTypedInteger(Obj, "paper_state", 0);
  m.LastResultCode = ReadTypedInteger(Obj, "last_result_code", 0);
  m.LastResultDescription = ReadTypedString(Obj, "last_result_description", "");
  m.LastCommandTime = IsoTextToDateTime(ReadTypedString(Obj, "last_command_time", ""));
  return m;
}

TPiotParams PiotParamsFromJson(const TJson* Obj) {
  TPiotParams p = DefaultPiotParams();
  p.Enabled = ReadOptionalBoolean(Obj, "enabled").GetValueOrDefault(p.Enabled);
  p.GrpcPort = ReadOptionalInteger(Obj, "grpc_port").GetValueOrDefault(p.GrpcPort);
  return p;
}

TLogParams LogParamsFromJson(const TJson* Obj) {
  TLogParams p = DefaultLogParams();
  p.LogEnabled = ReadOptionalBoolean(Obj, "log_enabled").GetValueOrDefault(p.LogEnabled);
  return p;
}

TManagedStatus ManagedStatusFromJson(const TJson* Obj) {
  return MakeManagedStatus(ReadOptionalBoolean(Obj, "managed").GetValueOrDefault(false));
}

namespace {

// A member that must be an object when the key is there at all (JSON null included);
// null when the key is missing.
const TJson* ObjectMemberOrThrow(const TJson* Obj, const char* Name, const char* Message) {
  const TJson* m = FindJsonMember(Obj, Name);
  if (m != nullptr && !m->is_object()) throw std::runtime_error(Message);
  return m;
}

}  // namespace

TKKTRegister KKTRegisterFromJson(const TJson* Obj) {
  if (Obj == nullptr || !Obj->is_object()) throw std::runtime_error("params object expected");
  TKKTRegister r;
  r.Name = GetRequiredString(Obj, "name");
  const TJson* cp = FindJsonMember(Obj, "connection_params");
  if (cp == nullptr || !cp->is_object())
    throw std::runtime_error("connection_params object is required");
  r.ConnectionParams = ConnectionParamsFromJson(cp);
  r.PiotParams = DefaultPiotParams();
  if (const TJson* piot = ObjectMemberOrThrow(Obj, "piot_params", "piot_params object expected"))
    r.PiotParams = PiotParamsFromJson(piot);
  r.LogParams = DefaultLogParams();
  if (const TJson* log = ObjectMemberOrThrow(Obj, "log_params", "log_params object expected"))
    r.LogParams = LogParamsFromJson(log);
  return r;
}

TKktSendCommand KktSendCommandFromJson(const TJson* Obj) {
  if (Obj == nullptr || !Obj->is_object()) throw std::runtime_error("send command object expected");
  TKktSendCommand c;
  c.Request = Base64ToBytes(GetRequiredString(Obj, "request"));
  c.ConnectionTimeoutMs = ReadOptionalInteger(Obj, "connection_timeout_ms");
  c.ResponseTimeout = ReadOptionalInteger(Obj, "response_timeout");
  return c;
}

TKktScheduleTaskRequest KktScheduleTaskRequestFromJson(const TJson* Obj) {
  if (Obj == nullptr || !Obj->is_object())
    throw std::runtime_error("schedule task params expected");
  TKktScheduleTaskRequest r;
  r.KktId = ReadOptionalString(Obj, "kkt_id");
  if (const TJson* cp =
          ObjectMemberOrThrow(Obj, "connection_params", "connection_params must be object"))
    r.ConnectionParams.SetValue(ConnectionParamsFromJson(cp));
  r.TaskName = GetRequiredString(Obj, "task_name");
  if (EqualsNoCase(r.TaskName, "firmware_update")) r.TaskName = "update_firmware";
  TOptional<std::string> runAt = ReadOptionalString(Obj, "run_at");
  if (runAt.HasValue) {
    // An unreadable time must not turn into "start now".
    TDateTime when = 0;
    if (!runAt.Value.empty() && !TryIsoTextToDateTime(runAt.Value, when))
      throw EVessorException(kRpcInvalidParams, "run_at must be an ISO 8601 date-time");
    r.RunAt.SetValue(when);
  }
  r.FileName = ReadOptionalString(Obj, "file_name");
  r.UpdateType = ReadOptionalInteger(Obj, "update_type");
  if (const TJson* tp = ObjectMemberOrThrow(Obj, "task_params", "task_params must be object")) {
    if (!r.FileName.HasValue) r.FileName = ReadOptionalString(tp, "file_name");
    if (!r.UpdateType.HasValue) {
      r.UpdateType = ReadOptionalInteger(tp, "update_method");
      if (!r.UpdateType.HasValue) r.UpdateType = ReadOptionalInteger(tp, "update_type");
    }
  }
  return r;
}

// ---- Writers -------------------------------------------------------------------------------

TJson KKTMetricsToJson(const TKKTMetrics& m) {
  TJson o = TJson::object();
  o["kkt_serial_number"] = m.KktSerialNumber;
  o["firmware_version"] = m.FirmwareVersion;
  o["firmware_date"] = m.FirmwareDate;
  o["kkt_connection_type"] = m.KktConnectionType;
  o["fn_serial_number"] = m.FnSerialNumber;
  o["kkt_name"] = m.KktName;
  o["mode"] = m.Mode;
  o["advanced_mode"] = m.AdvancedMode;
  o["license"] = m.License;
  o["license_signature"] = m.LicenseSignature;
  o["battery_voltage"] = m.BatteryVoltage;
  o["paper_state"] = m.PaperState;
  o["last_result_code"] = m.LastResultCode;
  o["last_result_description"] = m.LastResultDescription;
  o["last_command_time"] = DateTimeToIsoText(m.LastCommandTime);
  return o;
}

TJson MetricsStatusToJson(const TMetricsStatus& s) {
  TJson o = TJson::object();
  o["has_metrics"] = s.HasMetrics;
  o["source"] = s.Source;
  o["last_success_at"] = DateTimeToIsoText(s.LastSuccessAt);
  o["last_attempt_at"] = DateTimeToIsoText(s.LastAttemptAt);
  o["last_attempt_success"] = s.LastAttemptSuccess;
  o["last_error_code"] = s.LastErrorCode;
  o["last_error_description"] = s.LastErrorDescription;
  return o;
}

TJson LockInfoToJson(const TLockInfo& i) {
  TJson o = TJson::object();
  o["locked"] = i.Locked;
  o["locked_by"] = i.LockedBy;
  o["client_ip"] = i.ClientIp;
  o["message"] = i.Message;
  o["expires_at"] = DateTimeToIsoText(i.ExpiresAt);
  o["remaining_ms"] = i.RemainingMs;
  return o;
}

TJson TaskStatusToJson(const TTaskStatus& t) {
  TJson o = TJson::object();
  o["active"] = t.Active;
  o["task_id"] = t.TaskId;
  o["task_name"] = t.TaskName;
  o["progress"] = t.Progress;
  o["stage"] = t.Stage;
  o["cancel_requested"] = t.CancelRequested;
  o["driver_status"] = t.DriverStatus;
  o["driver_status_message"] = t.DriverStatusMessage;
  o["result_code"] = t.ResultCode;
  o["result_description"] = t.ResultDescription;
  o["started_at"] = DateTimeToIsoText(t.StartedAt);
  o["finished_at"] = DateTimeToIsoText(t.FinishedAt);
  return o;
}

TJson PiotParamsToJson(const TPiotParams& p) {
  TJson o = TJson::object();
  o["enabled"] = p.Enabled;
  o["grpc_port"] = p.GrpcPort;
  return o;
}

TJson LogParamsToJson(const TLogParams& p) {
  TJson o = TJson::object();
  o["log_enabled"] = p.LogEnabled;
  return o;
}

TJson ManagedStatusToJson(const TManagedStatus& s) {
  TJson o = TJson::object();
  o["managed"] = s.Managed;
  return o;
}

TJson KKTStatusToJson(const TKKTStatus& s) {
  TJson o = TJson::object();
  o["id"] = s.Id;
  o["name"] = s.Name;
  o["connected"] = s.Connected;
  o["connection_scope"] = s.ConnectionScope;
  o["runtime_mode"] = s.RuntimeMode;
  o["connection_params"] = ConnectionParamsToJson(s.ConnectionParams);
  o["piot_params"] = PiotParamsToJson(s.PiotParams);
  o["log_params"] = LogParamsToJson(s.LogParams);
  o["managed_status"] = ManagedStatusToJson(s.ManagedStatus);
  o["metrics"] = KKTMetricsToJson(s.Metrics);
  o["metrics_status"] = MetricsStatusToJson(s.MetricsStatus);
  o["lock_status"] = LockInfoToJson(s.LockStatus);
  o["current_task"] = TaskStatusToJson(s.CurrentTask);
  o["busy"] = s.Busy;
  o["busy_reason"] = s.BusyReason;
  o["last_result_code"] = s.LastResultCode;
  o["last_result_description"] = s.LastResultDescription;
  return o;
}

TJson KKTRegisterToJson(const TKKTRegister& r) {
  TJson o = TJson::object();
  o["name"] = r.Name;
  o["connection_params"] = ConnectionParamsToJson(r.ConnectionParams);
  o["piot_params"] = PiotParamsToJson(r.PiotParams);
  o["log_params"] = LogParamsToJson(r.LogParams);
  return o;
}

TKKTRegistrationInfo MakeRegistrationInfo(const std::string& Id, const TKKTRegister& Register,
                                          bool Managed) {
  TKKTRegistrationInfo i;
  i.Id = Id;
  i.Name = Register.Name;
  i.ConnectionScope = "registered";
  i.RuntimeMode = Managed ? "managed" : "manual";
  i.ConnectionParams = Register.ConnectionParams;
  i.PiotParams = Register.PiotParams;
  i.LogParams = Register.LogParams;
  i.ManagedStatus = MakeManagedStatus(Managed);
  return i;
}

TJson KKTRegistrationInfoToJson(const TKKTRegistrationInfo& i) {
  TJson o = TJson::object();
  o["id"] = i.Id;
  o["name"] = i.Name;
  o["connection_scope"] = i.ConnectionScope;
  o["runtime_mode"] = i.RuntimeMode;
  o["connection_params"] = ConnectionParamsToJson(i.ConnectionParams);
  o["piot_params"] = PiotParamsToJson(i.PiotParams);
  o["log_params"] = LogParamsToJson(i.LogParams);
  o["managed_status"] = ManagedStatusToJson(i.ManagedStatus);
  return o;
}

TJson KKTRegisterResponseToJson(const TKKTRegisterResponse& r) {
  TJson o = TJson::object();
  o["id"] = r.Id;
  o["registration"] = KKTRegistrationInfoToJson(r.Registration);
  return o;
}

TJson KktSendResponseToJson(const TKktSendResponse& r) {
  TJson o = TJson::object();
  o["cmd_response"] = BytesToBase64(r.CmdResponse);
  o["result_code"] = r.ResultCode;
  o["result_description"] = r.ResultDescription;
  return o;
}

}  // namespace vessor
