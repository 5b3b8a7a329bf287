// Status, registration, command and task records of the API (see api_types.h).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "server/foundation/api_types.h"
#include "server/foundation/errors.h"
#include "server/foundation/logger.h"
#include "server/text/text_utils.h"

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

// Resets everything but the connection parameters. They are moved out first because assigning a
// fresh record overwrites the whole of Status, and moved back afterwards, so the device keeps its
// address while its state starts anew.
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
  // A null pointer or a value that is not an object gives the initial record instead of an error,
  // unlike the readers of requests below, which throw.
  TKKTMetrics m;
  if (Obj == nullptr || !Obj->is_object()) return m;
  m.KktSerialNumber = ReadTypedString(Obj, "kkt_serial_number", "");
  m.FirmwareVersion = ReadTypedString(Obj, "firmware_version", "");
  m.FirmwareDate = ReadTypedString(Obj, "firmware_date", "");
  // The fallback is -1 here and 0 for the other integers, so a missing connection type stays
  // distinct from type 0.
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

// Starts from the defaults and replaces only the members that were read, so {"enabled": true}
// changes Enabled and leaves GrpcPort at its default.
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

// A record without the "managed" key counts as not managed.
TManagedStatus ManagedStatusFromJson(const TJson* Obj) {
  return MakeManagedStatus(ReadOptionalBoolean(Obj, "managed").GetValueOrDefault(false));
}

namespace {

// A member that must be an object when the key is there at all (JSON null included);
// null when the key is missing.
const TJson* ObjectMemberOrThrow(const TJson* Obj, const char* Name, const char* Message) {
  // FindJsonMember gives a pointer for a JSON null too, and null is not an object, so
  // "piot_params": null throws while leaving the key out does not.
  const TJson* m = FindJsonMember(Obj, Name);
  if (m != nullptr && !m->is_object()) throw std::runtime_error(Message);
  return m;
}

}  // namespace

// Reads a registration and throws at the first member that does not fit. The connection parameters
// come back normalized and validated from ConnectionParamsFromJson. The two other parameter sets
// may be left out and then hold their defaults, but a value of the wrong kind is refused rather
// than ignored.
TKKTRegister KKTRegisterFromJson(const TJson* Obj) {
  if (Obj == nullptr || !Obj->is_object()) throw std::runtime_error("params object expected");
  TKKTRegister r;
  r.Name = GetRequiredString(Obj, "name");
  const TJson* cp = FindJsonMember(Obj, "connection_params");
  // Checked here and not through ObjectMemberOrThrow, because that helper lets a missing key pass
  // and this member is required.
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
  // The request travels as Base64 text in JSON and is held as raw bytes from here on;
  // KktSendResponseToJson does the reverse for the answer.
  c.Request = Base64ToBytes(GetRequiredString(Obj, "request"));
  // Both timeouts stay optional, so that whoever runs the command can tell "not given" from a
  // given number.
  c.ConnectionTimeoutMs = ReadOptionalInteger(Obj, "connection_timeout_ms");
  c.ResponseTimeout = ReadOptionalInteger(Obj, "response_timeout");
  return c;
}

