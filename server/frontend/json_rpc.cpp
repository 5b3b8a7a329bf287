#include "server/frontend/json_rpc.h"

#include "server/frontend/sessions.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "server/foundation/errors.h"
#include "server/foundation/logger.h"
#include "server/platform/sha256.h"

namespace vessor {
namespace {

const char kInProgressMessage[] = "Request with the same idempotency key is in progress";
const char kOtherRequestMessage[] = "Idempotency key was used for another request";
const char kBatchTooLargeMessage[] = "Batch reply too large";
const char kBatchOverBudgetMessage[] = "Batch reply over the in-flight memory budget";
const char kClientGoneMessage[] = "Client closed the connection";
// A batch looks whether its client has gone after this many elements, or
// sooner when they take this long: a look is a system call.
constexpr std::size_t kClientCheckElements = 64;
constexpr auto kClientCheckInterval = std::chrono::milliseconds(5);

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

constexpr std::size_t kSmallReplyBytes = 256;

// Text's room becomes Bytes exactly: reserve on a string that holds text
// rounds a growth of less than twice up to twice, past the room asked for.
void ReserveExactly(std::string& Text, std::size_t Bytes) {
  if (Bytes <= Text.capacity()) return;
  std::string grown;
  grown.reserve(Bytes);
  grown.append(Text);
  Text.swap(grown);
}

// A reply's id as TReplyText writes it: IdText in place of a number's dump,
// "null" for none.
void AppendReplyId(std::string& Text, const TJson* Id, const std::string* IdText) {
  if (Id && IdText && Id->is_number())
    Text += *IdText;
  else if (Id)
    AppendJsonValue(Text, *Id);
  else
    Text += "null";
}

// The one writer of reply envelopes: the text DumpJson gives for the document
// {"jsonrpc":"2.0","<Member>":<value>,"id":<Id, or null>}, written around the
// value's own text, so the value is dumped once, into the reply, and no reply
// document is built. IdText, when given, is the id's number as the request
// wrote it, and stands in the place of the id's dump: a number the document
// holds as floating point, or a -0, would come back in other digits.
class TReplyText {
 public:
  TReplyText(const char* Member, const TRpcResult& Value, const TJson* Id,
             const std::string* IdText = nullptr) {
    // Room for a small reply at once, instead of growing it three times.
    Text.reserve(kSmallReplyBytes);
    Text = "{\"jsonrpc\":\"2.0\",\"";
    Text += Member;
    Text += "\":";
    ValueAt = Text.size();
    Value.AppendJson(Text);
    ValueSize = Text.size() - ValueAt;
    Text += ",\"id\":";
    AppendReplyId(Text, Id, IdText);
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

// An error reply {"code", "message"[, "data"]}, with the id as TReplyText writes it.
std::string ErrorReplyText(std::int32_t Code, const std::string& Message, const TJson* Id,
                           const std::string* IdText, std::optional<TJson> Data) {
  return TReplyText("error", MakeJsonRpcError(Code, Message, std::move(Data)), Id, IdText).Text;
}

// True when Text holds one JSON value and nothing beside it: no "," or ":"
// stands outside its strings and containers.
bool IsOneJsonValue(const std::string& Text) {
  int depth = 0;
  return VisitJsonStructure(Text,
                            [&depth](char c) {
                              switch (c) {
                                case '[':
                                case '{':
                                  ++depth;
                                  return true;
                                case ']':
                                case '}':
                                  return --depth >= 0;
                                case ',':
                                case ':':
                                  return depth != 0;
                                default:
                                  return true;
                              }
                            }) &&
         depth == 0;
}

// A stored outcome as TReplyText::StoredPayload wrote it, {"result":<value>} or
// {"error":<value>}, within the caps ParseJson holds the stored text to: Stored
// is left holding the value's text, which becomes Value, and Member names it.
// False, with Stored unchanged, for any other text.
bool TakeStoredOutcome(std::string& Stored, const char*& Member, TRpcResult& Value) {
  for (const char* member : {"result", "error"}) {
    const std::size_t nameSize = std::strlen(member);
    const std::size_t prefixSize = nameSize + 4;  // {"<member>":
    if (Stored.size() <= prefixSize + 1 || Stored[0] != '{' || Stored[1] != '"' ||
        Stored.compare(2, nameSize, member) != 0 || Stored[nameSize + 2] != '"' ||
        Stored[nameSize + 3] != ':' || Stored.back() != '}')
      continue;
    std::string text(Stored, prefixSize, Stored.size() - prefixSize - 1);
    const TJsonTextShape shape = ScanJsonTextShape(text);
    // The stored object adds one level and one member around the value.
    if (shape.Depth + 1 > kMaxJsonDepth || shape.MaxObjectMembers > kMaxJsonObjectMembers ||
        !IsOneJsonValue(text))
      return false;
    Member = member;
    Value = TRpcResult::FromText(std::move(text), shape);
    return true;
  }
  return false;
}

// The reply to a stored outcome: one TakeStoredOutcome reads goes through the
// reply writer as a fresh result does; any other is read as a document.
std::string StoredReplyText(std::string Stored, const TJson* Id, const std::string* IdText) {
  const char* member = nullptr;
  TRpcResult value;
  if (TakeStoredOutcome(Stored, member, value)) return TReplyText(member, value, Id, IdText).Text;
  TJson payload = ParseJson(Stored);
  if (!payload.is_object()) throw std::runtime_error("Invalid cached payload");
  for (const char* name : {"result", "error"}) {
    auto it = payload.find(name);
    if (it != payload.end()) return TReplyText(name, std::move(*it), Id, IdText).Text;
  }
  return ErrorReplyText(kRpcInternalError, "Invalid cached idempotency payload", Id, IdText,
                        std::nullopt);
}

}  // namespace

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

bool TJsonRpcServer::HoldsIdempotencyEntries(const std::string& SessionId) {
  std::string scope;
  AppendKeyPart(scope, SessionId);
  return Cache->HasEntriesInScope(scope);
}

std::optional<TJson> TJsonRpcServer::ProcessSingleRequest(const TJson* Request,
                                                          const TRpcContext& Context, bool& HasId) {
  TJson copy = Request && Request->is_object() ? *Request : TJson();
  std::optional<std::string> reply =
      ProcessOne(Request && Request->is_object() ? &copy : nullptr, Context, HasId);
  if (!reply) return std::nullopt;
  return TJson::parse(*reply);
}

// One request on its way through ProcessOne: what its steps share. Log
// details and timings are only built when they will be written.
namespace {

struct TCall {
  TCall(const TRpcContext& Context, const std::string* IdText)
      : Context(Context),
        IdText(IdText),
        Verbose(IsVerboseLogging()),
        Start(Verbose ? GetTickMs() : 0),
        Session(Verbose ? SessionIdForLog(Context.SessionId) : std::string()) {}

