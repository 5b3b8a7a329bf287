/*
 * Stores handlers by method name and runs the one a request names: Execute looks it up, calls it
 * in place and hands back its result, with debug events around the call.
 */
#include "server/frontend/rpc_command_router.h"

#include "server/foundation/errors.h"
#include "server/foundation/logger.h"

namespace vessor {

void TRpcCommandRouter::RegisterMethod(const std::string& Name, TRpcCommandHandler Handler) {
  Methods[Name] = std::move(Handler);
  LogDebugEvent("rpc.router.register", "method=" + Name);
}

TRpcResult TRpcCommandRouter::Execute(const std::string& Method, const TRpcContext& Context,
                                      const TJson& Params) const {
  if (IsVerboseLogging())
    LogDebugEvent("rpc.router.execute",
                  "session=" + SessionIdForLog(Context.SessionId) + ", method=" + Method);
  auto it = Methods.find(Method);
  if (it == Methods.end())
    throw EVessorException(kRpcMethodNotFound, "Method not found: " + QuoteClientText(Method));
  TRpcResult result = it->second(Context, Params);
  // Reached only when the handler returned: an exception skips this event and leaves the first one
  // unpaired.
  if (IsVerboseLogging())
    LogDebugEvent("rpc.router.executed",
                  "session=" + SessionIdForLog(Context.SessionId) + ", method=" + Method);
  return result;
}

}  // namespace vessor