// Reads a request for a task. A device can be named by kkt_id, described by connection_params, or
// both or neither: this reader does not demand one of them. Errors in the shape of the request are
// plain runtime errors; a bad run_at or a masked file_name carries the code kRpcInvalidParams.
TKktScheduleTaskRequest KktScheduleTaskRequestFromJson(const TJson* Obj) {
  if (Obj == nullptr || !Obj->is_object())
    throw std::runtime_error("schedule task params expected");
  TKktScheduleTaskRequest r;
  r.KktId = ReadOptionalString(Obj, "kkt_id");
  // When the object is present it passes the same validation as in a registration, so an
  // incomplete one fails the whole request here.
  if (const TJson* cp =
          ObjectMemberOrThrow(Obj, "connection_params", "connection_params must be object"))
    r.ConnectionParams.SetValue(ConnectionParamsFromJson(cp));
  r.TaskName = GetRequiredString(Obj, "task_name");
  // An accepted second spelling of the same task, in any letter case: "Firmware_Update" becomes
  // "update_firmware". Every other name is kept as the client wrote it, so code that compares task
  // names needs to know only the one form of this task.
  if (EqualsNoCase(r.TaskName, "firmware_update")) r.TaskName = "update_firmware";
  TOptional<std::string> runAt = ReadOptionalString(Obj, "run_at");
  if (runAt.HasValue) {
    // An unreadable time must not turn into "start now".
    TDateTime when = 0;
    // Empty text skips the parsing and leaves the time at 0, and RunAt is then set to 0. That
    // differs from a missing run_at, which leaves RunAt without a value.
    if (!runAt.Value.empty() && !TryIsoTextToDateTime(runAt.Value, when))
      throw EVessorException(kRpcInvalidParams, "run_at must be an ISO 8601 date-time");
    r.RunAt.SetValue(when);
  }
  r.FileName = ReadOptionalString(Obj, "file_name");
  r.UpdateType = ReadOptionalInteger(Obj, "update_type");
  // The file name and update type may stand at the top level or inside task_params, and the top
  // level wins. Inside task_params, update_method is looked at before update_type: with
  // {"update_method": 2, "update_type": 1} and no top-level update_type the result is 2.
  if (const TJson* tp = ObjectMemberOrThrow(Obj, "task_params", "task_params must be object")) {
    if (!r.FileName.HasValue) r.FileName = ReadOptionalString(tp, "file_name");
    if (!r.UpdateType.HasValue) {
      r.UpdateType = ReadOptionalInteger(tp, "update_method");
      if (!r.UpdateType.HasValue) r.UpdateType = ReadOptionalInteger(tp, "update_type");
    }
  }
  // A URL copied from a task list: a new task has no stored password the mask
  // could stand for, and the download would send the mask as credentials.
  if (r.FileName.HasValue && HoldsMaskedUserInfo(r.FileName.Value))
    throw EVessorException(kRpcInvalidParams,
                           "file_name holds masked user information (***) with no password to "
                           "keep: send the password");
  return r;
}

// ---- Writers -------------------------------------------------------------------------------
// Each record's members are listed once, in the order of its JSON object, by its
// VisitFields, with the conditions of its optional members. Two writers walk the
// lists: TDocumentWriter builds the document (the *ToJson functions) and TTextWriter
// appends the text DumpJson would give for that document (AppendKKTStatusJsonText),
// so a member added to a list is in both. Member names are literals that need no
// escape.

