#include "server/frontend/http.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "server/foundation/api_types.h"
#include "server/foundation/errors.h"
#include "server/foundation/json_utils.h"
#include "server/foundation/logger.h"
#include "server/frontend/json_rpc.h"
#include "server/frontend/rpc_stack.h"
#include "server/runtime/udp_search_broadcast.h"
#include "server/text/json_escape.h"
#include "server/text/text_utils.h"

namespace vessor {

namespace {

const char kRpcPath[] = "/v1/rpc";
const char kSessionHeader[] = "X-Kkt-Session-Id";
const char kRateReason[] = "Too many requests from client IP";
// How often a wait without a time limit looks at the gate again: only a
// release wakes it otherwise.
constexpr std::uint64_t kUnlimitedWaitSliceMs = 60000;

// A JSON reply is full of quotes: a plain find that looks for the first
// character again and again walks a large list many times over.
bool ContainsText(const std::string& Text, std::string_view Needle) {
  if (Text.size() < 4096) return Text.find(Needle) != std::string::npos;
  const std::boyer_moore_horspool_searcher searcher(Needle.begin(), Needle.end());
  return std::search(Text.begin(), Text.end(), searcher) != Text.end();
}

std::string HttpErrorReplyText(std::int32_t Code, const std::string& Message,
                               const std::string& DataText = "") {
  std::string s = "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":" + std::to_string(Code) +
                  ",\"message\":\"" + Message + "\"";
  if (!DataText.empty()) s += ",\"data\":" + DataText;
  return s + "},\"id\":null}";
}

bool EndsWith(const std::string& Text, const char* Suffix) {
  const std::size_t n = std::char_traits<char>::length(Suffix);
  return Text.size() >= n && Text.compare(Text.size() - n, n, Suffix) == 0;
}

// Session ids ("admin_session_id", a limit's "session_id") are lock
// credentials: a log shows their prefix only.
bool IsSessionIdName(const std::string& Name) {
  return EndsWith(Name, "session_id");
}

// A log text of a JSON value built only as far as a log can show it: its first
// Limit bytes (a little more where a string crosses the limit) and the length
// of the whole, counted.
class TLogTextWriter {
 public:
  explicit TLogTextWriter(std::size_t Limit) : Limit(Limit) {}

  void Append(std::string_view Text) {
    Whole += Text.size();
    if (Out.size() < Limit) Out.append(Text.substr(0, Limit - Out.size()));
  }

  // Text as a JSON string, as DumpJson writes it.
  void AppendString(std::string_view Text) {
    Append("\"");
    std::size_t kept = 0;
    if (Out.size() < Limit) {
      kept = std::min(Text.size(), Limit - Out.size());
      // Whole characters only: a cut one would be written as a malformed one.
      while (kept < Text.size() && kept > 0 &&
             (static_cast<unsigned char>(Text[kept]) & 0xC0) == 0x80)
        --kept;
      const std::size_t before = Out.size();
      AppendJsonEscaped(Out, Text.substr(0, kept), EJsonEscape::LibraryDump);
      Whole += Out.size() - before;
    }
    Whole += JsonEscapedLength(Text.substr(kept), EJsonEscape::LibraryDump);
    Append("\"");
  }

  void AppendValue(const TJson& Value) {
    if (Value.is_string()) return AppendString(Value.get_ref<const std::string&>());
    std::string text;
    AppendJsonValue(text, Value);
    Append(text);
  }

  // The text as far as it was built, its URLs' user information masked (as a
  // cut text's where the whole is longer), and the length of the whole.
  TLogTextHead Masked() && {
    const bool cut = Whole > Out.size();
    const std::size_t built = Out.size();
    std::string head = cut ? MaskSecretsOfCutText(Out) : MaskSecretsForLog(std::move(Out));
    return {Whole - built + head.size(), std::move(head)};
  }

