// The request handler of the HTTP JSON-RPC front: the stop gate and the count
// of requests in progress, the checks of method, path, body size and the
// per-address rate limit, the session lookup, the hand-over to the JSON-RPC
// processor, the reply with its headers, the fixed refusal replies and the
// request log lines.
//
// HandleRequest runs on the listener's connection threads, many at once. The
// request gate and the rate table each have one lock; neither is held while
// the processor runs, and they are never held together.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "server/foundation/clock.h"
#include "server/frontend/http_listener.h"
#include "server/frontend/rpc_command_router.h"
#include "server/frontend/sessions.h"

namespace vessor {

struct THttpRateLimitState {
  std::uint64_t WindowStartTick = 0;
  std::int32_t Count = 0;  // requests in the current window, refused ones included
  std::uint64_t LastSeenTick = 0;
};

// The fixed reply bodies (compact JSON, exact texts).
std::string HttpStoppingReplyText();
std::string HttpMethodNotAllowedReplyText();
std::string HttpEndpointNotFoundReplyText();
std::string HttpBodyTooLargeReplyText();
std::string HttpRateLimitedReplyText(const std::string& Reason, std::int32_t Limit);
std::string HttpInternalErrorReplyText();

// Log formatters of request and reply bodies.
std::string SummarizeRequestForLog(const std::string& Body);
std::string SummarizeResponseForLog(const std::string& Reply);
std::string DescribeResponseOutcome(const std::string& Reply);
// Replaces the user information of every "scheme://user:password@host" in Text
// with "***", so that device URLs with credentials never reach the log.
std::string MaskUrlCredentials(const std::string& Text);

class TKktHttpServer {
 public:
  static constexpr std::uint64_t kRateWindowMs = 60000;
  static constexpr std::uint64_t kRatePruneIntervalMs = 60000;
  static constexpr std::uint64_t kRateIdleMs = 600000;
  static constexpr std::int64_t kSessionTimeoutMs = 1800000;

  // The JSON-RPC step of a request: the reply text, empty when nothing is to be
  // sent. The processor's ProcessRequest in the server; tests put others here.
  using TRpcProcessor =
      std::function<std::string(const std::string& Body, const TRpcContext& Context)>;

  TKktHttpServer(std::int32_t MaxHttpBodyBytes, std::int32_t MaxHttpRequestsPerIpPerMinute,
                 TRpcProcessor Processor, IClock& Clock = SystemClock());
  TKktHttpServer(const TKktHttpServer&) = delete;
  TKktHttpServer& operator=(const TKktHttpServer&) = delete;

  // The listener's request callback. Never throws.
  void HandleRequest(const THttpRequest& Request, THttpResponse& Response);
  // What the listener needs to enforce the body limit before reading a body.
  std::int64_t MaxBodyBytesForListener() const { return MaxHttpBodyBytes; }

  // Request gate: TryEnterRequest counts the request unless the server stops.
  bool TryEnterRequest();
  void LeaveRequest();
  // Waits until no request is inside the handler; TimeLimitMs < 0: no limit.
  void WaitForActiveRequests(std::int64_t TimeLimitMs);
  std::int32_t ActiveRequestCount() const;
  // The gate's switch for start and stop: BeginStopping sets Stopping and
  // returns false when it was already set; ClearStopping reopens the gate.
  bool BeginStopping();
  void ClearStopping();

  // True when the request from ClientAddress may proceed; Reason otherwise.
  bool CheckRateLimit(const std::string& ClientAddress, std::string& Reason);
  std::size_t RateEntryCount();

  static std::string GetRequestPath(const THttpRequest& Request);
  static bool IsRpcEndpoint(const THttpRequest& Request);
  static std::string GetRequestHeader(const THttpRequest& Request, const std::string& Name);
  static void SendJson(THttpResponse& Response, int StatusCode, const std::string& Text);

  TSessionManager& SessionManager() { return *Sessions; }

 private:
  void PruneRateLimits();  // RateLock held

  IClock& Clock;
  TRpcProcessor Processor;

  // Borrowed into every request's context; set by the server's composition.
  TKktRuntimeRegistry* Registry = nullptr;
  TTaskManager* Tasks = nullptr;
  TKktBypassManager* Bypass = nullptr;
  std::unique_ptr<TSessionManager> Sessions;

  mutable std::mutex RequestLock;
  std::int32_t ActiveRequests = 0;
  bool Stopping = false;

  std::mutex RateLock;
  std::unordered_map<std::string, THttpRateLimitState> RateMap;
  std::uint64_t LastRatePruneTick = 0;

  std::int32_t MaxHttpBodyBytes;
  std::int32_t MaxHttpRequestsPerIpPerMinute;
};

}  // namespace vessor
