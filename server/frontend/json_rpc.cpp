#include "server/frontend/json_rpc.h"

#include "server/frontend/sessions.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "server/foundation/errors.h"
#include "server/foundation/logger.h"

namespace vessor {
namespace {

const char kInProgressMessage[] = "Request with the same idempotency key is in progress";
const char kBatchTooLargeMessage[] = "Batch reply too large";

// Only bytes of 0x80 and above and \u escapes can change in the UTF-8 repair;
// most bodies have neither, and skip its copy.
// Read eight bytes at a time: every body passes this check.
bool MayNeedUtf8Repair(const std::string& Text) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
  const char* p = Text.data();
  const std::size_t n = Text.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, sizeof w);
    const std::uint64_t slashes = w ^ (kOnes * '\\');
    if (((w | ((slashes - kOnes) & ~slashes)) & kHighs) != 0) return true;
  }
  for (; i < n; ++i)
    if (static_cast<unsigned char>(p[i]) >= 0x80 || p[i] == '\\') return true;
  return false;
}

bool IsBlankJsonText(const std::string& Text) {
  for (char c : Text)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  return true;
}

// A member of another type reads as empty.
const std::string& StringValue(const TJson* Member) {
  static const std::string empty;
  if (Member && Member->is_string()) return Member->get_ref<const std::string&>();
  return empty;
}

// The members of a request the processor reads, found in one walk over it:
// the first of each name, as a find of each would give.
struct TEnvelope {
  TJson* Id = nullptr;
  TJson* Version = nullptr;
  TJson* Method = nullptr;
  TJson* Params = nullptr;
};

TEnvelope FindEnvelope(TJson& Request) {
  TEnvelope found;
  auto first = [](TJson*& Slot, TJson& Value) {
    if (!Slot) Slot = &Value;
  };
  for (auto& member : Request.get_ref<TJson::object_t&>()) {
    const std::string_view name = member.first;
    if (name == "id")
      first(found.Id, member.second);
    else if (name == "jsonrpc")
      first(found.Version, member.second);
    else if (name == "method")
      first(found.Method, member.second);
    else if (name == "params")
      first(found.Params, member.second);
  }
  return found;
}

// "idempotency_key" unless it is missing or null, else "_idempotency_key"
// unless that is missing or null; the first of each name, in one walk.
const TJson* IdempotencyKeyMember(const TJson& Params) {
  const TJson* key = nullptr;
  const TJson* fallback = nullptr;
  for (const auto& member : Params.get_ref<const TJson::object_t&>()) {
    const std::string_view name = member.first;
    if (!key && name == "idempotency_key")
      key = &member.second;
    else if (!fallback && name == "_idempotency_key")
      fallback = &member.second;
  }
  if (key && !key->is_null()) return key;
  if (fallback && !fallback->is_null()) return fallback;
  return nullptr;
}

// "\" and "|" are escaped so that a "|" inside a session id or method cannot
// make two different (session, method, key) triples share one cache entry.
void AppendKeyPart(std::string& Out, std::string_view Part) {
  std::size_t from = 0;
  // Most parts have neither byte, and go in whole.
  for (std::size_t at = std::min(Part.find('\\'), Part.find('|')); at < Part.size(); ++at) {
    if (Part[at] != '\\' && Part[at] != '|') continue;
    Out.append(Part, from, at - from);
    Out += '\\';
    from = at;
  }
  Out.append(Part, from, std::string::npos);
}

// The composed key minus its leading session part, which is the lock credential.
std::string KeyForLog(const std::string& Key, const std::string& SessionId) {
  std::string sessionPart;
  AppendKeyPart(sessionPart, SessionId);
  if (Key.compare(0, sessionPart.size() + 1, sessionPart + "|") == 0)
    return SessionIdForLog(SessionId) + Key.substr(sessionPart.size());
  return Key;
}

std::string Num(std::uint64_t V) {
  return std::to_string(V);
}

TJson IdOrNull(const TJson* Id) {
  return Id ? *Id : TJson(nullptr);
}

// Built with room for its three members: growing an object copies the members
// it already holds, here the whole result.
TJson ReplyWith(const char* Member, TJson Value, const TJson* Id) {
  return TJsonObjectBuilder(3)
      .Add("jsonrpc", "2.0")
      .Add(Member, std::move(Value))
      .Add("id", IdOrNull(Id))
      .Take();
}