 private:
  const std::size_t Limit;
  std::string Out;
  std::size_t Whole = 0;
};

void AppendMaskedJson(TLogTextWriter& Out, const TJson& Value);

// A member as DumpJson writes it, a session id cut to its prefix.
void AppendMaskedMember(TLogTextWriter& Out, const std::string& Name, const TJson& Value) {
  Out.AppendString(Name);
  Out.Append(":");
  if (Value.is_string() && IsSessionIdName(Name))
    Out.AppendString(SessionIdForLog(Value.get_ref<const std::string&>()));
  else
    AppendMaskedJson(Out, Value);
}

// Value's DumpJson text, with every string member whose name ends in
// "session_id" cut as SessionIdForLog cuts it, at any depth: written from the
// document itself, with no masked copy of it made and dumped.
void AppendMaskedJson(TLogTextWriter& Out, const TJson& Value) {
  switch (Value.type()) {
    case TJson::value_t::object: {
      Out.Append("{");
      bool first = true;
      for (const auto& [name, member] : Value.get_ref<const TJson::object_t&>()) {
        if (!first) Out.Append(",");
        first = false;
        AppendMaskedMember(Out, name, member);
      }
      Out.Append("}");
      return;
    }
    case TJson::value_t::array: {
      Out.Append("[");
      bool first = true;
      for (const TJson& element : Value.get_ref<const TJson::array_t&>()) {
        if (!first) Out.Append(",");
        first = false;
        AppendMaskedJson(Out, element);
      }
      Out.Append("]");
      return;
    }
    default:
      Out.AppendValue(Value);
      return;
  }
}

// The three named members of a parsed object, each JSON null when absent.
TLogTextHead SummarizeMembers(const TJson& Doc, const char* A, const char* B, const char* C,
                              std::size_t MaxBytes) {
  static const TJson kNull;
  TLogTextWriter out(MaxBytes);
  out.Append("{");
  for (const char* name : {A, B, C}) {
    if (name != A) out.Append(",");
    auto it = Doc.find(name);
    AppendMaskedMember(out, name, it == Doc.end() ? kNull : *it);
  }
  out.Append("}");
  return std::move(out).Masked();
}

constexpr std::int32_t kBodyLogBytes = 4096;

// A text cut at kBodyLogBytes as EscapeLogText cuts it, built no further than that.
TLogTextHead Cut(TLogTextHead Text) {
  std::string cut = EscapeLogTextHead(Text.Text, Text.WholeLength, kBodyLogBytes);
  return {cut.size(), std::move(cut)};
}

// A parsed request that is no object (a batch, a lone string) is written from
// its values as an object is, so the mask reads its URLs as they were meant,
// whatever escapes spelled them, and its session ids show their prefix: its
// compact text, cut as raw text is.
TLogTextHead SummarizeParsedRequest(const TJson& Doc, std::size_t MaxBytes) {
  if (Doc.is_object()) return SummarizeMembers(Doc, "method", "params", "id", MaxBytes);
  TLogTextWriter out(kBodyLogBytes + kLogMaskMargin);
  AppendMaskedJson(out, Doc);
  return Cut(std::move(out).Masked());
}

TLogTextHead SummarizeText(const std::string& Text, const char* A, const char* B, const char* C,
                           std::size_t MaxBytes) {
  TJson doc;
  if (TryParseJson(Text, doc) && doc.is_object()) return SummarizeMembers(doc, A, B, C, MaxBytes);
  return Cut({Text.size(), Text});
}

std::uint64_t RequestBodyBytes(const THttpRequest& Request) {
  return Request.BodyTooLarge || Request.OverBudget || Request.TooLargeForBudget
             ? Request.BodyBytes
             : Request.Body.size();
}

// A JSON reply (SendJson), with one more header when Header is given.
THttpResponse JsonReply(int StatusCode, std::string Text, const char* Header = nullptr,
                        const std::string& Value = {}) {
  THttpResponse reply;
  TKktHttpServer::SendJson(reply, StatusCode, std::move(Text));
  if (Header != nullptr) reply.SetHeader(Header, Value);
  return reply;
}

std::optional<THttpResponse> SessionRefusal(ESessionRefusal Refused, const std::string& Remote) {
  if (Refused == ESessionRefusal::IdTooLong) {
    LogWarn("HTTP request refused, session id too long: remote=" + Remote);
    return JsonReply(400, HttpSessionIdTooLongReplyText());
  }
  if (Refused == ESessionRefusal::TooManySessions) {
    LogWarn("HTTP request refused, too many client sessions: remote=" + Remote);
    return JsonReply(503, HttpTooManySessionsReplyText(), "Retry-After",
                     std::to_string(TKktHttpServer::kSessionsRetryAfterSec));
  }
  return std::nullopt;
}

void LogRpcRequest(const THttpRequest& Request, const std::string& RawSession,
                   const TSessionInfo& Session, const std::string& SessionLog,
                   const TRpcRequestBody& Body, std::uint64_t BodyBytes) {
  if (IsVerboseLogging()) {
    LogDebugEvent("http.request", "remote=" + Request.RemoteAddress + ", method=" + Request.Method +
                                      ", raw_session_header=" + SessionIdForLog(RawSession) +
                                      ", session=" + SessionLog +
                                      ", bytes=" + std::to_string(BodyBytes));
  } else if (IsLoggingEnabled()) {
    // Not summarised for a log that is off: a batch may be megabytes.
    // Built only as far as the line can show it: a body may be megabytes.
    const std::string head = "(" + SessionLog + ", " + Session.ClientIp + ") --> ";
    const TLogTextHead body = SummarizeRequestHeadForLog(Body, kLogMessageHeadBytes);
    LogMessageHead("INFO", head + body.Text, head.size() + body.WholeLength);
  }
}

void LogRpcReply(const TSessionInfo& Session, const std::string& SessionLog,
                 const std::string& Reply, bool ReplyIsResult, std::uint64_t RpcMs,
                 std::uint64_t TotalMs) {
  if (IsVerboseLogging()) {
    const std::string head = "http.response: session=" + SessionLog + ", status=200" +
                             ", bytes=" + std::to_string(Reply.size()) + ", body=";
    const TLogTextHead body = SummarizeResponseHeadForLog(Reply, kLogMessageHeadBytes);
    LogMessageHead("DEBUG", head + body.Text, head.size() + body.WholeLength);
  } else if (IsLoggingEnabled()) {
    LogInfo("(" + SessionLog + ", " + Session.ClientIp + ", ex. time: " + std::to_string(TotalMs) +
            " ms, rpc_ms: " + std::to_string(RpcMs) +
            ", response_bytes: " + std::to_string(Reply.size()) + ") <-- " +
            (ReplyIsResult ? std::string("ok") : DescribeResponseOutcome(Reply)));
  }
}

}  // namespace

std::string HttpStoppingReplyText() {
  return HttpErrorReplyText(kRpcInternalError, "Server is stopping");
}
std::string HttpMethodNotAllowedReplyText() {
  return "{\"error\":\"Use POST JSON-RPC 2.0 at /v1/rpc\"}";
}
std::string HttpEndpointNotFoundReplyText() {
  return HttpErrorReplyText(kRpcInvalidRequest, "Endpoint not found; use /v1/rpc");
}
std::string HttpBodyTooLargeReplyText() {
  return HttpErrorReplyText(kRpcInvalidRequest, "Request body is too large");
}
std::string HttpRateLimitedReplyText(const std::string& Reason, std::int32_t Limit) {
  return HttpErrorReplyText(
      kRpcLimitExceeded, Reason,
      "{\"limit_kind\":\"http_rate\",\"limit\":" + std::to_string(Limit) + "}");
}
std::string HttpSessionIdTooLongReplyText() {
  return HttpErrorReplyText(kRpcInvalidRequest,
                            std::string("Invalid ") + kSessionHeader + ": longer than " +
                                std::to_string(kMaxSessionIdChars) + " characters");
}
std::string HttpTooManySessionsReplyText() {
  return HttpErrorReplyText(kRpcInternalError, "Too many client sessions");
}
std::string HttpBusyReplyText() {
  return HttpErrorReplyText(kRpcInternalError, "Server is busy: too much request data in flight");
}
std::string HttpTooLargeForBudgetReplyText(std::uint64_t BudgetBytes,
                                           std::uint64_t LargestBodyBytes) {
  return HttpErrorReplyText(
      kRpcInvalidRequest,
      "Request is too large for the in-flight memory budget of " + std::to_string(BudgetBytes) +
          " bytes",
      "{\"limit_kind\":\"in_flight_budget\",\"limit\":" + std::to_string(BudgetBytes) +
          ",\"max_body_bytes\":" + std::to_string(LargestBodyBytes) + "}");
}
std::string HttpUnknownTransferCodingReplyText() {
  return HttpErrorReplyText(kRpcInvalidRequest,
                            "Transfer-Encoding not implemented; use Content-Length or chunked");
}
std::string HttpChunkedNotLastReplyText() {
  return HttpErrorReplyText(kRpcInvalidRequest,
                            "Invalid Transfer-Encoding: chunked must be the last coding");
}
std::string HttpInternalErrorReplyText() {
  return HttpErrorReplyText(kRpcInternalError, "Internal error");
}

std::string SummarizeRequestForLog(const std::string& Body) {
  return SummarizeRequestForLog(ParseRpcRequestBody(Body));
}

std::string SummarizeRequestForLog(const TRpcRequestBody& Body) {
  return SummarizeRequestHeadForLog(Body, std::string::npos).Text;
}

TLogTextHead SummarizeRequestHeadForLog(const TRpcRequestBody& Body, std::size_t MaxBytes) {
  if (Body.HasValue) return SummarizeParsedRequest(Body.Document, MaxBytes);
  // Not JSON: the raw text, which its client may have cut inside a URL.
  std::string cut =
      EscapeLogText(Body.Text, kBodyLogBytes, Body.Parsed ? ETextEnd::Whole : ETextEnd::Cut);
  return {cut.size(), std::move(cut)};
}

std::string SummarizeResponseForLog(const std::string& Reply) {
  return SummarizeResponseHeadForLog(Reply, std::string::npos).Text;
}

TLogTextHead SummarizeResponseHeadForLog(const std::string& Reply, std::size_t MaxBytes) {
  if (IsBlankText(Reply)) {
    std::string empty = "{ \"result\" : null, \"error\" : null, \"id\" : null }";
    return {empty.size(), std::move(empty)};
  }
  return SummarizeText(Reply, "result", "error", "id", MaxBytes);
}

std::string DescribeResponseOutcome(const std::string& Reply) {
  if (IsBlankText(Reply)) return "no_response";
  if (!ContainsText(Reply, "\"error\""))
    return ContainsText(Reply, "\"result\"") ? "ok" : "response";
  // A batch reply is no object; no need to parse what may be megabytes.
  std::size_t first = 0;
  while (static_cast<unsigned char>(Reply[first]) <= ' ') ++first;  // not blank: see above
  if (Reply[first] == '[') return "error_response";
  TJson doc;
  if (!TryParseJson(Reply, doc) || !doc.is_object()) return "error_response";
  auto err = doc.find("error");
  if (err == doc.end()) return "ok";
  if (!err->is_object()) return "error_response";
  std::int64_t code = 0;
  auto c = err->find("code");
  if (c != err->end() && c->is_number()) {
    code =
        c->is_number_float() ? static_cast<std::int64_t>(c->get<double>()) : c->get<std::int64_t>();
  }
  std::string message;
  auto m = err->find("message");
  if (m != err->end() && m->is_string()) message = m->get<std::string>();
  return "error code=" + std::to_string(code) + ", message=" + EscapeLogText(message, 512);
}

std::uint64_t TKktHttpServer::LargestAdmittedBody(std::uint64_t BudgetBytes) {
  return BudgetBytes / kWorkingMemoryFactor;
}

std::uint64_t TKktHttpServer::EstimateWorkingMemory(std::string_view Body) {
  // Separators inside strings count too: that only errs on the safe side.
  const std::uint64_t values =
      static_cast<std::uint64_t>(std::count(Body.begin(), Body.end(), ',')) + 1;
  return std::max(static_cast<std::uint64_t>(Body.size()) * kWorkingMemoryFactor,
                  values * kWorkingMemoryPerValueBytes);
}

TKktHttpServer::TKktHttpServer(std::int32_t MaxHttpBodyBytes,
                               std::int32_t MaxHttpRequestsPerIpPerMinute, TRpcProcessor Processor,
                               IClock& Clock, TSessionLimits SessionLimits)
    : Clock(Clock),
      Processor(std::move(Processor)),
      Sessions(std::make_unique<TSessionManager>(kSessionTimeoutMs, Clock, SessionLimits)),
      MaxHttpBodyBytes(MaxHttpBodyBytes),
      MaxHttpRequestsPerIpPerMinute(MaxHttpRequestsPerIpPerMinute) {}

std::shared_ptr<TUseGate> TKktHttpServer::RequestGate() const {
  TMutexLock lock(GateLock);
  return Gate;
}

bool TKktHttpServer::TryEnterRequest() {
  return RequestGate()->TryAcquire();
}

void TKktHttpServer::LeaveRequest() {
  RequestGate()->Release();
}

std::int32_t TKktHttpServer::ActiveRequestCount() const {
  return RequestGate()->ActiveUses();
}

bool TKktHttpServer::BeginStopping() {
  std::shared_ptr<TUseGate> gate;
  {
    TMutexLock lock(GateLock);
    if (Stopping) return false;
    Stopping = true;
    gate = Gate;
  }
  gate->Close("server stopping");
  return true;
}

void TKktHttpServer::ClearStopping() {
  TMutexLock lock(GateLock);
  if (!Stopping) return;
  Stopping = false;
  Gate = std::make_shared<TUseGate>();
}

void TKktHttpServer::WaitForActiveRequests(std::int64_t TimeLimitMs) {
  const std::shared_ptr<TUseGate> gate = RequestGate();
  if (TimeLimitMs < 0) {
    gate->WaitUntilUnused(kUnlimitedWaitSliceMs, {});
    return;
  }
  const std::uint64_t start = Clock.TickMs();
  const auto limit = static_cast<std::uint64_t>(TimeLimitMs);
  // The wait ends at the limit on Clock (the system clock: after the whole limit).
  const auto keepWaiting = [&](std::int32_t Active, std::uint64_t) {
    if (MsSince(start) < limit) return true;
    LogWarn("Timed out waiting for active HTTP requests: active_requests=" +
            std::to_string(Active) + ", timeout_ms=" + std::to_string(TimeLimitMs));
    return false;
  };
  gate->WaitUntilUnusedWhile(ClockWaitSliceMs(Clock, limit, kRequestWaitSliceMs), keepWaiting);
}

bool TKktHttpServer::CheckRateLimit(const std::string& ClientAddress, std::string& Reason) {
  Reason.clear();
  const std::int32_t limit = MaxHttpRequestsPerIpPerMinute;
  if (limit <= 0) return true;
  std::string key = TrimText(ClientAddress);
  if (key.empty()) key = "<unknown>";
  const std::uint64_t now = Clock.TickMs();

  TMutexLock lock(RateLock);
  PruneRateLimits();
  auto it = RateMap.find(key);
  if (it == RateMap.end()) it = RateMap.emplace(key, THttpRateLimitState{now, 0, now}).first;
  THttpRateLimitState& state = it->second;
  if (now < state.WindowStartTick || now - state.WindowStartTick >= kRateWindowMs) {
    state.WindowStartTick = now;
    state.Count = 0;
  }
  state.LastSeenTick = now;
  ++state.Count;
  if (state.Count <= limit) return true;
  Reason = kRateReason;
  LogWarn("HTTP rate limit exceeded: ip=" + key + ", limit_per_minute=" + std::to_string(limit) +
          ", count=" + std::to_string(state.Count));
  return false;
}

void TKktHttpServer::PruneRateLimits() {
  const std::uint64_t now = Clock.TickMs();
  if (LastRatePruneTick != 0 && now >= LastRatePruneTick &&
      now - LastRatePruneTick < kRatePruneIntervalMs)
    return;
  LastRatePruneTick = now;
  std::vector<std::string> stale;
  for (const auto& [key, state] : RateMap)
    if (now > state.LastSeenTick && now - state.LastSeenTick > kRateIdleMs) stale.push_back(key);
  for (const auto& key : stale) RateMap.erase(key);
}

std::size_t TKktHttpServer::RateEntryCount() {
  TMutexLock lock(RateLock);
  return RateMap.size();
}

std::string TKktHttpServer::GetRequestPath(const THttpRequest& Request) {
  std::string path = TrimText(Request.Url);
  std::size_t q = path.find('?');
  if (q != std::string::npos) path.resize(q);
  return path.empty() ? "/" : path;
}

bool TKktHttpServer::IsRpcEndpoint(const THttpRequest& Request) {
  return AsciiLower(GetRequestPath(Request)) == kRpcPath;
}

std::string TKktHttpServer::GetRequestHeader(const THttpRequest& Request, const std::string& Name) {
  return Request.Header(Name);
}

void TKktHttpServer::SendJson(THttpResponse& Response, int StatusCode, std::string Text) {
  Response.StatusCode = StatusCode;
  Response.ContentType = "application/json; charset=utf-8";
  Response.SetHeader("Content-Encoding", "identity");
  // A reply that needs no repair becomes the body as it is, without a copy.
  Response.Body = NormalizeJsonTextToUtf8(std::move(Text));
}

std::uint64_t TKktHttpServer::MsSince(std::uint64_t Tick) {
  const std::uint64_t now = Clock.TickMs();
  return now >= Tick ? now - Tick : 0;
}

void TKktHttpServer::HandleRequest(const THttpRequest& Request, THttpResponse& Response) {
  TRequestTimes times;
  times.Start = Clock.TickMs();
  const std::shared_ptr<TUseGate> gate = RequestGate();
  if (!gate->TryAcquire()) {
    try {
      LogDebugEvent("http.request.rejected", "reason=server_stopping");
      SendJson(Response, 503, HttpStoppingReplyText());
    } catch (...) {
      Response.StatusCode = 503;
    }
    return;
  }
  struct TLeave {
    TUseGate& Gate;
    ~TLeave() { Gate.Release(); }
  } leave{*gate};

  try {
    if (std::optional<THttpResponse> refusal = RefuseRequest(Request)) {
      Response = std::move(*refusal);
      return;
    }
    ServeRequest(Request, Response, times);
  } catch (...) {
    AnswerFailure(Request, Response, times);
  }
}

std::optional<THttpResponse> TKktHttpServer::RefuseRequest(const THttpRequest& Request) {
  using EFault = THttpRequest::ETransferCodingFault;
  const std::string& remote = Request.RemoteAddress;
  const std::uint64_t bodyBytes = RequestBodyBytes(Request);
  // The listener has not read a body it cannot find the end of or decode;
  // the connection closes after the reply.
  if (Request.TransferCodingFault != EFault::None) {
    const bool unknown = Request.TransferCodingFault == EFault::Unknown;
    LogWarn("HTTP request refused, Transfer-Encoding not read: remote=" + remote +
            ", value=" + EscapeLogText(GetRequestHeader(Request, "Transfer-Encoding"), 512));
    return JsonReply(unknown ? 501 : 400,
                     unknown ? HttpUnknownTransferCodingReplyText() : HttpChunkedNotLastReplyText(),
                     "Connection", "close");
  }
  // Not even alone could this request fit the budget: a retry cannot pass, so
  // no Retry-After.
  if (Request.TooLargeForBudget) {
    LogWarn("HTTP request refused, larger than the in-flight budget: remote=" + remote +
            ", bytes=" + std::to_string(bodyBytes) +
            ", budget=" + std::to_string(Request.BudgetBytes));
    return JsonReply(413, HttpTooLargeForBudgetReplyText(Request.BudgetBytes,
                                                         LargestAdmittedBody(Request.BudgetBytes)));
  }
  // The listener has not read a body that would pass its budget for data in flight.
  if (Request.OverBudget) {
    LogWarn("HTTP request refused, too much data in flight: remote=" + remote +
            ", bytes=" + std::to_string(bodyBytes));
    return JsonReply(503, HttpBusyReplyText(), "Retry-After", std::to_string(kBusyRetryAfterSec));
  }
  // A 405 names the methods it allows.
  if (!EqualsNoCase(Request.Method, "post"))
    return JsonReply(405, HttpMethodNotAllowedReplyText(), "Allow", "POST");
  if (!IsRpcEndpoint(Request)) {
    LogDebugEvent("http.request.rejected",
                  "reason=invalid_endpoint, path=" + GetRequestPath(Request));
    return JsonReply(404, HttpEndpointNotFoundReplyText());
  }
  // The listener has not read a body above its limit, which is this one.
  if (Request.BodyTooLarge ||
      (MaxHttpBodyBytes > 0 && bodyBytes > static_cast<std::uint64_t>(MaxHttpBodyBytes))) {
    LogWarn("HTTP request body limit exceeded: remote=" + remote +
            ", bytes=" + std::to_string(bodyBytes) + ", limit=" + std::to_string(MaxHttpBodyBytes));
    return JsonReply(413, HttpBodyTooLargeReplyText());
  }
  std::string reason;
  if (!CheckRateLimit(remote, reason))
    return JsonReply(429, HttpRateLimitedReplyText(reason, MaxHttpRequestsPerIpPerMinute));
  return std::nullopt;
}

void TKktHttpServer::ServeRequest(const THttpRequest& Request, THttpResponse& Response,
                                  TRequestTimes& Times) {
  const std::string& remote = Request.RemoteAddress;
  const std::uint64_t bodyBytes = RequestBodyBytes(Request);
  // A batch whose client has gone runs none of its elements: not even its
  // document is built.
  if (Request.ClientGone && LooksLikeBatch(Request.Body) && Request.ClientGone()) {
    LogInfo("JSON-RPC batch not run, client gone: remote=" + remote +
            ", bytes=" + std::to_string(bodyBytes));
    SendJson(Response, 200, ClientGoneBatchReplyText());
    return;
  }
  // Repaired and parsed once: the log line and the processor share the document.
  TRpcRequestBody body = ParseRpcRequestBody(Request.Body);
  body.ClientGone = Request.ClientGone;
  body.ReplyRoom = Request.ReplyRoom;
  const std::string rawSession = GetRequestHeader(Request, kSessionHeader);
  ESessionRefusal refused = ESessionRefusal::None;
  // The session owns a request in progress, and cannot be forgotten, until the reply is made.
  const TSessionRequest sessionRequest = Sessions->BeginRequest(rawSession, remote, refused);
  if (std::optional<THttpResponse> refusal = SessionRefusal(refused, remote)) {
    Response = std::move(*refusal);
    return;
  }
  const TSessionInfo& session = sessionRequest.Info();
  const std::string sessionLog = SessionIdForLog(session.SessionId);
  LogRpcRequest(Request, rawSession, session, sessionLog, body, bodyBytes);

  TRpcContext context;
  context.SessionId = session.SessionId;
  context.ClientIp = session.ClientIp;
  if (Stack) Stack->Lend(context);

  std::uint64_t t = Clock.TickMs();
  std::string reply = Processor(body, context);
  const std::size_t replyBytes = reply.size();
  Times.RpcMs = MsSince(t);
  LogRpcReply(session, sessionLog, reply, body.ReplyIsResult, Times.RpcMs, MsSince(Times.Start));

  t = Clock.TickMs();
  SendJson(Response, 200, std::move(reply));
  Times.WriteMs = MsSince(t);
  Response.SetHeader(kSessionHeader, session.SessionId);
  Response.SetHeader("Connection", "close");

  // Only a verbose log writes it: not built for nothing on every request.
  if (IsVerboseLogging())
    LogPerfEvent("perf.http.request", "session=" + sessionLog + ", remote=" + remote +
                                          ", method=" + Request.Method +
                                          TimesForLog(bodyBytes, replyBytes, Times));
}

std::string TKktHttpServer::TimesForLog(std::uint64_t RequestBytes, std::size_t ReplyBytes,
                                        const TRequestTimes& Times) {
  return ", request_bytes=" + std::to_string(RequestBytes) +
         ", response_bytes=" + std::to_string(ReplyBytes) +
         ", rpc_ms=" + std::to_string(Times.RpcMs) + ", write_ms=" + std::to_string(Times.WriteMs) +
         ", total_ms=" + std::to_string(MsSince(Times.Start));
}

void TKktHttpServer::AnswerFailure(const THttpRequest& Request, THttpResponse& Response,
                                   const TRequestTimes& Times) noexcept {
  const std::string& remote = Request.RemoteAddress;
  const std::string& method = Request.Method;
  try {
    const std::string message = ExceptionMessage(std::current_exception());
    LogError("HTTP request failed: " + message);
    if (IsVerboseLogging())
      LogDebugEvent("http.exception", "remote=" + remote + ", method=" + method +
                                          ", bytes=" + std::to_string(RequestBodyBytes(Request)));
    SendJson(Response, 500, HttpInternalErrorReplyText());
    LogPerfEvent("perf.http.request", "remote=" + remote + ", method=" + method + ", status=500" +
                                          ", rpc_ms=" + std::to_string(Times.RpcMs) +
                                          ", write_ms=" + std::to_string(Times.WriteMs) +
                                          ", total_ms=" + std::to_string(MsSince(Times.Start)) +
                                          ", error=" + EscapeLogText(message, 512));
  } catch (...) {
    // Out of memory while reporting: the listener answers 500 itself.
    Response.StatusCode = 500;
  }
}

}  // namespace vessor
