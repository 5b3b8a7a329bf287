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
  return TJsonObjectBuilder(15)
      .Add("kkt_serial_number", m.KktSerialNumber)
      .Add("firmware_version", m.FirmwareVersion)
      .Add("firmware_date", m.FirmwareDate)
      .Add("kkt_connection_type", m.KktConnectionType)
      .Add("fn_serial_number", m.FnSerialNumber)
      .Add("kkt_name", m.KktName)
      .Add("mode", m.Mode)
      .Add("advanced_mode", m.AdvancedMode)
      .Add("license", m.License)
      .Add("license_signature", m.LicenseSignature)
      .Add("battery_voltage", m.BatteryVoltage)
      .Add("paper_state", m.PaperState)
      .Add("last_result_code", m.LastResultCode)
      .Add("last_result_description", m.LastResultDescription)
      .Add("last_command_time", DateTimeToIsoText(m.LastCommandTime))
      .Take();
}

TJson MetricsStatusToJson(const TMetricsStatus& s) {
  return TJsonObjectBuilder(7)
      .Add("has_metrics", s.HasMetrics)
      .Add("source", s.Source)
      .Add("last_success_at", DateTimeToIsoText(s.LastSuccessAt))
      .Add("last_attempt_at", DateTimeToIsoText(s.LastAttemptAt))
      .Add("last_attempt_success", s.LastAttemptSuccess)
      .Add("last_error_code", s.LastErrorCode)
      .Add("last_error_description", s.LastErrorDescription)
      .Take();
}

TJson LockInfoToJson(const TLockInfo& i) {
  return TJsonObjectBuilder(6)
      .Add("locked", i.Locked)
      .Add("locked_by", i.LockedBy)
      .Add("client_ip", i.ClientIp)
      .Add("message", i.Message)
      .Add("expires_at", DateTimeToIsoText(i.ExpiresAt))
      .Add("remaining_ms", i.RemainingMs)
      .Take();
}

TJson TaskStatusToJson(const TTaskStatus& t) {
  return TJsonObjectBuilder(12)
      .Add("active", t.Active)
      .Add("task_id", t.TaskId)
      .Add("task_name", t.TaskName)
      .Add("progress", t.Progress)
      .Add("stage", t.Stage)
      .Add("cancel_requested", t.CancelRequested)
      .Add("driver_status", t.DriverStatus)
      .Add("driver_status_message", t.DriverStatusMessage)
      .Add("result_code", t.ResultCode)
      .Add("result_description", t.ResultDescription)
      .Add("started_at", DateTimeToIsoText(t.StartedAt))
      .Add("finished_at", DateTimeToIsoText(t.FinishedAt))
      .Take();
}

TJson PiotParamsToJson(const TPiotParams& p) {
  return TJsonObjectBuilder(2).Add("enabled", p.Enabled).Add("grpc_port", p.GrpcPort).Take();
}

TJson LogParamsToJson(const TLogParams& p) {
  return TJsonObjectBuilder(1).Add("log_enabled", p.LogEnabled).Take();
}

TJson ManagedStatusToJson(const TManagedStatus& s) {
  return TJsonObjectBuilder(1).Add("managed", s.Managed).Take();
}

TJson KKTStatusToJson(const TKKTStatus& s) {
  return TJsonObjectBuilder(17)
      .Add("id", s.Id)
      .Add("name", s.Name)
      .Add("connected", s.Connected)
      .Add("connection_scope", s.ConnectionScope)
      .Add("runtime_mode", s.RuntimeMode)
      .Add("connection_params", ConnectionParamsToJson(s.ConnectionParams))
      .Add("piot_params", PiotParamsToJson(s.PiotParams))
      .Add("log_params", LogParamsToJson(s.LogParams))
      .Add("managed_status", ManagedStatusToJson(s.ManagedStatus))
      .Add("metrics", KKTMetricsToJson(s.Metrics))
      .Add("metrics_status", MetricsStatusToJson(s.MetricsStatus))
      .Add("lock_status", LockInfoToJson(s.LockStatus))
      .Add("current_task", TaskStatusToJson(s.CurrentTask))
      .Add("busy", s.Busy)
      .Add("busy_reason", s.BusyReason)
      .Add("last_result_code", s.LastResultCode)
      .Add("last_result_description", s.LastResultDescription)
      .Take();
}

// ---- Text writers --------------------------------------------------------------------------
// Each writes what DumpJson gives for the document of its *ToJson twin above (members
// in the same order, the same conditions for optional ones); a change to one is made
// to both. Member names are written as literals: they need no escape.

