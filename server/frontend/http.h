// The server object: the composition root that builds and owns every service
// (the RPC stack of rpc_stack.h: device registry, task manager, direct
// connections, method router and handlers; then sessions, UDP search
// broadcast, JSON-RPC processor, listener), starts them and stops them in a
// fixed order; and the request handler of the HTTP JSON-RPC front: the stop
// gate and the count of requests in progress, the checks of the listener's
// budget for data in flight, method, path, body size and the per-address rate
// limit, the session lookup (and its refusals: an id too long, too many
// sessions), the hand-over to the JSON-RPC processor, the reply with its
// headers, the fixed refusal replies and the request log lines.
//
// Construction, Start, Stop and destruction run on the owner's thread, never
// two at once. HandleRequest runs on the listener's connection threads, many
// at once. A request inside the handler holds a use of the request gate (a
// TUseGate); the stop closes the gate and waits for those uses, woken by the
// last one given back. The gate's own lock, the lock of the gate's switch
// (GateLock) and the rate table's lock are taken one at a time, never while
// the processor runs. No service is stopped while a request is inside the
// handler (up to a 30000 ms wait), and none is freed before every connection
// thread has ended.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "server/foundation/clock.h"
#include "server/foundation/config.h"
#include "server/frontend/http_listener.h"
#include "server/frontend/json_rpc.h"
#include "server/frontend/rpc_command_router.h"
#include "server/frontend/sessions.h"
#include "server/platform/mutex.h"
#include "server/platform/service_progress.h"
#include "server/platform/thread_annotations.h"
#include "server/runtime/udp_search_broadcast.h"
#include "server/runtime/use_gate.h"

namespace vessor {

class TJsonRpcServer;
class TRpcStack;

// What the server object is built from: the configuration, and two things that
// are not configuration: the listener's address (empty: every interface) and
// the broadcast destination. Tests keep both on the loopback network.
struct TKktHttpServerSettings {
  TVessorConfig Config;
  std::string ListenAddress;
  std::string UdpSearchBroadcastAddress = kUdpSearchBroadcastAddress;
  TSessionLimits SessionLimits{};  // the fixed bounds; tests lower them
};

// The run of the listener's accept loop. Start binds the port and starts the
// loop on the listener's own 4 MiB I/O thread; Stop closes the listening socket
// (nobody can connect once it returns) and the connections that are not inside
// the handler; the I/O thread serves the handlers' replies until the listener
// is freed. Owner's thread only.
class THttpServerThread {
 public:
  explicit THttpServerThread(THttpListener* Server) : Server(Server) {}

  // Throws with the reason when the port cannot be had, or "HTTP server object
  // is not initialized" without a listener; the message stays in LastError.
  void Start();
  void Stop();
  const std::string& LastError() const { return FLastError; }