// The reply around a payload the caller no longer needs.
TJson ReplyFromOwnedPayload(TJson Payload, const TJson* Id) {
  auto it = Payload.find("result");
  if (it != Payload.end()) return ReplyWith("result", std::move(*it), Id);
  it = Payload.find("error");
  if (it != Payload.end()) return ReplyWith("error", std::move(*it), Id);
  return ReplyWith(
      "error",
      MakeJsonRpcError(kRpcInternalError, "Invalid cached idempotency payload", std::nullopt), Id);
}

// MakeRpcResultText's value: [mark, text, depth, most object members]. The mark
// is a binary value, which no parsed text ever holds, so no other result is
// mistaken for one; the text is moved in, not copied.
constexpr std::uint64_t kResultTextMark = 0x4a534f4e54455854;  // "JSONTEXT"

struct TResultText {
  const std::string* Text = nullptr;
  TJsonTextShape Shape;
};

bool FindResultText(const TJson& Value, TResultText& Out) {
  if (!Value.is_array() || Value.size() != 4 || !Value[0].is_binary()) return false;
  const TJson::binary_t& mark = Value[0].get_binary();
  if (!mark.has_subtype() || mark.subtype() != kResultTextMark) return false;
  Out.Text = &Value[1].get_ref<const std::string&>();
  Out.Shape.Depth = Value[2].get<int>();
  Out.Shape.MaxObjectMembers = Value[3].get<std::size_t>();
  return true;
}

// What WithinParseCaps finds for the document of the text, from its shape: the
// text's outermost container stands at Depth.
bool ShapeWithinParseCaps(const TJsonTextShape& Shape, int Depth) {
  if (Shape.Depth > 0 && Depth + Shape.Depth - 1 > kMaxJsonDepth) return false;
  return Shape.MaxObjectMembers <= kMaxJsonObjectMembers;
}

// True when no container in Value, which stands at Depth of its document, lies
// deeper than kMaxJsonDepth and no object has more than kMaxJsonObjectMembers
// members: the dump of that document is then within ParseJson's caps.
bool WithinParseCaps(const TJson& Value, int Depth) {
  if (!Value.is_structured()) return true;
  if (Depth > kMaxJsonDepth) return false;
  if (Value.is_object() && Value.size() > kMaxJsonObjectMembers) return false;
  for (const TJson& member : Value)
    if (member.is_structured() && !WithinParseCaps(member, Depth + 1)) return false;
  return true;
}

constexpr std::size_t kSmallReplyBytes = 256;

// The value's text as DumpJson writes it, appended to Out. A text written
// already comes with room for the reply's tail, so that a large reply is not
// copied again as the tail is added.
void AppendResultJsonText(std::string& Out, const TJson& Value) {
  constexpr std::size_t kTailRoom = 64;
  TResultText text;
  if (FindResultText(Value, text)) {
    Out.reserve(Out.size() + text.Text->size() + kTailRoom);
    Out += *text.Text;
  } else {
    AppendJsonValue(Out, Value);
  }
}

// WithinParseCaps of a method's result, which stands at depth 2 of its reply.
bool ResultWithinParseCaps(const TJson& Result) {
  TResultText text;
  if (FindResultText(Result, text)) return ShapeWithinParseCaps(text.Shape, 2);
  return WithinParseCaps(Result, 2);
}

// The text DumpJson gives for ReplyWith(Member, <value>, Id), written around
// the value's own text: the value is dumped once, into the reply, and no reply
// document is built. ValueAt and ValueSize tell where the value's text stands.
// IdText, when given, is the id's number as the request wrote it, and stands in
// the place of the id's dump: a number the document holds as floating point
// would come back in other digits.
class TReplyText {
 public:
  TReplyText(const char* Member, const TJson& Value, const TJson* Id,
             const std::string* IdText = nullptr) {
    // Room for a small reply at once, instead of growing it three times.
    Text.reserve(kSmallReplyBytes);
    Text = "{\"jsonrpc\":\"2.0\",\"";
    Text += Member;
    Text += "\":";
    ValueAt = Text.size();
    AppendResultJsonText(Text, Value);
    ValueSize = Text.size() - ValueAt;
    Text += ",\"id\":";
    if (Id && IdText && Id->is_number_float())
      Text += *IdText;
    else if (Id)
      AppendJsonValue(Text, *Id);
    else
      Text += "null";
    Text += '}';
  }
  // {"<Member>":<value>}: what the cache keeps, the same bytes as the dump of
  // that object.
  std::string StoredPayload(const char* Member) const {
    std::string out;
    out.reserve(ValueSize + 16);
    out += "{\"";
    out += Member;
    out += "\":";
    out.append(Text, ValueAt, ValueSize);
    out += '}';
    return out;
  }
  std::string Text;

