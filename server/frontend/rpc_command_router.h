// The table from JSON-RPC method name to handler, and the record that travels
// with every request to the handler. The table is filled before the listener
// starts and only read afterwards, so Execute takes no lock.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "server/foundation/json_utils.h"
#include "server/frontend/rpc_result.h"

namespace vessor {

class TKktRuntimeRegistry;
class TTaskManager;
class TKktBypassManager;

// Built per request by the HTTP handler. The three services are borrowed from
// the server object, which keeps them alive while requests can run.
struct TRpcContext {
  std::string SessionId;
  std::string ClientIp;
  TKktRuntimeRegistry* Registry = nullptr;
  TTaskManager* Tasks = nullptr;
  TKktBypassManager* Bypass = nullptr;
  // The method being run, as the table of TRpcCommands::RegisterAll names it for
  // its handler (empty elsewhere).
  std::string_view Method;
};

// Reads the params object (keeping no reference to it) and returns the result,
// a document or its text (rpc_result.h). A failure the client must see with its own code is an
// EVessorException; any other exception is answered as invalid params.
using TRpcCommandHandler =
    std::function<TRpcResult(const TRpcContext& Context, const TJson& Params)>;

class TRpcCommandRouter {
 public:
  TRpcCommandRouter() = default;
  TRpcCommandRouter(const TRpcCommandRouter&) = delete;
  TRpcCommandRouter& operator=(const TRpcCommandRouter&) = delete;

  // Adds the handler, or replaces the one registered under exactly this name.
  void RegisterMethod(const std::string& Name, TRpcCommandHandler Handler);
  // Names are matched byte for byte. Throws EVessorException kRpcMethodNotFound
  // "Method not found: <name>" without a handler; the handler's own
  // exceptions pass unchanged.
  TRpcResult Execute(const std::string& Method, const TRpcContext& Context,
                     const TJson& Params) const;

 private:
  std::unordered_map<std::string, TRpcCommandHandler> Methods;
};

}  // namespace vessor