  const TRpcContext& Context;
  const TJson* Id = nullptr;
  const std::string* IdText;
  const bool Verbose;
  const std::uint64_t Start;
  const std::string Session;
  std::string Method;
  std::string Key;  // the idempotency key, or empty
  TIdempotencyCache::TClaim Claim;
  std::uint64_t LookupMs = 0;

  std::string KeyLogText() const {
    return "session=" + Session + ", method=" + Method +
           ", key=" + KeyForLog(Key, Context.SessionId);
  }
};

TJson ReadEnvelope(TCall& Call, const TEnvelope& Envelope, bool& HasId) {
  // An object that is no valid Request is no notification either: it is
  // answered (with "id" null when it has none).
  if (StringValue(Envelope.Version) != "2.0") {
    HasId = true;
    throw EVessorException(kRpcInvalidRequest, R"(Invalid Request: jsonrpc must be "2.0")");
  }
  Call.Method = StringValue(Envelope.Method);
  if (Call.Method.empty()) {
    HasId = true;
    throw EVessorException(kRpcInvalidRequest, "Invalid Request: method is required");
  }
  if (Call.Verbose)
    LogDebugEvent("jsonrpc.request", "session=" + Call.Session + ", method=" + Call.Method +
                                         ", id=" + JsonValueToLogText(Call.Id));
  if (!Envelope.Params) return TJson::object();
  if (!Envelope.Params->is_object())
    throw EVessorException(kRpcInvalidParams, "Invalid params: object expected");
  return std::move(*Envelope.Params);  // the request is ours; no copy needed
}

// What identifies a keyed request in its entry: the digest of its params as
// values (member order, white space, escapes and number spellings aside), the
// key members left out, so that a retry in another spelling or under another
// "id" is the same request and other params under the key are not.
std::string RequestIdentity(const TJson& Params) {
  return platform::ComputeSha256Hex(
      CanonicalJsonText(Params, {"idempotency_key", "_idempotency_key"}));
}

std::optional<std::string> AnswerFromCache(TCall& Call, TIdempotencyCache& Cache,
                                           const TJson& Params) {
  Call.Key = TJsonRpcServer::ExtractIdempotencyKey(Call.Context, Call.Method, &Params);
  if (Call.Key.empty()) return std::nullopt;
  if (Call.Verbose) LogDebugEvent("jsonrpc.idempotency.lookup", Call.KeyLogText());
  const std::uint64_t t = Call.Verbose ? GetTickMs() : 0;
  std::string stored;
  const auto found =
      Cache.Acquire(Call.Key, stored, Call.Claim, Call.Context.ClientIp, RequestIdentity(Params));
  if (Call.Verbose) Call.LookupMs = ElapsedMs(t);

  if (found == TIdempotencyCache::EAcquire::OtherRequest) {
    // Nothing runs, and the entry stays for the request it belongs to.
    if (Call.Verbose)
      LogDebugEvent("jsonrpc.error", "session=" + Call.Session + ", method=" + Call.Method +
                                         ", code=" + std::to_string(kRpcInvalidParams) +
                                         ", message=" + kOtherRequestMessage);
    return ErrorReplyText(kRpcInvalidParams, kOtherRequestMessage, Call.Id, Call.IdText,
                          std::nullopt);
  }

  if (found == TIdempotencyCache::EAcquire::Replay) {
    if (Call.Verbose) LogDebugEvent("jsonrpc.idempotency.hit", Call.KeyLogText());
    std::string reply = StoredReplyText(std::move(stored), Call.Id, Call.IdText);
    if (Call.Verbose)
      LogPerfEvent(
          "perf.jsonrpc.request",
          "session=" + Call.Session + ", method=" + Call.Method +
              ", cached=true, idempotency_lookup_ms=" + Num(Call.LookupMs) +
              ", router_ms=0, idempotency_store_ms=0, total_ms=" + Num(ElapsedMs(Call.Start)));
    return reply;
  }
  if (found == TIdempotencyCache::EAcquire::InProgress) {
    // The other request's outcome is what the client will get on a retry,
    // so this answer is not stored.
    if (Call.Verbose)
      LogDebugEvent("jsonrpc.error", "session=" + Call.Session + ", method=" + Call.Method +
                                         ", code=" + std::to_string(kRpcKktBusy) +
                                         ", message=" + kInProgressMessage);
    return ErrorReplyText(
        kRpcKktBusy, kInProgressMessage, Call.Id, Call.IdText,
        BuildBusyErrorData("idempotency_in_progress", "", "", EchoedClientId(Call.Method), false,
                           false, "", -1, std::nullopt, ""));
  }
  return std::nullopt;
}

std::string RunAndStore(TCall& Call, const TRpcCommandRouter& Router, const TJson& Params,
                        bool* IsResult) {
  const std::uint64_t t = Call.Verbose ? GetTickMs() : 0;
  const TRpcResult result = Router.Execute(Call.Method, Call.Context, Params);
  const std::uint64_t routerMs = Call.Verbose ? ElapsedMs(t) : 0;

  TReplyText text("result", result, Call.Id, Call.IdText);
  // Within the caps the reply's text parses (the result sits at depth 2 of the reply).
  const bool fits =
      IsResult && result.WithinParseCaps(2) && (!Call.Id || JsonWithinParseCaps(*Call.Id, 2));
  std::uint64_t storeMs = 0;
  if (!Call.Key.empty()) {
    const std::uint64_t ts = Call.Verbose ? GetTickMs() : 0;
    Call.Claim.Complete(text.StoredPayload("result"));
    if (Call.Verbose) {
      storeMs = ElapsedMs(ts);
      LogDebugEvent("jsonrpc.idempotency.store", Call.KeyLogText());
    }
  }
  if (Call.Verbose)
    LogPerfEvent("perf.jsonrpc.request",
                 "session=" + Call.Session + ", method=" + Call.Method +
                     ", cached=false, idempotency_lookup_ms=" + Num(Call.LookupMs) +
                     ", router_ms=" + Num(routerMs) + ", idempotency_store_ms=" + Num(storeMs) +
                     ", total_ms=" + Num(ElapsedMs(Call.Start)));
  if (IsResult) *IsResult = fits;
  return std::move(text.Text);
}

// Called from a catch block: the exception in flight is the failure. A coded
// failure is stored for a keyed request; any other is not, so a retry runs the
// method again (the slot is let go with the call).
std::string FailureReply(TCall& Call) {
  const std::string where = "session=" + Call.Session + ", method=" + Call.Method;
  try {
    throw;
  } catch (const EVessorException& e) {
    if (IsVerboseLogging())
      LogDebugEvent("jsonrpc.error",
                    where + ", code=" + std::to_string(e.Code) + ", message=" + e.what());
    TReplyText text("error", MakeJsonRpcError(e.Code, e.what(), e.Data), Call.Id, Call.IdText);
    if (!Call.Key.empty()) {
      Call.Claim.Complete(text.StoredPayload("error"));
      if (IsVerboseLogging()) LogDebugEvent("jsonrpc.idempotency.store_error", Call.KeyLogText());
    }
    return std::move(text.Text);
  } catch (const std::exception& e) {
    if (IsVerboseLogging()) LogDebugEvent("jsonrpc.exception", where + ", message=" + e.what());
    return ErrorReplyText(kRpcInvalidParams, e.what(), Call.Id, Call.IdText, std::nullopt);
  } catch (...) {
    if (IsVerboseLogging()) LogDebugEvent("jsonrpc.exception", where + ", message=Unknown error");
    return ErrorReplyText(kRpcInvalidParams, "Unknown error", Call.Id, Call.IdText, std::nullopt);
  }
}

// The answers of the elements of a batch from First on, which it did not run
// (see TJsonRpcServer::kMaxBatchReplyBytes): each element is answered as it
// would have been had it run, by the error Message. A Request (an object with
// an "id") gets its own, its id written as TReplyText writes it; a notification
// none. The elements that are no valid Request and have no id to read share one,
// with "id" null, at the place of the first of them: no client can tell their
// answers apart, and one each would let a body of tiny elements ("1,") build
// answers forty to fifty times its size. So each answer but that one stands for
// an id in the body.
class TNotRunAnswers {
 public:
  TNotRunAnswers(TJson& Batch, std::size_t First, const std::vector<TJsonNumberText>& IdTexts,
                 const char* Message)
      : Batch(Batch), First(First), IdTexts(IdTexts) {
    // The envelope up to its id: the reply to no id without its "null}".
    Prefix = ErrorReplyText(kRpcInternalError, Message, nullptr, nullptr, std::nullopt);
    Prefix.resize(Prefix.size() - std::strlen("null}"));
  }
  // The bytes AppendTo adds.
  std::size_t Bytes() {
    std::size_t bytes = 0;
    std::string id;
    ForEach([&](const TJson* Id, const std::string* IdText) {
      id.clear();
      AppendReplyId(id, Id, IdText);
      bytes += 1 + Prefix.size() + id.size() + 1;  // the separator, the envelope, its '}'
    });
    return bytes;
  }
  // Replies is the reply array so far, its '[' written unless it is empty.
  void AppendTo(std::string& Replies) {
    ForEach([&](const TJson* Id, const std::string* IdText) {
      Replies += Replies.empty() ? '[' : ',';
      Replies += Prefix;
      AppendReplyId(Replies, Id, IdText);
      Replies += '}';
    });
  }