namespace {

// A parameter set as a reply shows it (ShownConnectionParamsToJson).
struct TShownConnectionParams {
  // Only refers to the parameters, so it must not outlive them. Being a type of its own, it
  // selects the VisitFields overload that masks the URL.
  const TConnectionParams& Params;
};

template <typename TWriter>
void VisitConnectionParams(TWriter& W, const TConnectionParams& P, std::string_view PellitonUrl) {
  // The URL to write comes in as a separate argument, so the plain and the masked form share one
  // list of members and cannot drift apart.
  W.Text("connection_type", P.ConnectionType);
  // An unset protocol is written as "v1", because the fallback 0 maps to it; the member is
  // therefore present in every object.
  W.Text("protocol_type", ProtocolTypeToText(P.ProtocolType.GetValueOrDefault(0)));
  if (P.ComPort.HasValue) W.Text("com_port", P.ComPort.Value);
  if (P.Baudrate.HasValue) W.Integer("baudrate", P.Baudrate.Value);
  W.Integer("connection_timeout_ms", P.ConnectionTimeoutMs);
  if (P.IpAddress.HasValue) W.Text("ip_address", P.IpAddress.Value);
  if (P.TcpPort.HasValue) W.Integer("tcp_port", P.TcpPort.Value);
  if (P.PlainTransfer.HasValue) W.Boolean("plain_transfer", P.PlainTransfer.Value);
  W.Boolean("use_pelliton", P.UsePelliton);
  // Whether the member appears is decided by the stored URL and not by the text passed in, so
  // masking never changes the set of members.
  if (P.UsePelliton || !IsBlankText(P.PellitonUrl)) W.Text("pelliton_url", PellitonUrl);
}

template <typename TWriter>
void VisitFields(TWriter& W, const TConnectionParams& P) {
  // The URL goes out exactly as stored, user information included. Use TShownConnectionParams for
  // anything that a client will see.
  VisitConnectionParams(W, P, P.PellitonUrl);
}

template <typename TWriter>
void VisitFields(TWriter& W, const TShownConnectionParams& S) {
  // The masked text needs a named local: the visitor receives it as a string_view, which must stay
  // valid until the visit is over.
  const std::string url = MaskSecretsForLog(S.Params.PellitonUrl);
  VisitConnectionParams(W, S.Params, url);
}

template <typename TWriter>
void VisitFields(TWriter& W, const TKKTMetrics& M) {
  W.Text("kkt_serial_number", M.KktSerialNumber);
  W.Text("firmware_version", M.FirmwareVersion);
  W.Text("firmware_date", M.FirmwareDate);
  W.Integer("kkt_connection_type", M.KktConnectionType);
  W.Text("fn_serial_number", M.FnSerialNumber);
  W.Text("kkt_name", M.KktName);
  W.Integer("mode", M.Mode);
  W.Integer("advanced_mode", M.AdvancedMode);
  W.Text("license", M.License);
  W.Text("license_signature", M.LicenseSignature);
  W.Double("battery_voltage", M.BatteryVoltage);
  W.Integer("paper_state", M.PaperState);
  W.Integer("last_result_code", M.LastResultCode);
  W.Text("last_result_description", M.LastResultDescription);
  W.DateTime("last_command_time", M.LastCommandTime);
}

template <typename TWriter>
void VisitFields(TWriter& W, const TMetricsStatus& S) {
  W.Boolean("has_metrics", S.HasMetrics);
  W.Text("source", S.Source);
  W.DateTime("last_success_at", S.LastSuccessAt);
  W.DateTime("last_attempt_at", S.LastAttemptAt);
  W.Boolean("last_attempt_success", S.LastAttemptSuccess);
  W.Integer("last_error_code", S.LastErrorCode);
  W.Text("last_error_description", S.LastErrorDescription);
}

template <typename TWriter>
void VisitFields(TWriter& W, const TLockInfo& I) {
  W.Boolean("locked", I.Locked);
  W.Text("locked_by", I.LockedBy);
  W.Text("client_ip", I.ClientIp);
  W.Text("message", I.Message);
  W.DateTime("expires_at", I.ExpiresAt);
  W.Integer("remaining_ms", I.RemainingMs);
}

template <typename TWriter>
void VisitFields(TWriter& W, const TTaskStatus& T) {
  W.Boolean("active", T.Active);
  W.Text("task_id", T.TaskId);
  W.Text("task_name", T.TaskName);
  // Progress and the two codes are written even when no task is active, so a reader should look at
  // "active" before giving them a meaning.
  W.Integer("progress", T.Progress);
  W.Text("stage", T.Stage);
  W.Boolean("cancel_requested", T.CancelRequested);
  W.Integer("driver_status", T.DriverStatus);
  W.Text("driver_status_message", T.DriverStatusMessage);
  W.Integer("result_code", T.ResultCode);
  W.Text("result_description", T.ResultDescription);
  W.DateTime("started_at", T.StartedAt);
  W.DateTime("finished_at", T.FinishedAt);
}

template <typename TWriter>
void VisitFields(TWriter& W, const TPiotParams& P) {
  W.Boolean("enabled", P.Enabled);
  W.Integer("grpc_port", P.GrpcPort);
}

template <typename TWriter>
void VisitFields(TWriter& W, const TLogParams& P) {
  W.Boolean("log_enabled", P.LogEnabled);
}

template <typename TWriter>
void VisitFields(TWriter& W, const TManagedStatus& S) {
  W.Boolean("managed", S.Managed);
}

template <typename TWriter>
void VisitFields(TWriter& W, const TKKTStatus& S) {
  W.Text("id", S.Id);
  W.Text("name", S.Name);
  W.Boolean("connected", S.Connected);
  W.Text("connection_scope", S.ConnectionScope);
  W.Text("runtime_mode", S.RuntimeMode);
  // Wrapped so that the status, as a document or as text, carries the masked URL. Passing
  // S.ConnectionParams itself would compile just as well and put the password in the reply.
  W.Object("connection_params", TShownConnectionParams{S.ConnectionParams});
  W.Object("piot_params", S.PiotParams);
  W.Object("log_params", S.LogParams);
  W.Object("managed_status", S.ManagedStatus);
  W.Object("metrics", S.Metrics);
  W.Object("metrics_status", S.MetricsStatus);
  W.Object("lock_status", S.LockStatus);
  W.Object("current_task", S.CurrentTask);
  W.Boolean("busy", S.Busy);
  W.Text("busy_reason", S.BusyReason);
  W.Integer("last_result_code", S.LastResultCode);
  W.Text("last_result_description", S.LastResultDescription);
}

// Counts the members a record's object gets, so that its document is built with
// room for all of them at once.
struct TMemberCounter {
  // Must be raised once by each method that TDocumentWriter has for adding a member; a new kind of
  // member needs a method here and in both writers, or the visits do not compile.
  std::size_t Members = 0;

