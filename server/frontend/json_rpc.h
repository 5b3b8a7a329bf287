// The JSON-RPC 2.0 processor: one request body in, the reply text out. It tells
// single requests, batches and notifications apart, checks each envelope,
// answers retries that carry an idempotency key from its cache, calls the
// router and turns every failure into an error reply. It keeps no state
// between requests apart from the cache, and may run on every connection
// thread at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/foundation/clock.h"
#include "server/foundation/json_utils.h"
#include "server/frontend/idempotency.h"
#include "server/frontend/rpc_command_router.h"

namespace vessor {

// One request body, repaired and parsed once: the processor works on it and
// the request log line is made from it.
struct TRpcRequestBody {
  std::string Text;       // after the UTF-8 repair
  bool Parsed = false;    // false: not JSON (ParseError says why)
  bool HasValue = false;  // false: empty, or only white space
  TJson Document;         // the value when HasValue; the processor may move from it
  // The number texts of the requests' floating-point and -0 ids (ParseJson), which the
  // replies carry as they came.
  std::vector<TJsonNumberText> IdTexts;
  std::string ParseError;
  std::uint64_t ParseMs = 0;  // measured only in verbose mode
  // Set by ProcessParsedRequest: the reply is one object with "result" that
  // the log's reading of replies parses (so its outcome is "ok"). False says
  // nothing about the reply.
  bool ReplyIsResult = false;
  // Whether the client has gone (empty: never): a batch runs no more elements
  // once it has. Called on the processor's thread.
  std::function<bool()> ClientGone;
  // Whether the reply may grow to Bytes in all (empty: always): a batch asks
  // before it runs an element whose reply would not fit what it holds, and
  // runs no further element once the answer is no. Called on the processor's
  // thread.
  std::function<bool(std::uint64_t Bytes)> ReplyRoom;
};

// Whether Text is a batch by its first character that is not blank (its
// elements are unknown until it is parsed).
bool LooksLikeBatch(const std::string& Text);
// The reply to a batch that runs no element because its client has gone.
std::string ClientGoneBatchReplyText();

// Repairs invalid UTF-8 in Text and parses it (nesting and object width are
// capped, json_utils.h). Never throws for any text.
TRpcRequestBody ParseRpcRequestBody(std::string Text);

class TJsonRpcServer {
 public:
  // The router is borrowed and must outlive the processor; the cache is owned.
  TJsonRpcServer(TRpcCommandRouter& Router, std::int64_t IdempotencyTtlMs,
                 std::int32_t IdempotencyMaxEntries, IClock& Clock = SystemClock());
  TJsonRpcServer(const TJsonRpcServer&) = delete;
  TJsonRpcServer& operator=(const TJsonRpcServer&) = delete;

  // A batch runs an element only while its reply text has kBatchReplyRoom to
  // spare below this size, and while the body's ReplyRoom gives the room the
  // text would need. The text grows in steps (twice what it holds, or an eighth
  // more when that is refused, from kBatchReplyFirstBytes), each asked for
  // before the text takes it. Once it stops, each element not run is answered as
  // it would have been had it run, by a short kRpcInternalError, "Batch reply
  // too large" (this cap) or "Batch reply over the in-flight memory budget"
  // (ReplyRoom said no): a Request by its own, with its "id" as it came; a
  // notification not at all; the elements that are no valid Request and have
  // no id to read share one, with "id" null, at the place of the first of them.
  // So every id is answered once, in element order, and an element ran exactly
  // when its answer is not such an error (a notification shows nothing either
  // way). Each such answer takes at most 105 bytes with its separator, and the
  // id's text: the reply passes the cap by at most the last element run's reply
  // and those answers, which the body bounds (one per id in it, and one more).
  // They go in even when ReplyRoom says no, as the reply of an element that has
  // run does: they are owed, and bounded by the body.
  static constexpr std::size_t kMaxBatchReplyBytes = 16u * 1024 * 1024;
  static constexpr std::size_t kBatchReplyRoom = 4096;
  static constexpr std::size_t kBatchReplyFirstBytes = 16384;
  // Longer idempotency keys (in characters, after trimming) are refused with kRpcInvalidParams.
  static constexpr std::size_t kMaxIdempotencyKeyChars = 256;

  // The reply text, or empty when nothing is to be sent. Never throws for any body.
  std::string ProcessRequest(const std::string& RequestText, const TRpcContext& Context);
  // The same for a body parsed by ParseRpcRequestBody; Body.Document may be
  // moved from.
  std::string ProcessParsedRequest(TRpcRequestBody& Body, const TRpcContext& Context);
  // Test-only (the server answers through the two above): one request object
  // (Request may be null), the caller's left as it is. HasId tells whether a
  // reply is to be sent: the request carries an "id", or it is no valid Request
  // object at all (answered with "id" null). The reply, parsed, when HasId, else none.
  std::optional<TJson> ProcessSingleRequest(const TJson* Request, const TRpcContext& Context,
                                            bool& HasId);

  // The cache key of a request, or empty. Throws the JSON library's type error
  // when the key member is an object or an array, and EVessorException kRpcInvalidParams
  // for a key longer than kMaxIdempotencyKeyChars.
  static std::string ExtractIdempotencyKey(const TRpcContext& Context, const std::string& Method,
                                           const TJson* Params);

  TIdempotencyCache& IdempotencyCache() { return *Cache; }
  // Whether a live stored outcome is kept under one of the session's keys. Any thread;
  // takes the cache's lock only.
  bool HoldsIdempotencyEntries(const std::string& SessionId);

 private:
  // Request is owned by the caller and may be moved from. In steps: the
  // envelope is read, a keyed request is answered from the cache when it can
  // be, else the method runs and its outcome is stored; a failure of any step
  // becomes the error reply. The reply's text, as DumpJson writes the reply document.
  // IsResult, when given, is set as TRpcRequestBody::ReplyIsResult says.
  // IdText, when given, is the request's floating-point or -0 id as it came.
  std::optional<std::string> ProcessOne(TJson* Request, const TRpcContext& Context, bool& HasId,
                                        bool* IsResult = nullptr,
                                        const std::string* IdText = nullptr);

  TRpcCommandRouter& Router;
  std::unique_ptr<TIdempotencyCache> Cache;
};

// {"code", "message"[, "data"]}.
TJson MakeJsonRpcError(std::int32_t Code, const std::string& Message, std::optional<TJson> Data);
// "<nil>" for none, else the compact JSON text escaped and cut to 2048 bytes.
std::string JsonValueToLogText(const TJson* Value);

}  // namespace vessor
