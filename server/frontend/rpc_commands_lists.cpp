// The methods that work on no single resolved device: the task methods, the
// device list and the discovery search. Discovery runs in a helper child; its
// JSON becomes "discovered" device entries here.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "server/foundation/errors.h"
#include "server/foundation/logger.h"
#include "server/frontend/json_rpc.h"
#include "server/frontend/rpc_commands.h"
#include "server/runtime/discovery.h"
#include "server/runtime/kkt_bypass_manager.h"
#include "server/runtime/kkt_runtime_registry.h"
#include "server/runtime/tasks.h"

namespace vessor {

namespace {

// ---- Parameter readers --------------------------------------------------------------------

bool GetBoolParam(const TJson* Obj, const std::string& Name, bool Default) {
  // An absent member gives Default; callers here pass false for "discover_devices", so no helper
  // child starts unless the client asks for one.
  return ReadOptionalBoolean(Obj, Name).GetValueOrDefault(Default);
}

// A decimal integer with an optional sign and nothing else, in 64 bits.
bool TryParseInt64(const std::string& Text, std::int64_t& Value) {
  const char* begin = Text.data();
  const char* end = Text.data() + Text.size();
  // std::from_chars reads a leading minus but rejects a plus, so the plus is stepped over first.
  // Text that is empty or only "+" then leaves nothing to read and fails.
  if (begin != end && *begin == '+') ++begin;
  if (begin == end) return false;
  const auto [ptr, ec] = std::from_chars(begin, end, Value);
  // Both halves are needed: ec refuses values outside 64 bits, and ptr == end refuses trailing
  // characters, as in "12ab", where reading stops after 12 without an error.
  return ec == std::errc() && ptr == end;
}

// The member's whole-number value in 64 bits: a JSON number (fractions cut), or
// text holding a decimal integer. Nothing for any other value.
std::optional<std::int64_t> JsonWholeNumber(const TJson& Value) {
  // Unsigned must be tested first, because is_number_integer() is true for unsigned numbers too,
  // and reading one above INT64_MAX as signed would turn it negative. Such a value becomes
  // INT64_MAX instead.
  if (Value.is_number_unsigned()) {
    const std::uint64_t v = Value.get<std::uint64_t>();
    return v > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(v);
  }
  if (Value.is_number_integer()) return Value.get<std::int64_t>();
  if (Value.is_number_float()) {
    const double v = std::trunc(Value.get<double>());
    if (std::isnan(v)) return std::nullopt;
    // Casting a double outside the 64-bit range is undefined behaviour. The bounds of 9.0e18 lie a
    // little inside the range (about 9.22e18), so every value that reaches the cast below fits;
    // 20000.7 becomes 20000.
    if (v >= 9.0e18) return INT64_MAX;
    if (v <= -9.0e18) return INT64_MIN;
    return static_cast<std::int64_t>(v);
  }
  std::int64_t parsed = 0;
  // Booleans, null, arrays and objects end up with no value, and so does text that is no integer
  // or does not fit 64 bits; unlike a JSON number, oversized text is not saturated.
  if (Value.is_string() && TryParseInt64(TrimText(Value.get<std::string>()), parsed)) return parsed;
  return std::nullopt;
}

// "discover_timeout" in milliseconds. Read in 64 bits and clamped, so that no
// client value wraps on its way to the helper's wait.
std::int32_t GetDiscoverTimeoutMs(const TJson* Obj) {
  const TJson* member = FindJsonMember(Obj, "discover_timeout");
  std::int64_t value = kDiscoveryDefaultTimeoutMs;
  // A value that cannot be read counts as a missing one: "abc" or true gives the default rather
  // than an error to the client.
  if (member != nullptr) value = JsonWholeNumber(*member).value_or(kDiscoveryDefaultTimeoutMs);
  // Values below 1 mean the default, not the floor, so this must come before the clamp: 0 and -5
  // give 15000, while 500 is raised to 1000 and 4294987296 is lowered to 120000.
  if (value < 1) value = kDiscoveryDefaultTimeoutMs;
  return ClampDiscoveryTimeoutMs(value);
}

// Returns a pointer into Obj, valid only while that document lives unchanged. A missing member and
// one of another type both give nullptr, so callers need a single check.
const TJson* GetJsonObject(const TJson* Obj, const std::string& Name) {
  const TJson* member = FindJsonMember(Obj, Name);
  return member != nullptr && member->is_object() ? member : nullptr;
}

// Borrows from Obj in the same way as GetJsonObject.
const TJson* GetJsonArray(const TJson* Obj, const std::string& Name) {
  const TJson* member = FindJsonMember(Obj, Name);
  return member != nullptr && member->is_array() ? member : nullptr;
}

// Obj may be null here and in the two readers below: a discovered device without "metrics" or
// "connection_check" passes nullptr and gets the defaults.
std::string GetJsonString(const TJson* Obj, const std::string& Name) {
  return ReadOptionalString(Obj, Name).GetValueOrDefault(std::string());
}

std::int32_t GetJsonInt(const TJson* Obj, const std::string& Name, std::int32_t Default) {
  return ReadOptionalInteger(Obj, Name).GetValueOrDefault(Default);
}

bool GetJsonBool(const TJson* Obj, const std::string& Name, bool Default) {
  return ReadOptionalBoolean(Obj, Name).GetValueOrDefault(Default);
}

// ---- Lists --------------------------------------------------------------------------------

// Source is a list built for this reply: its items move over, none is copied.
void AppendJsonArrayItems(TJson& Target, TJson&& Source) {
  // If either side is no array, nothing is appended and Target stays as it is.
  if (!Target.is_array() || !Source.is_array()) return;
  // An empty Target takes over the whole array at once, which spares moving the items one by one;
  // this is the usual case for the first list appended.
  if (Target.empty()) {
    Target = std::move(Source);
    return;
  }
  Target.get_ref<TJson::array_t&>().reserve(Target.size() + Source.size());
  for (TJson& item : Source) Target.push_back(std::move(item));
}

// The list without discovery, written as text straight from the statuses: a
// reply of many devices is dumped once, so no document is built for it.
// Discovery compares what it finds with the list's entries and builds the
// document instead.
TRpcResult DeviceListText(const TRpcContext& Context, bool WithRegistered, bool WithBypass) {
  // Room for a status with long texts, so that a list is not copied as it grows.
  constexpr std::size_t kStatusBytes = 2048;
  std::vector<TKKTStatus> registered, bypass;
  if (WithRegistered) registered = Context.Registry->GetDeviceStatuses();
  // A null Bypass counts as having no direct connections, so scope "bypass" then yields an empty
  // list and not an error.
  if (WithBypass && Context.Bypass != nullptr) bypass = Context.Bypass->GetStatuses();
  std::string text;
  // The 2 is for the brackets. The size is only an estimate: longer statuses still fit, at the
  // price of a reallocation.
  text.reserve(2 + kStatusBytes * (registered.size() + bypass.size()));
  text.push_back('[');
  bool first = true;
  // Registered devices come before direct ones, the same order as in the document built by
  // HandleKktGetDeviceList. The flag "first" spans both lists, so a comma also separates the last
  // registered status from the first direct one.
  for (const std::vector<TKKTStatus>* list : {&registered, &bypass}) {
    for (const TKKTStatus& status : *list) {
      if (!first) text.push_back(',');
      first = false;
      AppendKKTStatusJsonText(text, status);
    }
  }
  text.push_back(']');
  // The shape has to match the text: "[]" is one level deep and holds no object, while any status
  // adds its own depth beneath the array and brings its member count.
  TJsonTextShape shape{.Depth = 1, .MaxObjectMembers = 0};
  if (!first) {
    shape.Depth += kKKTStatusJsonTextShape.Depth;
    shape.MaxObjectMembers = kKKTStatusJsonTextShape.MaxObjectMembers;
  }
  return TRpcResult::FromText(std::move(text), shape);
}

// Reads the parameters of the entries anew on each call, so the work grows with list length times
// devices found. Entries without a "connection_params" object are passed over.
bool ListContainsConnectionParams(const TJson& List, const TConnectionParams& Params) {
  for (const TJson& item : List) {
    const TJson* params = GetJsonObject(&item, "connection_params");
    if (params == nullptr) continue;
    try {
      if (SameConnectionTarget(ConnectionParamsFromJson(params), Params)) return true;
    } catch (const std::exception&) {
      // An entry whose parameters do not read names no target.
    }
  }
  return false;
}

// ---- Discovered devices -------------------------------------------------------------------

TJson DiscoveredConnectionParamsToJson(const TConnectionParams& Params) {
  TJson out = TJson::object();
  out["connection_type"] = Params.ConnectionType;
  // Only protocol value 1 is written as "v2"; an unset value or any other is written as "v1".
  out["protocol_type"] =
      Params.ProtocolType.HasValue && Params.ProtocolType.Value == 1 ? "v2" : "v1";
  // Every type other than tcp is described by port and baud rate. Unset members are left out, not
  // written as null, and the time-outs of Params are not reported.
  if (AsciiLower(Params.ConnectionType) == "tcp") {
    if (Params.IpAddress.HasValue) out["ip_address"] = Params.IpAddress.Value;
    if (Params.TcpPort.HasValue) out["tcp_port"] = Params.TcpPort.Value;
    if (Params.PlainTransfer.HasValue) out["plain_transfer"] = Params.PlainTransfer.Value;
  } else {
    if (Params.ComPort.HasValue) out["com_port"] = Params.ComPort.Value;
    if (Params.Baudrate.HasValue) out["baudrate"] = Params.Baudrate.Value;
  }
  return out;
}

// Metrics may be null; the entry then still has every member, filled with defaults. The connection
// type defaults to -1, so an unknown one can be told from a reported 0.
TJson DiscoveredMetricsToJson(const TJson* Metrics) {
  TJson out = TJson::object();
  out["kkt_serial_number"] = GetJsonString(Metrics, "kkt_serial_number");
  out["firmware_version"] = GetJsonString(Metrics, "firmware_version");
  out["firmware_date"] = GetJsonString(Metrics, "firmware_date");
  out["kkt_connection_type"] = GetJsonInt(Metrics, "kkt_connection_type", -1);
  out["fn_serial_number"] = GetJsonString(Metrics, "fn_serial_number");
  out["kkt_name"] = GetJsonString(Metrics, "kkt_name");
  out["mode"] = GetJsonInt(Metrics, "mode", 0);
  out["advanced_mode"] = GetJsonInt(Metrics, "advanced_mode", 0);
  out["license"] = GetJsonString(Metrics, "license");
  out["license_signature"] = GetJsonString(Metrics, "license_signature");
  // These five are constants and are not read from Metrics. The result of the connection check
  // goes into the entry's top-level members instead.
  out["battery_voltage"] = 0.0;
  out["paper_state"] = 0;
  out["last_result_code"] = 0;
  out["last_result_description"] = "";
  out["last_command_time"] = "";
  return out;
}

// A null Check gives performed and success false, code 0 and an empty message, so code 0 alone
// does not show that a check succeeded.
TJson ConnectionCheckToJson(const TJson* Check) {
  TJson out = TJson::object();
  out["performed"] = GetJsonBool(Check, "performed", false);
  out["success"] = GetJsonBool(Check, "success", false);
  out["error_code"] = GetJsonInt(Check, "error_code", 0);
  out["error_message"] = GetJsonString(Check, "error_message");
  return out;
}

// Both flags are required: "success" without "performed" does not make a device connected.
bool ConnectionCheckSucceeded(const TJson* Check) {
  return GetJsonBool(Check, "performed", false) && GetJsonBool(Check, "success", false);
}

// Picks the most specific name available: name and serial, then either one alone, then the
// address. Blank text counts as absent: " Касса " with " 42 " gives "Касса №42", with "  " just
// "Касса". Only the name is trimmed; the metrics keep the text as reported.
std::string MakeDiscoveredDeviceName(const TJson* Metrics, const TConnectionParams& Params) {
  const std::string name = TrimText(GetJsonString(Metrics, "kkt_name"));
  const std::string serial = TrimText(GetJsonString(Metrics, "kkt_serial_number"));
  if (!name.empty() && !serial.empty()) return name + " №" + serial;
  if (!name.empty()) return name;
  if (!serial.empty()) return "ККТ №" + serial;
  // The type is compared exactly here and below, and any type other than these two, such as
  // "serial", gets the plain name at the end.
  if (Params.ConnectionType == "tcp")
    return "Найденная ККТ TCP " + Params.IpAddress.GetValueOrDefault("") + ":" +
           std::to_string(Params.TcpPort.GetValueOrDefault(0));
  if (Params.ConnectionType == "com_port")
    return "Найденная ККТ " + Params.ComPort.GetValueOrDefault("");
  return "Найденная ККТ";
}

TJson DiscoveredDeviceToStatusJson(const TJson& Device, const TConnectionParams& Params) {
  const TJson* metrics = GetJsonObject(&Device, "metrics");
  const TJson* check = GetJsonObject(&Device, "connection_check");
  TJson entry = TJson::object();
  // A discovered device has no id, since it is not registered; clients address it by its
  // connection_params.
  entry["id"] = "";
  entry["name"] = MakeDiscoveredDeviceName(metrics, Params);
  entry["connected"] = ConnectionCheckSucceeded(check);
  entry["connection_scope"] = "discovered";
  entry["registered"] = false;
  entry["discovered"] = true;
  entry["connection_params"] = DiscoveredConnectionParamsToJson(Params);
  entry["managed_status"] = TJson{{"managed", false}};
  entry["metrics"] = DiscoveredMetricsToJson(metrics);
  entry["connection_check"] = ConnectionCheckToJson(check);
  entry["last_result_code"] = GetJsonInt(check, "error_code", 0);
  entry["last_result_description"] = GetJsonString(check, "error_message");
  return entry;
}

// Appends the devices of the discovery JSON that the list does not hold yet. Text
// that does not parse, or whose root is no object, raises.
void AppendDiscoveredDevices(TJson& List, const std::string& JsonText) {
  // Blank output means that nothing was found; it must not reach the parser, which would raise.
  if (TrimText(JsonText).empty()) return;
  const TJson root = ParseJson(NormalizeJsonText(JsonText));
  if (!root.is_object())
    throw EVessorException(kRpcInvalidParams, "DiscoverDevices JsonOutput root must be object");
  const TJson* devices = GetJsonArray(&root, "devices");
  if (devices == nullptr) return;
  for (const TJson& device : *devices) {
    const TJson* paramsJson = GetJsonObject(&device, "connection_params");
    // Items that are no object or lack a parameter object are skipped without a log line;
    // parameters that are present but unreadable are logged below. Either way the remaining
    // devices are still read.
    if (paramsJson == nullptr) continue;
    TConnectionParams params;
    try {
      params = ConnectionParamsFromJson(paramsJson);
    } catch (const std::exception& e) {
      LogWarn(std::string("DiscoverDevices returned invalid connection_params: ") + e.what());
      continue;
    }
    // Earlier entries win: the registered and direct ones, then the first found.
    if (ListContainsConnectionParams(List, params)) continue;
    // Pushing at once lets the check above see this entry for the next device, so two finds with
    // the same target give one entry.
    List.push_back(DiscoveredDeviceToStatusJson(device, params));
  }
}

// Runs discovery in a helper child and appends what it found. A helper that
// fails, or whose output cannot be read, leaves the list as it was.
void DiscoverDevicesViaHelper(TJson& List, std::int32_t TimeoutMs) {
  // The wait is derived from the clamped value, so the search time and the time allowed for the
  // child stay in step. The wait is the longer one, leaving the child time to start: 1000 ms of
  // search gets 3 s.
  const std::int32_t timeoutMs = ClampDiscoveryTimeoutMs(TimeoutMs);
  const std::int32_t waitMs = DiscoveryWaitTimeoutMs(timeoutMs, 0);
  std::int32_t resultCode = -1;
  std::string json;
  std::string error;
  if (!RunDiscoveryInHelperProcess(timeoutMs, waitMs, resultCode, json, error)) {
    LogWarn("DiscoverDevices helper failed: " + error + "; returning registered/bypass list only");
    return;
  }
  // The result code is only logged; a code other than 0 does not keep the output from being read.
  LogDebugEvent("rpc.kkt.getDeviceList.discover.helper.result",
                "result_code=" + std::to_string(resultCode) +
                    ", json_len=" + std::to_string(json.size()) + ", error=" + error);
  // Output the server cannot read is the helper's fault, not the client's.
  const std::size_t before = List.size();
  try {
    AppendDiscoveredDevices(List, json);
  } catch (const std::exception& e) {
    // Devices are appended one at a time, so a failure midway can leave some behind. Cutting back
    // to the earlier size keeps exactly the entries the caller passed in.
    List.erase(List.begin() + static_cast<std::ptrdiff_t>(before), List.end());
    LogWarn(std::string("DiscoverDevices helper failed: ") + e.what() +
            "; returning registered/bypass list only");
  }
}

// Turns a null task manager into a JSON-RPC internal error for the client; the task handlers reach
// the manager only through here.
TTaskManager& Tasks(const TRpcContext& Context) {
  if (Context.Tasks == nullptr)
    throw EVessorException(kRpcInternalError, "Task manager is not available");
  return *Context.Tasks;
}

}  // namespace

// ---- Task methods -------------------------------------------------------------------------

TRpcResult TRpcCommands::HandleKktScheduleTask(const TRpcContext& Context, const TJson& Params) {
  LogCommandStart(Context);
  // The parameters are read before the manager is looked up, so a malformed request is reported as
  // such even without a manager. An exception here or below leaves the handler before
  // LogCommandFinish.
  const TKktScheduleTaskRequest request = KktScheduleTaskRequestFromJson(&Params);
  TJson result = Tasks(Context).ScheduleTask(request);
  LogCommandFinish(Context);
  return result;
}

TRpcResult TRpcCommands::HandleKktGetTaskStatus(const TRpcContext& Context, const TJson& Params) {
  LogCommandStart(Context);
  // The id is looked up as sent, without trimming: " nope" is reported as not found with its
  // leading space.
  const std::string taskId = GetRequiredString(&RequireParamsObject(Params), "task_id");
  TJson result = Tasks(Context).GetTaskStatus(taskId);
  LogCommandFinish(Context);
  return result;
}

TRpcResult TRpcCommands::HandleKktCancelTask(const TRpcContext& Context, const TJson& Params) {
  LogCommandStart(Context);
  const std::string taskId = GetRequiredString(&RequireParamsObject(Params), "task_id");
  // The reply is the task's state after the call: a pending task comes back "cancelled", while one
  // that has already ended comes back unchanged.
  TJson result = Tasks(Context).CancelTask(taskId);
  LogCommandFinish(Context);
  return result;
}

TRpcResult TRpcCommands::HandleKktGetTaskList(const TRpcContext& Context, const TJson& /*Params*/) {
  LogCommandStart(Context);
  TJson result = Tasks(Context).GetTaskList();
  LogCommandFinish(Context);
  return result;
}

// ---- Lists and discovery ------------------------------------------------------------------

TRpcResult TRpcCommands::HandleKktGetDeviceList(const TRpcContext& Context, const TJson& Params) {
  LogCommandStart(Context);
  std::string scope = "all";
  // A missing scope or one that is no string, such as null or 5, means "all". Text is trimmed and
  // lowercased, so " Registered " is accepted, but an empty string is refused below.
  if (const TJson* member = FindJsonMember(&Params, "scope"))
    scope = LowerTrim(member->is_string() ? member->get<std::string>() : std::string("all"));
  const bool withRegistered = scope == "all" || scope == "registered";
  const bool withBypass = scope == "all" || scope == "bypass";
  if (!withRegistered && !withBypass)
    throw EVessorException(kRpcInvalidParams, R"(scope must be "all", "registered" or "bypass")");
  const bool discover = GetBoolParam(&Params, "discover_devices", false);
  const std::int32_t timeoutMs = GetDiscoverTimeoutMs(&Params);

  // Without discovery nothing has to be compared, so the reply is written as text. Both paths must
  // yield the same entries in the same order.
  if (!discover) {
    TRpcResult text = DeviceListText(Context, withRegistered, withBypass);
    LogCommandFinish(Context);
    return text;
  }
  TJson list = TJson::array();
  // The known devices must be in the list before discovery runs, as it skips targets already
  // present. With scope "bypass" a registered device is therefore not known here and can appear as
  // "discovered".
  if (withRegistered) AppendJsonArrayItems(list, Context.Registry->GetDeviceList());
  if (withBypass && Context.Bypass != nullptr)
    AppendJsonArrayItems(list, Context.Bypass->GetStatusList());
  if (discover) DiscoverDevicesViaHelper(list, timeoutMs);
  LogCommandFinish(Context);
  return list;
}

TRpcResult TRpcCommands::HandleKktSearch(const TRpcContext& Context, const TJson& Params) {
  LogCommandStart(Context);
  // Starts from an empty list, so registered and directly connected devices are found too; only
  // repeats among the finds are dropped. A failed helper gives an empty array, not an error.
  TJson found = TJson::array();
  DiscoverDevicesViaHelper(found, GetDiscoverTimeoutMs(&Params));
  TJson result = TJson::array();
  for (const TJson& entry : found) {
    if (!entry.is_object()) continue;
    const auto it = entry.find("connection_params");
    // Only the connection parameters are returned, in the form written by
    // DiscoveredConnectionParamsToJson; names, metrics and check results are dropped.
    if (it != entry.end()) result.push_back(*it);
  }
  LogCommandFinish(Context);
  return result;
}

}  // namespace vessor