  void Text(const char*, std::string_view) { ++Members; }
  void Integer(const char*, std::int64_t) { ++Members; }
  void Boolean(const char*, bool) { ++Members; }
  void Double(const char*, double) { ++Members; }
  void DateTime(const char*, TDateTime) { ++Members; }
  template <typename TRecord>
  void Object(const char*, const TRecord&) {
    // A nested record is one member of its parent. Its own members are not visited here, since
    // RecordToJson counts them when it builds the nested object.
    ++Members;
  }
};

// Declared ahead of its body because TDocumentWriter::Object calls it for nested records, while
// the body in turn needs TDocumentWriter.
template <typename TRecord>
TJson RecordToJson(const TRecord& Record);

// The visitor that builds a JSON document. One instance builds one object, and each nested record
// gets a writer of its own through RecordToJson.
class TDocumentWriter {
 public:
  explicit TDocumentWriter(std::size_t Members) : Builder(Members) {}

  // Copies the text, so the document stays valid after the record, or a temporary such as the
  // masked URL, is gone.
  void Text(const char* Name, std::string_view Value) { Builder.Add(Name, std::string(Value)); }
  void Integer(const char* Name, std::int64_t Value) { Builder.Add(Name, Value); }
  void Boolean(const char* Name, bool Value) { Builder.Add(Name, Value); }
  void Double(const char* Name, double Value) { Builder.Add(Name, Value); }
  void DateTime(const char* Name, TDateTime Value) { Builder.Add(Name, DateTimeToIsoText(Value)); }
  template <typename TRecord>
  void Object(const char* Name, const TRecord& Record) {
    Builder.Add(Name, RecordToJson(Record));
  }
  // Hands over the finished object; call it once, after the last member.
  TJson Take() { return Builder.Take(); }

 private:
  TJsonObjectBuilder Builder;
};

// Visits the record twice, first to count and then to build. The counts agree because the
// conditions in VisitFields depend only on the record, which must not change in between. A serial
// parameter set with port and baud rate, no network members and no remote server counts 6: type,
// protocol, port, baud rate, timeout and use_pelliton.
template <typename TRecord>
TJson RecordToJson(const TRecord& Record) {
  TMemberCounter counter;
  VisitFields(counter, Record);
  TDocumentWriter writer(counter.Members);
  VisitFields(writer, Record);
  return writer.Take();
}

// Appends one record's object to Out, with no document built.
class TTextWriter {
 public:
  // Keeps a reference to the caller's string, which must outlive the writer, and adds to its end
  // without clearing it.
  explicit TTextWriter(std::string& Out) : Out(Out) {}

  // The name is taken as an array, not as a pointer, so that its length N is part of the type.
  // This is why the visitors must pass literals.
  template <std::size_t N>
  void Text(const char (&Name)[N], std::string_view Value) {
    Key(Name);
    AppendJsonString(Out, Value);
  }
  template <std::size_t N>
  void Integer(const char (&Name)[N], std::int64_t Value) {
    Key(Name);
    AppendJsonInteger(Out, Value);
  }
  template <std::size_t N>
  void Boolean(const char (&Name)[N], bool Value) {
    Key(Name);
    AppendJsonBoolean(Out, Value);
  }
  template <std::size_t N>
  void Double(const char (&Name)[N], double Value) {
    Key(Name);
    AppendJsonDouble(Out, Value);
  }
  template <std::size_t N>
  void DateTime(const char (&Name)[N], TDateTime Value) {
    Key(Name);
    AppendJsonDateTime(Out, Value);
  }
  template <std::size_t N, typename TRecord>
  void Object(const char (&Name)[N], const TRecord& Record) {
    Key(Name);
    // The nested record is written to the same string by a new writer. That one has its own First,
    // so the inner object opens with '{' while this writer goes on with ',' afterwards.
    Write(Out, Record);
  }

  template <typename TRecord>
  static void Write(std::string& Out, const TRecord& Record) {
    TTextWriter writer(Out);
    VisitFields(writer, Record);
    // The opening brace normally comes with the first key. If the visit wrote no member, First is
    // still true and the brace is added here, which gives "{}" and not a lone '}'.
    if (writer.First) Out.push_back('{');
    Out.push_back('}');
  }

