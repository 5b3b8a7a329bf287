// The JSON-RPC 2.0 processor: one request body in, the reply text out. It tells
// single requests, batches and notifications apart, checks each envelope,
// answers retries that carry an idempotency key from its cache, calls the
// router and turns every failure into an error reply. It keeps no state
// between requests apart from the cache, and may run on every connection
// thread at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "server/foundation/clock.h"
#include "server/foundation/json_utils.h"
#include "server/frontend/idempotency.h"
#include "server/frontend/rpc_command_router.h"

namespace vessor {

class TJsonRpcServer {
 public:
  // The router is borrowed and must outlive the processor; the cache is owned.
  TJsonRpcServer(TRpcCommandRouter& Router, std::int64_t IdempotencyTtlMs,
                 std::int32_t IdempotencyMaxEntries, IClock& Clock = SystemClock());
  TJsonRpcServer(const TJsonRpcServer&) = delete;
  TJsonRpcServer& operator=(const TJsonRpcServer&) = delete;

  // The reply text, or empty when nothing is to be sent. Never throws for any body.
  std::string ProcessRequest(const std::string& RequestText, const TRpcContext& Context);
  // One request object (Request may be null). The reply when HasId, else none.
  std::optional<TJson> ProcessSingleRequest(const TJson* Request, const TRpcContext& Context,
                                            bool& HasId);

  static TJson BuildErrorResponse(std::int32_t Code, const std::string& Message, const TJson* Id,
                                  std::optional<TJson> Data);
  static TJson BuildResponseFromPayload(const TJson& Payload, const TJson* Id);
  // The cache key of a request, or empty. Throws the JSON library's type error
  // when the key member is an object or an array.
  static std::string ExtractIdempotencyKey(const TRpcContext& Context, const std::string& Method,
                                           const TJson* Params);

  TIdempotencyCache& IdempotencyCache() { return *Cache; }

 private:
  // Request is owned by the caller and may be moved from.
  std::optional<TJson> ProcessOne(TJson* Request, const TRpcContext& Context, bool& HasId);

  TRpcCommandRouter& Router;
  std::unique_ptr<TIdempotencyCache> Cache;
};

// {"code", "message"[, "data"]}.
TJson MakeJsonRpcError(std::int32_t Code, const std::string& Message, std::optional<TJson> Data);
// "<nil>" for none, else the compact JSON text escaped and cut to 2048 bytes.
std::string JsonValueToLogText(const TJson* Value);

}  // namespace vessor
