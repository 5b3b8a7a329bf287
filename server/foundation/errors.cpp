#include "server/foundation/errors.h"

#include "server/foundation/logger.h"
#include "server/text/utf8.h"

namespace vessor {
namespace {

// The length in bytes of Text's first MaxChars characters.
std::size_t PrefixBytes(const std::string& Text, std::size_t MaxChars) {
  std::size_t end = 0;
  for (std::size_t chars = 0; end < Text.size(); ++end)
    if (!IsUtf8Continuation(static_cast<unsigned char>(Text[end])) && chars++ == MaxChars) break;
  return end;
}

}  // namespace

// Masked before the cut, which could part a user information from its "@":
// the message reaches logs and other sessions (a task's result).
std::string QuoteClientText(const std::string& Text) {
  const std::string masked = MaskSecretsForLog(Text);
  const std::size_t end = PrefixBytes(masked, kMaxQuotedClientChars);
  std::string quoted = EscapeLogControlCharacters(masked.substr(0, end));
  if (end < masked.size()) quoted += "...";
  return quoted;
}

std::string EchoedClientId(const std::string& Id) {
  std::string masked = MaskSecretsForLog(Id);
  const std::size_t end = PrefixBytes(masked, kMaxEchoedIdChars);
  return end < masked.size() ? masked.substr(0, end) + "..." : masked;
}

void AddStringIfNotEmpty(TJson& Obj, const std::string& Name, const std::string& Value) {
  if (!Value.empty()) Obj[Name] = Value;
}

TJson CloneJsonByText(const TJson& Value) { return ParseJson(DumpJson(Value)); }

TJson BuildNotFoundErrorData(const std::string& Reason, const std::string& KktId,
                             const std::string& ConnectionKey) {
  TJson o = TJson::object();
  o["reason"] = Reason;
  AddStringIfNotEmpty(o, "kkt_id", EchoedClientId(KktId));
  AddStringIfNotEmpty(o, "connection_key", ConnectionKey);
  return o;
}

TJson BuildBusyErrorData(const std::string& Reason, const std::string& KktId,
                         const std::string& ConnectionKey, const std::string& Operation,
                         bool Bypass, bool Shared, const std::string& OwnerSessionId,
                         std::int32_t AttachedSessionCount, std::optional<TJson> CurrentTask,
                         const std::string& TaskId) {
  TJson o = TJson::object();
  o["reason"] = Reason;
  o["busy"] = true;
  AddStringIfNotEmpty(o, "kkt_id", KktId);
  AddStringIfNotEmpty(o, "connection_key", ConnectionKey);
  AddStringIfNotEmpty(o, "operation", Operation);
  if (Bypass) o["bypass"] = true;
  if (Shared) o["shared"] = true;
  AddStringIfNotEmpty(o, "owner_session_id", OwnerSessionId);
  if (AttachedSessionCount >= 0) o["attached_session_count"] = AttachedSessionCount;
  AddStringIfNotEmpty(o, "task_id", TaskId);
  if (CurrentTask) o["current_task"] = std::move(*CurrentTask);
  return o;
}

EVessorException RegistrationChangingError(const std::string& ConnectionKey) {
  return EVessorException(kRpcKktBusy, "KKT registration is being changed",
                          BuildBusyErrorData("registration_change", "", ConnectionKey, "resolve",
                                             false, false, "", -1, std::nullopt, ""));
}

TJson BuildNoConnectionErrorData(const std::string& Reason, const std::string& KktId,
                                 const std::string& ConnectionKey, const std::string& Operation,
                                 std::int32_t ResultCode, const std::string& ResultDescription,
                                 std::int32_t FailedCommandIndex, const TJson* PartialResults) {
  TJson o = TJson::object();
  o["reason"] = Reason;
  AddStringIfNotEmpty(o, "kkt_id", KktId);
  AddStringIfNotEmpty(o, "connection_key", ConnectionKey);
  AddStringIfNotEmpty(o, "operation", Operation);
  o["result_code"] = ResultCode;
  o["result_description"] = ResultDescription;
  if (FailedCommandIndex >= 0) o["failed_command_index"] = FailedCommandIndex;
  if (PartialResults) o["partial_results"] = CloneJsonByText(*PartialResults);
  return o;
}

TJson BuildAlreadyRegisteredErrorData(const std::string& ExistingId,
                                      const std::string& ExistingName,
                                      const std::string& ConnectionKey) {
  TJson o = TJson::object();
  o["existing_id"] = ExistingId;
  o["existing_name"] = ExistingName;
  o["connection_key"] = ConnectionKey;
  return o;
}

TJson BuildLimitErrorData(const std::string& LimitKind, std::int32_t Limit, std::int32_t Current,
                          const std::string& ConnectionKey, const std::string& ClientIp,
                          const std::string& SessionId) {
  TJson o = TJson::object();
  o["limit_kind"] = LimitKind;
  if (Limit >= 0) o["limit"] = Limit;
  if (Current >= 0) o["current"] = Current;
  AddStringIfNotEmpty(o, "connection_key", ConnectionKey);
  AddStringIfNotEmpty(o, "client_ip", ClientIp);
  AddStringIfNotEmpty(o, "session_id", SessionId);
  return o;
}

TJson BuildTaskErrorData(const std::string& Reason, const std::string& TaskId,
                         const std::string& KktId) {
  TJson o = TJson::object();
  o["reason"] = Reason;
  o["task_id"] = EchoedClientId(TaskId);
  AddStringIfNotEmpty(o, "kkt_id", KktId);
  return o;
}

std::string ExceptionMessage(const std::exception_ptr& Failure) {
  try {
    std::rethrow_exception(Failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace vessor