 private:
  std::size_t ValueAt = 0;
  std::size_t ValueSize = 0;
};

// The text DumpJson gives for BuildErrorResponse, with the id as TReplyText writes it.
std::string ErrorReplyText(std::int32_t Code, const std::string& Message, const TJson* Id,
                           const std::string* IdText, std::optional<TJson> Data) {
  return TReplyText("error", MakeJsonRpcError(Code, Message, std::move(Data)), Id, IdText).Text;
}

// The text DumpJson gives for ReplyFromOwnedPayload, with the id as TReplyText writes it.
std::string PayloadReplyText(const TJson& Payload, const TJson* Id, const std::string* IdText) {
  for (const char* member : {"result", "error"}) {
    auto it = Payload.find(member);
    if (it != Payload.end()) return TReplyText(member, *it, Id, IdText).Text;
  }
  return ErrorReplyText(kRpcInternalError, "Invalid cached idempotency payload", Id, IdText,
                        std::nullopt);
}

}  // namespace

TJson MakeRpcResultText(std::string Text, const TJsonTextShape& Shape) {
  TJson value = TJson::array();
  value.get_ref<TJson::array_t&>().reserve(4);
  value.push_back(TJson::binary({}, kResultTextMark));
  value.push_back(std::move(Text));
  value.push_back(Shape.Depth);
  value.push_back(Shape.MaxObjectMembers);
  return value;
}

TJson MakeJsonRpcError(std::int32_t Code, const std::string& Message, std::optional<TJson> Data) {
  TJson error = TJson::object();
  error["code"] = Code;
  error["message"] = Message;
  if (Data) error["data"] = std::move(*Data);
  return error;
}

std::string JsonValueToLogText(const TJson* Value) {
  if (!Value) return "<nil>";
  return EscapeLogText(DumpJson(*Value), 2048);
}

TJsonRpcServer::TJsonRpcServer(TRpcCommandRouter& Router, std::int64_t IdempotencyTtlMs,
                               std::int32_t IdempotencyMaxEntries, IClock& Clock)
    : Router(Router),
      Cache(std::make_unique<TIdempotencyCache>(IdempotencyTtlMs, IdempotencyMaxEntries, Clock)) {}

TJson TJsonRpcServer::BuildErrorResponse(std::int32_t Code, const std::string& Message,
                                         const TJson* Id, std::optional<TJson> Data) {
  return ReplyWith("error", MakeJsonRpcError(Code, Message, std::move(Data)), Id);
}

TJson TJsonRpcServer::BuildResponseFromPayload(const TJson& Payload, const TJson* Id) {
  if (!Payload.is_object()) return ReplyFromOwnedPayload(TJson::object(), Id);
  auto it = Payload.find("result");
  if (it != Payload.end()) return ReplyWith("result", *it, Id);
  it = Payload.find("error");
  if (it != Payload.end()) return ReplyWith("error", *it, Id);
  return ReplyFromOwnedPayload(TJson::object(), Id);
}

std::string TJsonRpcServer::ExtractIdempotencyKey(const TRpcContext& Context,
                                                  const std::string& Method, const TJson* Params) {
  if (!Params || !Params->is_object()) return std::string();
  const TJson* value = IdempotencyKeyMember(*Params);
  if (!value) return std::string();
  std::string dumped;
  std::string_view text;
  if (value->is_string()) {
    text = value->get_ref<const std::string&>();
  } else if (value->is_number() || value->is_boolean()) {
    dumped = value->dump();
    text = dumped;
  } else {
    dumped = value->get<std::string>();  // objects and arrays: the library's type error
  }
  text = TrimIdempotencyKeyView(text);
  if (text.empty()) return std::string();
  std::size_t chars = 0;
  for (char c : text)
    if (!IsUtf8Continuation(static_cast<unsigned char>(c))) ++chars;
  if (chars > kMaxIdempotencyKeyChars)
    throw EVessorException(kRpcInvalidParams, "Idempotency key is longer than " +
                                                  std::to_string(kMaxIdempotencyKeyChars) +
                                                  " characters");
  std::string key;
  key.reserve(Context.SessionId.size() + Method.size() + text.size() + 4);
  AppendKeyPart(key, Context.SessionId);
  key += '|';
  AppendKeyPart(key, Method);
  key += '|';
  AppendKeyPart(key, text);
  return key;
}

