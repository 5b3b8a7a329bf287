/*
 * Builds the JSON "data" objects of coded failures and shortens client text for quoting. Both
 * quoting functions go through MaskedPrefix, so masking and the character limit work alike;
 * QuoteClientText also escapes control characters. The builders add members in a fixed order and
 * leave out most optional ones when they are empty, negative, false or null, so the sentinel
 * passed decides what the client sees.
 */
#include "server/foundation/errors.h"

#include "server/foundation/logger.h"
#include "server/text/utf8.h"

namespace vessor {
namespace {

// The length in bytes of Text's first MaxChars characters.
std::size_t PrefixBytes(const std::string& Text, std::size_t MaxChars) {
  std::size_t end = 0;
  // Only bytes that start a character are counted, and the loop stops at the first byte of the one
  // past the limit, so a multi-byte character is never split. With MaxChars 1, a two-byte letter
  // followed by "a" gives 2; a shorter text gives its full size.
  for (std::size_t chars = 0; end < Text.size(); ++end)
    if (!IsUtf8Continuation(static_cast<unsigned char>(Text[end])) && chars++ == MaxChars) break;
  return end;
}

// Text's first MaxChars characters, its URLs' user information masked first:
// the mask comes before the cut, which could part a user information from its
// "@". Of a long text only the characters kept and a margin are read, as a cut
// text. Cut says whether anything was left out.
std::string MaskedPrefix(const std::string& Text, std::size_t MaxChars, ETextEnd End, bool& Cut) {
  const std::size_t read = PrefixBytes(Text, MaxChars + kLogMaskMargin);
  // A text that was not read to its end is masked as a cut one whatever End says; End matters only
  // when all of it was read.
  std::string masked = read < Text.size()     ? MaskSecretsOfCutText(Text.substr(0, read))
                       : End == ETextEnd::Cut ? MaskSecretsOfCutText(Text)
                                              : MaskSecretsForLog(Text);
  // Masking can change the length, so the limit is measured again on the masked text.
  const std::size_t end = PrefixBytes(masked, MaxChars);
  // The second condition is needed because the masked part alone may fit the limit although the
  // rest of Text was never read.
  Cut = end < masked.size() || read < Text.size();
  masked.resize(end);
  return masked;
}

}  // namespace

// The message reaches logs and other sessions (a task's result).
std::string QuoteClientText(const std::string& Text, ETextEnd End) {
  bool cut = false;
  // Escaping comes after the cut, so the limit counts characters before escaping and the result
  // may be longer than it.
  std::string quoted =
      EscapeLogControlCharacters(MaskedPrefix(Text, kMaxQuotedClientChars, End, cut));
  if (cut) quoted += "...";
  return quoted;
}

std::string EchoedClientId(const std::string& Id) {
  bool cut = false;
  std::string echoed = MaskedPrefix(Id, kMaxEchoedIdChars, ETextEnd::Whole, cut);
  if (cut) echoed += "...";
  return echoed;
}

void AddStringIfNotEmpty(TJson& Obj, const std::string& Name, const std::string& Value) {
  if (!Value.empty()) Obj[Name] = Value;
}

TJson CloneJsonByText(const TJson& Value) {
  return ParseJson(DumpJson(Value));
}

TJson BuildNotFoundErrorData(const std::string& Reason, const std::string& KktId,
                             const std::string& ConnectionKey) {
  TJson o = TJson::object();
  o["reason"] = Reason;
  // Only the id is shortened and masked here; ConnectionKey goes in as given.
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
  // The two flags are written only when true, so a missing member means false.
  if (Bypass) o["bypass"] = true;
  if (Shared) o["shared"] = true;
  AddStringIfNotEmpty(o, "owner_session_id", OwnerSessionId);
  // Zero is a real count and is written; a negative value leaves the member out.
  if (AttachedSessionCount >= 0) o["attached_session_count"] = AttachedSessionCount;
  AddStringIfNotEmpty(o, "task_id", TaskId);
  if (CurrentTask) o["current_task"] = std::move(*CurrentTask);
  return o;
}

EVessorException RegistrationChangingError(const std::string& ConnectionKey) {
  // The empty strings, -1 and nullopt drop their members, leaving reason, busy, the connection key
  // if there is one, and operation "resolve".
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
  // The result code and its description are always present, even when the description is empty.
  o["result_code"] = ResultCode;
  o["result_description"] = ResultDescription;
  // Index 0 names the first command, so "no failed command" has to be negative.
  if (FailedCommandIndex >= 0) o["failed_command_index"] = FailedCommandIndex;
  // The copy keeps the error data independent of the caller's results, which may change or go away
  // before the data is sent.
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
  // Unlike kkt_id, task_id is written even when empty.
  o["task_id"] = EchoedClientId(TaskId);
  AddStringIfNotEmpty(o, "kkt_id", KktId);
  return o;
}

std::string ExceptionMessage(const std::exception_ptr& Failure) {
  try {
    // Rethrowing is how the object behind an exception_ptr is reached; Failure must not be null,
    // as rethrowing a null pointer is undefined.
    std::rethrow_exception(Failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace vessor