 private:
  // '{' before the first member, ',' before every other one, then "Name": in one
  // append (the length is known here, so the copy is a few moves).
  template <std::size_t N>
  void Key(const char (&Name)[N]) {
    // N counts the literal's closing zero, so the name has N - 1 characters and the four signs
    // around it make N + 3. For "id" N is 3 and the 6 characters are {"id": with the quotes at 1
    // and 4 and the colon at 5.
    char text[N + 3];
    text[0] = First ? '{' : ',';
    text[1] = '"';
    // Leaves out the closing zero, which would otherwise land inside the JSON text.
    std::memcpy(text + 2, Name, N - 1);
    text[N + 1] = '"';
    text[N + 2] = ':';
    // The length is passed because the buffer has no closing zero.
    Out.append(text, N + 3);
    First = false;
  }

  std::string& Out;
  // True until the first key is written; it chooses between '{' and ',' and tells Write whether
  // the object was ever opened.
  bool First = true;
};

}  // namespace

// Gives the stored URL with its user information, for uses that must read the same parameters
// back.
TJson ConnectionParamsToJson(const TConnectionParams& Params) {
  return RecordToJson(Params);
}
// The form for replies: the same members, with the secrets in the URL masked. KeepMaskedUserInfo
// recognizes this form when a client sends it back.
TJson ShownConnectionParamsToJson(const TConnectionParams& Params) {
  return RecordToJson(TShownConnectionParams{Params});
}
TJson KKTMetricsToJson(const TKKTMetrics& Metrics) {
  return RecordToJson(Metrics);
}
TJson MetricsStatusToJson(const TMetricsStatus& Status) {
  return RecordToJson(Status);
}
TJson LockInfoToJson(const TLockInfo& Info) {
  return RecordToJson(Info);
}
TJson TaskStatusToJson(const TTaskStatus& Task) {
  return RecordToJson(Task);
}
TJson PiotParamsToJson(const TPiotParams& Params) {
  return RecordToJson(Params);
}
TJson LogParamsToJson(const TLogParams& Params) {
  return RecordToJson(Params);
}
TJson ManagedStatusToJson(const TManagedStatus& Status) {
  return RecordToJson(Status);
}
TJson KKTStatusToJson(const TKKTStatus& Status) {
  return RecordToJson(Status);
}

// Adds to whatever Out already holds, so a caller can write the text around several statuses
// itself, such as the brackets and commas of a list.
void AppendKKTStatusJsonText(std::string& Out, const TKKTStatus& Status) {
  TTextWriter::Write(Out, Status);
}

TJson KKTRegisterToJson(const TKKTRegister& r) {
  TJson o = TJson::object();
  o["name"] = r.Name;
  // Unmasked, unlike in KKTRegistrationInfoToJson, so that KKTRegisterFromJson can read the object
  // back with the password still in the URL.
  o["connection_params"] = ConnectionParamsToJson(r.ConnectionParams);
  o["piot_params"] = PiotParamsToJson(r.PiotParams);
  o["log_params"] = LogParamsToJson(r.LogParams);
  return o;
}

// Builds the description of a registered device from its registration. Managed sets two members,
// RuntimeMode and ManagedStatus, which must say the same; setting them only here keeps them in
// step.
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
  // Masked, because this object is part of the answer to a registration.
  o["connection_params"] = ShownConnectionParamsToJson(i.ConnectionParams);
  o["piot_params"] = PiotParamsToJson(i.PiotParams);
  o["log_params"] = LogParamsToJson(i.LogParams);
  o["managed_status"] = ManagedStatusToJson(i.ManagedStatus);
  return o;
}

// The id stands both at the top and inside "registration". They come from two separate fields, so
// whoever fills the response must give both the same value.
TJson KKTRegisterResponseToJson(const TKKTRegisterResponse& r) {
  TJson o = TJson::object();
  o["id"] = r.Id;
  o["registration"] = KKTRegistrationInfoToJson(r.Registration);
  return o;
}

TJson KktSendResponseToJson(const TKktSendResponse& r) {
  TJson o = TJson::object();
  // The raw answer bytes may not be valid text, so they are sent as Base64.
  o["cmd_response"] = BytesToBase64(r.CmdResponse);
  o["result_code"] = r.ResultCode;
  o["result_description"] = r.ResultDescription;
  return o;
}

}  // namespace vessor