namespace {

void AppendConnectionParamsJsonText(std::string& Out, const TConnectionParams& P) {
  AppendJsonLiteral(Out, "{\"connection_type\":");
  AppendJsonString(Out, P.ConnectionType);
  if (P.ProtocolType.HasValue && P.ProtocolType.Value == 1)
    AppendJsonLiteral(Out, ",\"protocol_type\":\"v2\"");
  else
    AppendJsonLiteral(Out, ",\"protocol_type\":\"v1\"");
  if (P.ComPort.HasValue) {
    AppendJsonLiteral(Out, ",\"com_port\":");
    AppendJsonString(Out, P.ComPort.Value);
  }
  if (P.Baudrate.HasValue) {
    AppendJsonLiteral(Out, ",\"baudrate\":");
    AppendJsonInteger(Out, P.Baudrate.Value);
  }
  AppendJsonLiteral(Out, ",\"connection_timeout_ms\":");
  AppendJsonInteger(Out, P.ConnectionTimeoutMs);
  if (P.IpAddress.HasValue) {
    AppendJsonLiteral(Out, ",\"ip_address\":");
    AppendJsonString(Out, P.IpAddress.Value);
  }
  if (P.TcpPort.HasValue) {
    AppendJsonLiteral(Out, ",\"tcp_port\":");
    AppendJsonInteger(Out, P.TcpPort.Value);
  }
  if (P.PlainTransfer.HasValue) {
    AppendJsonLiteral(Out, ",\"plain_transfer\":");
    AppendJsonBoolean(Out, P.PlainTransfer.Value);
  }
  AppendJsonLiteral(Out, ",\"use_pelliton\":");
  AppendJsonBoolean(Out, P.UsePelliton);
  if (P.UsePelliton || !IsBlankText(P.PellitonUrl)) {
    AppendJsonLiteral(Out, ",\"pelliton_url\":");
    AppendJsonString(Out, P.PellitonUrl);
  }
  Out.push_back('}');
}

void AppendKKTMetricsJsonText(std::string& Out, const TKKTMetrics& m) {
  AppendJsonLiteral(Out, "{\"kkt_serial_number\":");
  AppendJsonString(Out, m.KktSerialNumber);
  AppendJsonLiteral(Out, ",\"firmware_version\":");
  AppendJsonString(Out, m.FirmwareVersion);
  AppendJsonLiteral(Out, ",\"firmware_date\":");
  AppendJsonString(Out, m.FirmwareDate);
  AppendJsonLiteral(Out, ",\"kkt_connection_type\":");
  AppendJsonInteger(Out, m.KktConnectionType);
  AppendJsonLiteral(Out, ",\"fn_serial_number\":");
  AppendJsonString(Out, m.FnSerialNumber);
  AppendJsonLiteral(Out, ",\"kkt_name\":");
  AppendJsonString(Out, m.KktName);
  AppendJsonLiteral(Out, ",\"mode\":");
  AppendJsonInteger(Out, m.Mode);
  AppendJsonLiteral(Out, ",\"advanced_mode\":");
  AppendJsonInteger(Out, m.AdvancedMode);
  AppendJsonLiteral(Out, ",\"license\":");
  AppendJsonString(Out, m.License);
  AppendJsonLiteral(Out, ",\"license_signature\":");
  AppendJsonString(Out, m.LicenseSignature);
  AppendJsonLiteral(Out, ",\"battery_voltage\":");
  AppendJsonDouble(Out, m.BatteryVoltage);
  AppendJsonLiteral(Out, ",\"paper_state\":");
  AppendJsonInteger(Out, m.PaperState);
  AppendJsonLiteral(Out, ",\"last_result_code\":");
  AppendJsonInteger(Out, m.LastResultCode);
  AppendJsonLiteral(Out, ",\"last_result_description\":");
  AppendJsonString(Out, m.LastResultDescription);
  AppendJsonLiteral(Out, ",\"last_command_time\":");
  AppendJsonDateTime(Out, m.LastCommandTime);
  Out.push_back('}');
}

void AppendMetricsStatusJsonText(std::string& Out, const TMetricsStatus& s) {
  AppendJsonLiteral(Out, "{\"has_metrics\":");
  AppendJsonBoolean(Out, s.HasMetrics);
  AppendJsonLiteral(Out, ",\"source\":");
  AppendJsonString(Out, s.Source);
  AppendJsonLiteral(Out, ",\"last_success_at\":");
  AppendJsonDateTime(Out, s.LastSuccessAt);
  AppendJsonLiteral(Out, ",\"last_attempt_at\":");
  AppendJsonDateTime(Out, s.LastAttemptAt);
  AppendJsonLiteral(Out, ",\"last_attempt_success\":");
  AppendJsonBoolean(Out, s.LastAttemptSuccess);
  AppendJsonLiteral(Out, ",\"last_error_code\":");
  AppendJsonInteger(Out, s.LastErrorCode);
  AppendJsonLiteral(Out, ",\"last_error_description\":");
  AppendJsonString(Out, s.LastErrorDescription);
  Out.push_back('}');
}

void AppendLockInfoJsonText(std::string& Out, const TLockInfo& i) {
  AppendJsonLiteral(Out, "{\"locked\":");
  AppendJsonBoolean(Out, i.Locked);
  AppendJsonLiteral(Out, ",\"locked_by\":");
  AppendJsonString(Out, i.LockedBy);
  AppendJsonLiteral(Out, ",\"client_ip\":");
  AppendJsonString(Out, i.ClientIp);
  AppendJsonLiteral(Out, ",\"message\":");
  AppendJsonString(Out, i.Message);
  AppendJsonLiteral(Out, ",\"expires_at\":");
  AppendJsonDateTime(Out, i.ExpiresAt);
  AppendJsonLiteral(Out, ",\"remaining_ms\":");
  AppendJsonInteger(Out, i.RemainingMs);
  Out.push_back('}');
}

void AppendTaskStatusJsonText(std::string& Out, const TTaskStatus& t) {
  AppendJsonLiteral(Out, "{\"active\":");
  AppendJsonBoolean(Out, t.Active);
  AppendJsonLiteral(Out, ",\"task_id\":");
  AppendJsonString(Out, t.TaskId);
  AppendJsonLiteral(Out, ",\"task_name\":");
  AppendJsonString(Out, t.TaskName);
  AppendJsonLiteral(Out, ",\"progress\":");
  AppendJsonInteger(Out, t.Progress);
  AppendJsonLiteral(Out, ",\"stage\":");
  AppendJsonString(Out, t.Stage);
  AppendJsonLiteral(Out, ",\"cancel_requested\":");
  AppendJsonBoolean(Out, t.CancelRequested);
  AppendJsonLiteral(Out, ",\"driver_status\":");
  AppendJsonInteger(Out, t.DriverStatus);
  AppendJsonLiteral(Out, ",\"driver_status_message\":");
  AppendJsonString(Out, t.DriverStatusMessage);
  AppendJsonLiteral(Out, ",\"result_code\":");
  AppendJsonInteger(Out, t.ResultCode);
  AppendJsonLiteral(Out, ",\"result_description\":");
  AppendJsonString(Out, t.ResultDescription);
  AppendJsonLiteral(Out, ",\"started_at\":");
  AppendJsonDateTime(Out, t.StartedAt);
  AppendJsonLiteral(Out, ",\"finished_at\":");
  AppendJsonDateTime(Out, t.FinishedAt);
  Out.push_back('}');
}

}  // namespace