std::optional<TJson> TJsonRpcServer::ProcessSingleRequest(const TJson* Request,
                                                          const TRpcContext& Context, bool& HasId) {
  TJson copy = Request && Request->is_object() ? *Request : TJson();
  std::optional<std::string> reply =
      ProcessOne(Request && Request->is_object() ? &copy : nullptr, Context, HasId);
  if (!reply) return std::nullopt;
  return TJson::parse(*reply);
}

std::optional<std::string> TJsonRpcServer::ProcessOne(TJson* Request, const TRpcContext& Context,
                                                      bool& HasId, bool* IsResult,
                                                      const std::string* IdText) {
  if (IsResult) *IsResult = false;
  // Log details and timings are only built when they will be written.
  const bool verbose = IsVerboseLogging();
  const std::uint64_t start = verbose ? GetTickMs() : 0;
  std::uint64_t lookupMs = 0, routerMs = 0, storeMs = 0;
  const std::string session = verbose ? SessionIdForLog(Context.SessionId) : std::string();

  HasId = true;
  if (!Request || !Request->is_object())
    return DumpJson(
        BuildErrorResponse(kRpcInvalidRequest, "Invalid Request", nullptr, std::nullopt));

  const TEnvelope envelope = FindEnvelope(*Request);
  const TJson* id = envelope.Id;
  HasId = id != nullptr;

  std::string key;
  std::string method;
  TIdempotencyCache::TClaim claim;
  std::string reply;
  try {
    // An object that is no valid Request is no notification either: it is
    // answered (with "id" null when it has none).
    if (StringValue(envelope.Version) != "2.0") {
      HasId = true;
      throw EVessorException(kRpcInvalidRequest, R"(Invalid Request: jsonrpc must be "2.0")");
    }
    method = StringValue(envelope.Method);
    if (method.empty()) {
      HasId = true;
      throw EVessorException(kRpcInvalidRequest, "Invalid Request: method is required");
    }
    if (verbose)
      LogDebugEvent("jsonrpc.request",
                    "session=" + session + ", method=" + method + ", id=" + JsonValueToLogText(id));

    TJson params;
    if (!envelope.Params)
      params = TJson::object();
    else if (envelope.Params->is_object())
      params = std::move(*envelope.Params);  // the request is ours; no copy needed
    else
      throw EVessorException(kRpcInvalidParams, "Invalid params: object expected");

    key = ExtractIdempotencyKey(Context, method, &params);
    if (!key.empty()) {
      if (verbose)
        LogDebugEvent("jsonrpc.idempotency.lookup",
                      "session=" + session + ", method=" + method +
                          ", key=" + KeyForLog(key, Context.SessionId));
      const std::uint64_t t = verbose ? GetTickMs() : 0;
      std::string stored;
      auto found = Cache->Acquire(key, stored, claim);
      if (verbose) lookupMs = ElapsedMs(t);

      if (found == TIdempotencyCache::EAcquire::Replay) {
        if (verbose)
          LogDebugEvent("jsonrpc.idempotency.hit",
                        "session=" + session + ", method=" + method +
                            ", key=" + KeyForLog(key, Context.SessionId));
        const TJson payload = ParseJson(stored);
        if (!payload.is_object()) throw std::runtime_error("Invalid cached payload");
        reply = PayloadReplyText(payload, id, IdText);
        if (verbose)
          LogPerfEvent(
              "perf.jsonrpc.request",
              "session=" + session + ", method=" + method +
                  ", cached=true, idempotency_lookup_ms=" + Num(lookupMs) +
                  ", router_ms=0, idempotency_store_ms=0, total_ms=" + Num(ElapsedMs(start)));
        if (!HasId) return std::nullopt;
        return reply;
      }
      if (found == TIdempotencyCache::EAcquire::InProgress) {
        // The other request's outcome is what the client will get on a retry,
        // so this answer is not stored.
        if (verbose)
          LogDebugEvent("jsonrpc.error", "session=" + session + ", method=" + method +
                                             ", code=" + std::to_string(kRpcKktBusy) +
                                             ", message=" + kInProgressMessage);
        if (!HasId) return std::nullopt;
        return ErrorReplyText(kRpcKktBusy, kInProgressMessage, id, IdText,
                              BuildBusyErrorData("idempotency_in_progress", "", "", method, false,
                                                 false, "", -1, std::nullopt, ""));
      }
    }

    const std::uint64_t t = verbose ? GetTickMs() : 0;
    TJson result = Router.Execute(method, Context, params);
    if (verbose) routerMs = ElapsedMs(t);

    TReplyText text("result", result, id, IdText);
    // Within the caps the reply's text parses (the result sits at depth 2 of the reply).
    const bool fits = IsResult && ResultWithinParseCaps(result) && (!id || WithinParseCaps(*id, 2));
    if (!key.empty()) {
      const std::uint64_t ts = verbose ? GetTickMs() : 0;
      claim.Complete(text.StoredPayload("result"));
      if (verbose) {
        storeMs = ElapsedMs(ts);
        LogDebugEvent("jsonrpc.idempotency.store",
                      "session=" + session + ", method=" + method +
                          ", key=" + KeyForLog(key, Context.SessionId));
      }
    }
    reply = std::move(text.Text);
    if (verbose)
      LogPerfEvent("perf.jsonrpc.request",
                   "session=" + session + ", method=" + method +
                       ", cached=false, idempotency_lookup_ms=" + Num(lookupMs) +
                       ", router_ms=" + Num(routerMs) + ", idempotency_store_ms=" + Num(storeMs) +
                       ", total_ms=" + Num(ElapsedMs(start)));
    if (IsResult) *IsResult = fits;
  } catch (const EVessorException& e) {
    if (IsVerboseLogging())
      LogDebugEvent("jsonrpc.error", "session=" + session + ", method=" + method + ", code=" +
                                         std::to_string(e.Code) + ", message=" + e.what());
    TReplyText text("error", MakeJsonRpcError(e.Code, e.what(), e.Data), id, IdText);
    if (!key.empty()) {
      claim.Complete(text.StoredPayload("error"));
      if (IsVerboseLogging())
        LogDebugEvent("jsonrpc.idempotency.store_error",
                      "session=" + session + ", method=" + method +
                          ", key=" + KeyForLog(key, Context.SessionId));
    }
    reply = std::move(text.Text);
  } catch (const std::exception& e) {
    // Not stored: a retry runs the method again (the slot is let go below).
    if (IsVerboseLogging())
      LogDebugEvent("jsonrpc.exception",
                    "session=" + session + ", method=" + method + ", message=" + e.what());
    reply = ErrorReplyText(kRpcInvalidParams, e.what(), id, IdText, std::nullopt);
  } catch (...) {
    if (IsVerboseLogging())
      LogDebugEvent("jsonrpc.exception",
                    "session=" + session + ", method=" + method + ", message=Unknown error");
    reply = ErrorReplyText(kRpcInvalidParams, "Unknown error", id, IdText, std::nullopt);
  }
  if (!HasId) return std::nullopt;
  return reply;
}

