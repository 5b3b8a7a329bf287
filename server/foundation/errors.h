// The server's coded failures and the builders of their "data" objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include "server/foundation/json_utils.h"
#include "server/text/url_user_info.h"

namespace vessor {

inline constexpr std::int32_t kRpcParseError = -32700;
inline constexpr std::int32_t kRpcInvalidRequest = -32600;
inline constexpr std::int32_t kRpcMethodNotFound = -32601;
inline constexpr std::int32_t kRpcInvalidParams = -32602;
inline constexpr std::int32_t kRpcInternalError = -32603;
inline constexpr std::int32_t kRpcKktNotFound = -32010;
inline constexpr std::int32_t kRpcKktLocked = -32020;
inline constexpr std::int32_t kRpcKktBusy = -32021;
inline constexpr std::int32_t kRpcNoConnection = -32030;
inline constexpr std::int32_t kRpcAlreadyRegistered = -32040;
inline constexpr std::int32_t kRpcLimitExceeded = -32060;
inline constexpr std::int32_t kRpcTaskNotFound = -32110;

// A failure that reaches the client with its own code and optional data.
class EVessorException : public std::runtime_error {
 public:
  EVessorException(std::int32_t Code, const std::string& Message,
                   std::optional<TJson> Data = std::nullopt)
      : std::runtime_error(Message), Code(Code), Data(std::move(Data)) {}

  std::int32_t Code;
  std::optional<TJson> Data;
};

// kRpcKktLocked with the device's lock information as data.
class EKktLockedException : public EVessorException {
 public:
  EKktLockedException(const std::string& Message, TJson LockInfo)
      : EVessorException(kRpcKktLocked, Message, std::move(LockInfo)) {}
};

// Client text quoted in an error message (a method name, an id, a task or file
// name): the user information of its URLs masked (MaskSecretsForLog; as a cut
// text's with End Cut), then its first kMaxQuotedClientChars characters with
// control characters escaped as in logs, and "..." after them when the text
// was longer. Of a longer text the mask reads only those characters and a
// margin (kLogMaskMargin), as a cut text. The message goes back to the client,
// which needs no more than that to know what it sent; the parse error quotes
// the token it could not read the same way.
inline constexpr std::size_t kMaxQuotedClientChars = 64;
std::string QuoteClientText(const std::string& Text, ETextEnd End = ETextEnd::Whole);

// An id the client sent, echoed in error data: as it was up to kMaxEchoedIdChars
// characters, which holds every id the server keeps, else its first
// kMaxEchoedIdChars characters and "..."; a URL's user information in it masked
// first, as in every quote of client text (QuoteClientText).
inline constexpr std::size_t kMaxEchoedIdChars = 128;
std::string EchoedClientId(const std::string& Id);

// KktId and the task ids go through EchoedClientId: these data name what the
// client asked for.
TJson BuildNotFoundErrorData(const std::string& Reason, const std::string& KktId,
                             const std::string& ConnectionKey);
TJson BuildBusyErrorData(const std::string& Reason, const std::string& KktId,
                         const std::string& ConnectionKey, const std::string& Operation,
                         bool Bypass, bool Shared, const std::string& OwnerSessionId,
                         std::int32_t AttachedSessionCount, std::optional<TJson> CurrentTask,
                         const std::string& TaskId);
// kRpcKktBusy "KKT registration is being changed": a request by the parameters of a
// device whose registration changes waited for the change as long as it may.
EVessorException RegistrationChangingError(const std::string& ConnectionKey);
TJson BuildNoConnectionErrorData(const std::string& Reason, const std::string& KktId,
                                 const std::string& ConnectionKey, const std::string& Operation,
                                 std::int32_t ResultCode, const std::string& ResultDescription,
                                 std::int32_t FailedCommandIndex, const TJson* PartialResults);
TJson BuildAlreadyRegisteredErrorData(const std::string& ExistingId,
                                      const std::string& ExistingName,
                                      const std::string& ConnectionKey);
TJson BuildLimitErrorData(const std::string& LimitKind, std::int32_t Limit, std::int32_t Current,
                          const std::string& ConnectionKey, const std::string& ClientIp,
                          const std::string& SessionId);
TJson BuildTaskErrorData(const std::string& Reason, const std::string& TaskId,
                         const std::string& KktId);
void AddStringIfNotEmpty(TJson& Obj, const std::string& Name, const std::string& Value);
// An independent deep copy made through the JSON text.
TJson CloneJsonByText(const TJson& Value);
// The text of a caught failure ("unknown failure" for a non-standard one); never throws.
std::string ExceptionMessage(const std::exception_ptr& Failure);

// Runs Body; a failure that is no coded refusal (a file that cannot be written, a
// thread or socket that cannot be had) is the server's own: kRpcInternalError with its
// message, not "invalid params".
template <typename TBody>
auto AsInternalFailure(TBody&& Body) -> decltype(Body()) {
  try {
    return Body();
  } catch (const EVessorException&) {
    throw;
  } catch (const std::exception& e) {
    throw EVessorException(kRpcInternalError, e.what());
  }
}

}  // namespace vessor