void AppendKKTStatusJsonText(std::string& Out, const TKKTStatus& s) {
  AppendJsonLiteral(Out, "{\"id\":");
  AppendJsonString(Out, s.Id);
  AppendJsonLiteral(Out, ",\"name\":");
  AppendJsonString(Out, s.Name);
  AppendJsonLiteral(Out, ",\"connected\":");
  AppendJsonBoolean(Out, s.Connected);
  AppendJsonLiteral(Out, ",\"connection_scope\":");
  AppendJsonString(Out, s.ConnectionScope);
  AppendJsonLiteral(Out, ",\"runtime_mode\":");
  AppendJsonString(Out, s.RuntimeMode);
  AppendJsonLiteral(Out, ",\"connection_params\":");
  AppendConnectionParamsJsonText(Out, s.ConnectionParams);
  AppendJsonLiteral(Out, ",\"piot_params\":{\"enabled\":");
  AppendJsonBoolean(Out, s.PiotParams.Enabled);
  AppendJsonLiteral(Out, ",\"grpc_port\":");
  AppendJsonInteger(Out, s.PiotParams.GrpcPort);
  AppendJsonLiteral(Out, "},\"log_params\":{\"log_enabled\":");
  AppendJsonBoolean(Out, s.LogParams.LogEnabled);
  AppendJsonLiteral(Out, "},\"managed_status\":{\"managed\":");
  AppendJsonBoolean(Out, s.ManagedStatus.Managed);
  AppendJsonLiteral(Out, "},\"metrics\":");
  AppendKKTMetricsJsonText(Out, s.Metrics);
  AppendJsonLiteral(Out, ",\"metrics_status\":");
  AppendMetricsStatusJsonText(Out, s.MetricsStatus);
  AppendJsonLiteral(Out, ",\"lock_status\":");
  AppendLockInfoJsonText(Out, s.LockStatus);
  AppendJsonLiteral(Out, ",\"current_task\":");
  AppendTaskStatusJsonText(Out, s.CurrentTask);
  AppendJsonLiteral(Out, ",\"busy\":");
  AppendJsonBoolean(Out, s.Busy);
  AppendJsonLiteral(Out, ",\"busy_reason\":");
  AppendJsonString(Out, s.BusyReason);
  AppendJsonLiteral(Out, ",\"last_result_code\":");
  AppendJsonInteger(Out, s.LastResultCode);
  AppendJsonLiteral(Out, ",\"last_result_description\":");
  AppendJsonString(Out, s.LastResultDescription);
  Out.push_back('}');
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