TRpcRequestBody ParseRpcRequestBody(std::string Text) {
  TRpcRequestBody body;
  const bool verbose = IsVerboseLogging();
  const std::uint64_t t = verbose ? GetTickMs() : 0;
  // Stray bytes that are not UTF-8 (Windows-1251 clients) would fail the parser.
  body.Text = MayNeedUtf8Repair(Text) ? NormalizeJsonText(Text) : std::move(Text);
  try {
    if (!IsBlankJsonText(body.Text)) {
      body.Document = ParseJson(body.Text, "id", body.IdTexts);
      body.HasValue = true;
    }
    body.Parsed = true;
    if (verbose) body.ParseMs = ElapsedMs(t);
  } catch (const std::exception& e) {
    body.Document = TJson();
    body.HasValue = false;
    body.ParseError = e.what();
  }
  return body;
}

std::string TJsonRpcServer::ProcessRequest(const std::string& RequestText,
                                           const TRpcContext& Context) {
  TRpcRequestBody body = ParseRpcRequestBody(RequestText);
  return ProcessParsedRequest(body, Context);
}

std::string TJsonRpcServer::ProcessParsedRequest(TRpcRequestBody& Body,
                                                 const TRpcContext& Context) {
  const bool verbose = IsVerboseLogging();
  const std::uint64_t start = verbose ? GetTickMs() : 0;
  const std::uint64_t parseMs = Body.ParseMs;
  auto totalMs = [&] { return Num(ElapsedMs(start) + parseMs); };
  const std::size_t bytes = Body.Text.size();
  const std::string session = verbose ? SessionIdForLog(Context.SessionId) : std::string();
  std::string result;

  if (verbose)
    LogDebugEvent("jsonrpc.process.start", "session=" + session + ", bytes=" + Num(bytes));

  if (!Body.Parsed) {
    if (verbose)
      LogDebugEvent("jsonrpc.parse_error", "session=" + session + ", message=" + Body.ParseError +
                                               ", request_bytes=" + Num(bytes));
    result = DumpJson(BuildErrorResponse(kRpcParseError, "Parse error: " + Body.ParseError, nullptr,
                                         std::nullopt));
    if (verbose)
      LogPerfEvent("perf.jsonrpc.process", "session=" + session + ", request_bytes=" + Num(bytes) +
                                               ", response_bytes=" + Num(result.size()) +
                                               ", parse_ms=0, total_ms=" + totalMs() +
                                               ", parse_error=true");
    return result;
  }

  TJson& doc = Body.Document;
  if (Body.HasValue && doc.is_array()) {
    if (verbose)
      LogDebugEvent("jsonrpc.batch", "session=" + session + ", count=" + Num(doc.size()));
    if (doc.empty()) {
      result = DumpJson(BuildErrorResponse(kRpcInvalidRequest, "Invalid Request: empty batch",
                                           nullptr, std::nullopt));
    } else {
      // The reply array is written as it grows, so that its size is known.
      std::string replies;
      auto append = [&replies, &doc](const std::string& Reply) {
        // Room for every element's reply as long as the first (within the cap),
        // so that a large batch's text is not copied over and over as it grows.
        if (replies.empty())
          replies.reserve(std::min(kMaxBatchReplyBytes, (Reply.size() + 1) * doc.size()) + 2);
        replies += replies.empty() ? '[' : ',';
        replies += Reply;
      };
      // The number texts of the ids come in element order.
      const std::vector<TJsonNumberText>& idTexts = Body.IdTexts;
      std::size_t idText = 0;
      std::size_t next = 0;
      for (; next < doc.size() && replies.size() + kBatchReplyRoom <= kMaxBatchReplyBytes; ++next) {
        while (idText < idTexts.size() && idTexts[idText].Object < next) ++idText;
        const std::string* text = idText < idTexts.size() && idTexts[idText].Object == next
                                      ? &idTexts[idText].Text
                                      : nullptr;
        bool hasId = false;
        std::optional<std::string> reply = ProcessOne(&doc[next], Context, hasId, nullptr, text);
        if (hasId && reply) append(*reply);
      }
      if (next < doc.size()) {
        LogWarn("JSON-RPC batch reply too large: session=" + SessionIdForLog(Context.SessionId) +
                ", elements_run=" + Num(next) + ", elements_not_run=" + Num(doc.size() - next) +
                ", reply_bytes=" + Num(replies.size()) +
                ", limit_bytes=" + Num(kMaxBatchReplyBytes));
        // One answer for all the elements not run, however many: an answer
        // each would grow the reply past its cap again.
        append(DumpJson(
            BuildErrorResponse(kRpcInternalError, kBatchTooLargeMessage, nullptr, std::nullopt)));
      }
      if (!replies.empty()) {
        replies += ']';
        result = std::move(replies);
      }
    }
  } else {
    if (verbose) LogDebugEvent("jsonrpc.single", "session=" + session);
    bool hasId = false;
    const std::string* idText = !Body.IdTexts.empty() && Body.IdTexts.front().Object == 0
                                    ? &Body.IdTexts.front().Text
                                    : nullptr;
    std::optional<std::string> reply =
        ProcessOne(Body.HasValue ? &doc : nullptr, Context, hasId, &Body.ReplyIsResult, idText);
    if (hasId && reply) result = std::move(*reply);
  }

  if (verbose)
    LogPerfEvent("perf.jsonrpc.process",
                 "session=" + session + ", request_bytes=" + Num(bytes) + ", response_bytes=" +
                     Num(result.size()) + ", parse_ms=" + Num(parseMs) + ", total_ms=" + totalMs());
  return result;
}

}  // namespace vessor