 private:
  // Calls Answer(Id, IdText) for each answer in element order; Id null for "id" null.
  template <class F>
  void ForEach(F&& Answer) {
    // The number texts of the ids come in element order.
    auto text = std::lower_bound(
        IdTexts.begin(), IdTexts.end(), First,
        [](const TJsonNumberText& T, std::size_t Index) { return T.Object < Index; });
    bool nullGiven = false;
    for (std::size_t i = First; i < Batch.size(); ++i) {
      TJson& element = Batch[i];
      const TEnvelope envelope = element.is_object() ? FindEnvelope(element) : TEnvelope{};
      while (text != IdTexts.end() && text->Object < i) ++text;
      if (envelope.Id) {
        Answer(envelope.Id, text != IdTexts.end() && text->Object == i ? &text->Text : nullptr);
        continue;
      }
      // As ProcessOne and ReadEnvelope tell a notification from no valid Request.
      const bool notification = element.is_object() && StringValue(envelope.Version) == "2.0" &&
                                !StringValue(envelope.Method).empty();
      if (notification || nullGiven) continue;
      nullGiven = true;
      Answer(nullptr, nullptr);
    }
  }

  TJson& Batch;
  const std::size_t First;
  const std::vector<TJsonNumberText>& IdTexts;
  std::string Prefix;
};

}  // namespace

std::optional<std::string> TJsonRpcServer::ProcessOne(TJson* Request, const TRpcContext& Context,
                                                      bool& HasId, bool* IsResult,
                                                      const std::string* IdText) {
  if (IsResult) *IsResult = false;
  HasId = true;
  if (!Request || !Request->is_object())
    return ErrorReplyText(kRpcInvalidRequest, "Invalid Request", nullptr, nullptr, std::nullopt);

  TCall call(Context, IdText);
  const TEnvelope envelope = FindEnvelope(*Request);
  call.Id = envelope.Id;
  HasId = call.Id != nullptr;
  std::string reply;
  try {
    TJson params = ReadEnvelope(call, envelope, HasId);
    std::optional<std::string> answered = AnswerFromCache(call, *Cache, params);
    reply = answered ? std::move(*answered) : RunAndStore(call, Router, params, IsResult);
  } catch (...) {
    reply = FailureReply(call);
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

bool LooksLikeBatch(const std::string& Text) {
  for (const char c : Text)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return c == '[';
  return false;
}

std::string ClientGoneBatchReplyText() {
  return "[" +
         ErrorReplyText(kRpcInternalError, kClientGoneMessage, nullptr, nullptr, std::nullopt) +
         "]";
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
    result = ErrorReplyText(kRpcParseError, "Parse error: " + Body.ParseError, nullptr, nullptr,
                            std::nullopt);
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
      result = ErrorReplyText(kRpcInvalidRequest, "Invalid Request: empty batch", nullptr, nullptr,
                              std::nullopt);
    } else {
      // The reply array is written as it grows, so that its size is known,
      // into room asked for before the text takes it (Body.ReplyRoom).
      std::string replies;
      bool overBudget = false;
      auto roomFor = [&replies, &Body](std::size_t Bytes) {
        if (Bytes <= replies.capacity()) return true;
        const std::size_t held = replies.capacity();
        const auto granted = [&Body](std::size_t Size) {
          return !Body.ReplyRoom || Body.ReplyRoom(Size);
        };
        // Doubling keeps the copies of a growing text linear; an eighth more
        // when the budget cannot give that, before giving up (not the same size
        // twice).
        const std::size_t doubled = std::max({Bytes, 2 * held, kBatchReplyFirstBytes});
        const std::size_t eighthMore = std::max(Bytes, held + held / 8);
        for (const std::size_t size : {doubled, eighthMore}) {
          if (granted(size)) {
            ReserveExactly(replies, size);
            return true;
          }
          if (size == eighthMore) break;
        }
        return false;
      };
      auto append = [&](const std::string& Reply) {
        // The element has run: its reply goes in even when the budget says no
        // (the text exists already), and nothing further runs.
        const std::size_t need = replies.size() + Reply.size() + 1;
        if (!roomFor(need + kBatchReplyRoom)) {
          overBudget = true;
          ReserveExactly(replies, need + kBatchReplyRoom);
        }
        replies += replies.empty() ? '[' : ',';
        replies += Reply;
      };
      // The number texts of the ids come in element order.
      const std::vector<TJsonNumberText>& idTexts = Body.IdTexts;
      std::size_t idText = 0;
      std::size_t next = 0;
      // A client that has gone gets no reply: the elements not run yet cost nothing.
      bool clientGone = false;
      std::size_t lookedAt = 0;
      auto lookedWhen = std::chrono::steady_clock::now();
      auto clientHasGone = [&] {
        if (!Body.ClientGone) return false;
        const auto now = std::chrono::steady_clock::now();
        if (next - lookedAt < kClientCheckElements && now - lookedWhen < kClientCheckInterval)
          return false;
        lookedAt = next;
        lookedWhen = now;
        return Body.ClientGone();
      };
      for (; next < doc.size() && replies.size() + kBatchReplyRoom <= kMaxBatchReplyBytes; ++next) {
        if (clientHasGone()) {
          clientGone = true;
          break;
        }
        // No element runs without room for a reply of kBatchReplyRoom.
        if (overBudget || !roomFor(replies.size() + 1 + 2 * kBatchReplyRoom)) {
          overBudget = true;
          break;
        }
        while (idText < idTexts.size() && idTexts[idText].Object < next) ++idText;
        const std::string* text = idText < idTexts.size() && idTexts[idText].Object == next
                                      ? &idTexts[idText].Text
                                      : nullptr;
        bool hasId = false;
        std::optional<std::string> reply = ProcessOne(&doc[next], Context, hasId, nullptr, text);
        if (hasId && reply) append(*reply);
      }
      // Each element not run is answered, each Request by its own id (TNotRunAnswers).
      // Their room is asked for as the rest of the reply's is; they are owed, and
      // bounded by the body, so they go in even when the budget says no, as the
      // reply of an element that has run does (the listener holds the whole reply
      // in the budget once it is answered).
      auto answerNotRun = [&](const char* Message) {
        TNotRunAnswers answers(doc, next, idTexts, Message);
        const std::size_t need = replies.size() + answers.Bytes() + 1;  // and the ']'
        if (!roomFor(need)) ReserveExactly(replies, need);
        answers.AppendTo(replies);
      };
      if (clientGone) {
        LogInfo(
            "JSON-RPC batch stopped, client gone: session=" + SessionIdForLog(Context.SessionId) +
            ", elements_run=" + Num(next) + ", elements_not_run=" + Num(doc.size() - next));
        append(
            ErrorReplyText(kRpcInternalError, kClientGoneMessage, nullptr, nullptr, std::nullopt));
      } else if (overBudget && next < doc.size()) {
        LogWarn("JSON-RPC batch stopped, no room in the in-flight budget: session=" +
                SessionIdForLog(Context.SessionId) + ", elements_run=" + Num(next) +
                ", elements_not_run=" + Num(doc.size() - next) +
                ", reply_bytes=" + Num(replies.size()));
        answerNotRun(kBatchOverBudgetMessage);
      } else if (next < doc.size()) {
        LogWarn("JSON-RPC batch reply too large: session=" + SessionIdForLog(Context.SessionId) +
                ", elements_run=" + Num(next) + ", elements_not_run=" + Num(doc.size() - next) +
                ", reply_bytes=" + Num(replies.size()) +
                ", limit_bytes=" + Num(kMaxBatchReplyBytes));
        answerNotRun(kBatchTooLargeMessage);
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