 private:
  THttpListener* Server;  // not owned
  std::string FLastError;
};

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
std::string HttpSessionIdTooLongReplyText();  // 400
std::string HttpTooManySessionsReplyText();   // 503
std::string HttpBusyReplyText();              // 503: the listener's budget in flight
// 413: a request that needs more than the whole budget (BudgetBytes); the
// largest body the budget admits is named too.
std::string HttpTooLargeForBudgetReplyText(std::uint64_t BudgetBytes,
                                           std::uint64_t LargestBodyBytes);
std::string HttpUnknownTransferCodingReplyText();  // 501
std::string HttpChunkedNotLastReplyText();         // 400
std::string HttpInternalErrorReplyText();

// Log formatters of request and reply bodies. They never show a whole
// session id (members whose name ends in "session_id" show a prefix) nor the
// user information of a URL (MaskSecretsForLog), which is masked before any
// cut. A request that parsed is written from its values: an object as its
// "method", "params" and "id", any other value (a batch) as its compact text
// cut at 4096 bytes; one that does not parse as its text cut at 4096 bytes, a
// URL its end breaks off masked to the end (MaskSecretsOfCutText).
std::string SummarizeRequestForLog(const std::string& Body);
// The same from a body already parsed, without parsing it again.
std::string SummarizeRequestForLog(const TRpcRequestBody& Body);
std::string SummarizeResponseForLog(const std::string& Reply);

// A log text built only as far as it is written: its first part, and the
// length of the whole.
struct TLogTextHead {
  std::size_t WholeLength = 0;
  std::string Text;
};
// The summaries above built only to about MaxBytes (the rest counted, not
// built): what a log line of kLogMessageHeadBytes shows of a body of any size
// costs no more than that. A head shorter than the whole is masked as a cut
// text. With MaxBytes npos, the whole summary.
TLogTextHead SummarizeRequestHeadForLog(const TRpcRequestBody& Body, std::size_t MaxBytes);
TLogTextHead SummarizeResponseHeadForLog(const std::string& Reply, std::size_t MaxBytes);
std::string DescribeResponseOutcome(const std::string& Reply);

class TKktHttpServer {
 public:
  static constexpr std::uint64_t kRateWindowMs = 60000;
  static constexpr std::uint64_t kRatePruneIntervalMs = 60000;
  static constexpr std::uint64_t kRateIdleMs = 600000;
  static constexpr std::int64_t kSessionTimeoutMs = 1800000;
  // Retry-After of the 503 refusals: sessions come free as they expire, data in
  // flight as soon as the requests ahead are answered.
  static constexpr int kSessionsRetryAfterSec = 60;
  static constexpr int kBusyRetryAfterSec = 1;
  // What a JSON-RPC request costs while it runs, in multiples of its body: the
  // body, its parsed document and the reply being built (a 900 KB batch of
  // status and command calls peaks at 8.5 to 9 times its body); the listener
  // holds it in its budget.
  static constexpr std::uint32_t kWorkingMemoryFactor = 10;
  // A body of many tiny values costs more than that: every value is a node of
  // the document and every batch element an entry of the reply ("[1,1,...]"
  // peaks at about 75 bytes a value), so each value separator counts this much.
  static constexpr std::uint32_t kWorkingMemoryPerValueBytes = 128;
  // What a request of this body holds in the listener's budget while it runs:
  // the larger of the two figures above. Reads the body once, allocates nothing.
  static std::uint64_t EstimateWorkingMemory(std::string_view Body);
  // The largest body whose request the budget of BudgetBytes can admit (alone).
  static std::uint64_t LargestAdmittedBody(std::uint64_t BudgetBytes);

  // The JSON-RPC step of a request: the reply text, empty when nothing is to be
  // sent. The processor's ProcessRequest in the server; tests put others here.
  // The body comes parsed (ParseRpcRequestBody); its document may be moved from.
  using TRpcProcessor =
      std::function<std::string(TRpcRequestBody& Body, const TRpcContext& Context)>;

  // The whole server: builds every service (the registry loads the stored
  // registrations, the task scheduler and the cleanup threads start) and the
  // listener, which does not listen yet. A failure frees what was built and
  // passes on.
  explicit TKktHttpServer(const TKktHttpServerSettings& Settings);
  // Only the request handling, over Processor, without services or listener
  // (tests lower the session table's limits here).
  TKktHttpServer(std::int32_t MaxHttpBodyBytes, std::int32_t MaxHttpRequestsPerIpPerMinute,
                 TRpcProcessor Processor, IClock& Clock = SystemClock(),
                 TSessionLimits SessionLimits = {});
  // Stop, then frees the listener (waiting for every connection thread) and
  // the services, the registry last.
  ~TKktHttpServer();
  TKktHttpServer(const TKktHttpServer&) = delete;
  TKktHttpServer& operator=(const TKktHttpServer&) = delete;

  // Opens the gate, starts the UDP search broadcast and binds and starts the
  // listener. Throws with the reason when the port cannot be bound (after the
  // ERROR line "HTTP server thread failed: "); the caller then frees the
  // object, which stops what was started.
  void Start();
  // Closes the gate (new requests get 503), ends the listener, waits up to
  // 30000 ms for the requests inside the handler, then stops the broadcast,
  // the task scheduler, the direct connections and the device runtimes. Runs
  // once; later calls return at once. Failures of the last four pass on.
  // Progress hears each step with its bound before the step begins.
  void Stop(IStepProgress& Progress = NoStepProgress());
  // The listener's bound port after Start (the configured one before).
  std::uint16_t Port() const;
  bool HasUdpSearchBroadcaster() const { return UdpSearch != nullptr; }
  // The method table (none in the handling-only form). Filled before Start,
  // only read afterwards.
  TRpcCommandRouter* MethodRouter();

  // The listener's request callback. Never throws.
  void HandleRequest(const THttpRequest& Request, THttpResponse& Response);
  // What the listener needs to enforce the body limit before reading a body.
  std::int64_t MaxBodyBytesForListener() const { return MaxHttpBodyBytes; }

  // Request gate: TryEnterRequest counts the request unless the server stops;
  // LeaveRequest gives back one use of the gate requests enter now.
  bool TryEnterRequest() EXCLUDES(GateLock);
  void LeaveRequest() EXCLUDES(GateLock);
  // Waits until no request is inside the handler, woken by the last one that
  // leaves; gives up (with a WARN line) once TimeLimitMs of Clock have passed,
  // which it reads again at most every kRequestWaitSliceMs on a clock other
  // than the system's. TimeLimitMs < 0: no limit.
  void WaitForActiveRequests(std::int64_t TimeLimitMs) EXCLUDES(GateLock);
  std::int32_t ActiveRequestCount() const EXCLUDES(GateLock);
  // The gate's switch for start and stop: BeginStopping closes the gate and
  // returns false when it was closed already; ClearStopping opens a fresh one
  // (a request still inside the old one gives its use back there).
  bool BeginStopping() EXCLUDES(GateLock);
  void ClearStopping() EXCLUDES(GateLock);
  static constexpr std::uint64_t kRequestWaitSliceMs = 50;

  // True when the request from ClientAddress may proceed; Reason otherwise.
  bool CheckRateLimit(const std::string& ClientAddress, std::string& Reason) EXCLUDES(RateLock);
  std::size_t RateEntryCount() EXCLUDES(RateLock);

  static std::string GetRequestPath(const THttpRequest& Request);
  static bool IsRpcEndpoint(const THttpRequest& Request);
  static std::string GetRequestHeader(const THttpRequest& Request, const std::string& Name);
  static void SendJson(THttpResponse& Response, int StatusCode, std::string Text);

  TSessionManager& SessionManager() { return *Sessions; }

 private:
  void PruneRateLimits() REQUIRES(RateLock);
  // The gate requests enter now.
  std::shared_ptr<TUseGate> RequestGate() const EXCLUDES(GateLock);
  // The refusals decided before the request's session: the listener's faults
  // and budget, method, path, body size and the rate limit, in that order.
  std::optional<THttpResponse> RefuseRequest(const THttpRequest& Request);
  struct TRequestTimes {
    std::uint64_t Start = 0;  // the handler's entry
    std::uint64_t RpcMs = 0, WriteMs = 0;
  };
  // The request that passed the refusals: its session, the processor, the reply.
  void ServeRequest(const THttpRequest& Request, THttpResponse& Response, TRequestTimes& Times);
  // The 500 reply and its log lines for a request whose handling threw.
  void AnswerFailure(const THttpRequest& Request, THttpResponse& Response,
                     const TRequestTimes& Times) noexcept;
  std::uint64_t MsSince(std::uint64_t Tick);
  // The sizes and times of a request's perf line, from ", request_bytes=" on.
  std::string TimesForLog(std::uint64_t RequestBytes, std::size_t ReplyBytes,
                          const TRequestTimes& Times);
  // Stop, then frees everything in the destructor's order; tolerates a partly
  // built object.
  void Release() noexcept;

  IClock& Clock;
  TRpcProcessor Processor;

  // Owned services (none in the handling-only form); the stack's are lent to
  // every request's context.
  std::unique_ptr<THttpListener> HttpServer;
  std::unique_ptr<TRpcStack> Stack;
  std::unique_ptr<TSessionManager> Sessions;
  std::unique_ptr<TUdpSearchBroadcaster> UdpSearch;
  std::unique_ptr<TJsonRpcServer> JsonRpc;
  std::unique_ptr<THttpServerThread> ServerThread;
  std::uint16_t ConfiguredPort = 0;
  bool AutoRegister = false;

  // The gate's switch: the gate requests enter now, and whether it is closed.
  mutable TMutex GateLock;
  std::shared_ptr<TUseGate> Gate GUARDED_BY(GateLock) = std::make_shared<TUseGate>();
  bool Stopping GUARDED_BY(GateLock) = false;

  TMutex RateLock;
  std::unordered_map<std::string, THttpRateLimitState> RateMap GUARDED_BY(RateLock);
  std::uint64_t LastRatePruneTick GUARDED_BY(RateLock) = 0;

  std::int32_t MaxHttpBodyBytes;
  std::int32_t MaxHttpRequestsPerIpPerMinute;
};

}  // namespace vessor
