#include "server/frontend/json_rpc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "server/foundation/errors.h"
#include "server/foundation/logger.h"
#include "server/frontend/http.h"

namespace vessor {
namespace {

using namespace std::chrono_literals;

std::string Nest(int Depth, const std::string& Inner) {
  return std::string(Depth, '[') + Inner + std::string(Depth, ']');
}

// The reply envelope as a document, the form the server's reply text is
// written to match: the oracle of the reply writer.
TJson ReplyWith(const char* Member, TJson Value, const TJson* Id) {
  return TJsonObjectBuilder(3)
      .Add("jsonrpc", "2.0")
      .Add(Member, std::move(Value))
      .Add("id", Id ? *Id : TJson(nullptr))
      .Take();
}

TJson BuildErrorResponse(std::int32_t Code, const std::string& Message, const TJson* Id,
                         std::optional<TJson> Data) {
  return ReplyWith("error", MakeJsonRpcError(Code, Message, std::move(Data)), Id);
}

// The reply to a stored outcome {"result":...} or {"error":...}; any other
// payload is answered as an invalid cached one.
TJson BuildResponseFromPayload(const TJson& Payload, const TJson* Id) {
  if (Payload.is_object()) {
    for (const char* member : {"result", "error"}) {
      auto it = Payload.find(member);
      if (it != Payload.end()) return ReplyWith(member, *it, Id);
    }
  }
  return BuildErrorResponse(kRpcInternalError, "Invalid cached idempotency payload", Id,
                            std::nullopt);
}

std::string Req(const std::string& Method, const std::string& Params, const std::string& Id) {
  return R"({"jsonrpc":"2.0","method":")" + Method + R"(","params":)" + Params +
         (Id.empty() ? "" : R"(,"id":)" + Id) + "}";
}

class JsonRpcTest : public ::testing::Test {
 protected:
  JsonRpcTest() {
    Router.RegisterMethod("kkt.echo", [this](const TRpcContext&, const TJson& Params) {
      ++Calls;
      return Params;
    });
    Router.RegisterMethod("kkt.count", [this](const TRpcContext& Ctx, const TJson&) {
      return TJson{{"n", ++Calls}, {"session", Ctx.SessionId}};
    });
    Router.RegisterMethod("kkt.fail", [this](const TRpcContext&, const TJson&) -> TJson {
      ++Calls;
      throw EVessorException(kRpcKktNotFound, "KKT not found",
                             BuildNotFoundErrorData("id", "k1", ""));
    });
    Router.RegisterMethod("kkt.plain", [this](const TRpcContext&, const TJson&) -> TJson {
      ++Calls;
      throw std::runtime_error("Bad value");
    });
    // The methods of the examples of JSON-RPC 2.0, section 7.
    Router.RegisterMethod("subtract", [this](const TRpcContext&, const TJson& Params) {
      ++Calls;
      return TJson(Params.value("minuend", 0) - Params.value("subtrahend", 0));
    });
    Router.RegisterMethod("get_data", [this](const TRpcContext&, const TJson&) {
      ++Calls;
      return TJson::array({"hello", 5});
    });
    Context.SessionId = "s1";
    Context.ClientIp = "127.0.0.1";
  }

  std::string Call(const std::string& Body) { return Server.ProcessRequest(Body, Context); }
  std::string Call(const std::string& Body, const std::string& Session) {
    TRpcContext ctx = Context;
    ctx.SessionId = Session;
    return Server.ProcessRequest(Body, ctx);
  }

  TFakeClock Clock;
  TRpcCommandRouter Router;
  TJsonRpcServer Server{Router, 30000, 100, Clock};
  TRpcContext Context;
  std::atomic<int> Calls{0};
};

TEST_F(JsonRpcTest, EnvelopesGiveExactReplies) {
  const std::string invalid =
      R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request"},"id":null})";
  const std::string badVersion7 =
      R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request: jsonrpc must be \"2.0\""},"id":7})";
  const std::string noMethod =
      R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request: method is required"},"id":1})";
  const std::string badParams =
      R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params: object expected"},"id":1})";
  // An invalid Request without "id" is answered all the same, with "id" null.
  const std::string badVersionNull =
      R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request: jsonrpc must be \"2.0\""},"id":null})";
  const std::string noMethodNull =
      R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request: method is required"},"id":null})";
  auto positional = [](const char* Id) {
    return std::string(
               R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params: object expected"},"id":)") +
           Id + "}";
  };
  const std::string wide = [] {
    std::string members;
    for (std::size_t i = 0; i < kMaxJsonObjectMembers; ++i)
      members += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
    return members;
  }();
  struct Case {
    const char* Name;
    std::string Body;
    std::string Want;
    int Calls;  // handler runs
  } cases[] = {
      {"blank body", "", invalid, 0},
      {"white space only", " \r\n\t ", invalid, 0},
      {"empty batch", "[]",
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request: empty batch"},"id":null})",
       0},
      {"batch of a number", "[1]", "[" + invalid + "]", 0},
      {"number and notification", R"([1, {"jsonrpc":"2.0","method":"kkt.echo"}])",
       "[" + invalid + "]", 1},
      {"notifications only",
       R"([{"jsonrpc":"2.0","method":"kkt.echo"},{"jsonrpc":"2.0","method":"kkt.echo","params":{"a":1}}])",
       "", 2},
      {"single notification", R"({"jsonrpc":"2.0","method":"kkt.echo"})", "", 1},
      {"failing notification", R"({"jsonrpc":"2.0","method":"kkt.nope"})", "", 0},
      {"notification with bad version", R"({"jsonrpc":"1.0","method":"kkt.echo"})", badVersionNull,
       0},
      {"notification without version", R"({"method":"kkt.echo"})", badVersionNull, 0},
      {"notification with empty method", R"({"jsonrpc":"2.0","method":""})", noMethodNull, 0},
      {"notification without method", R"({"jsonrpc":"2.0","params":{}})", noMethodNull, 0},
      {"notification with method number", R"({"jsonrpc":"2.0","method":5})", noMethodNull, 0},
      {"notification with bad params", R"({"jsonrpc":"2.0","method":"kkt.echo","params":[1]})", "",
       0},
      {"failing notification of a handler", R"({"jsonrpc":"2.0","method":"kkt.fail"})", "", 1},
      {"invalid notifications in a batch",
       R"([{"jsonrpc":"2.0","method":"kkt.echo"},{"method":"kkt.echo"},{"jsonrpc":"2.0"}])",
       "[" + badVersionNull + "," + noMethodNull + "]", 1},
      // JSON-RPC 2.0, section 7 (positional parameters are no object here).
      {"s7 positional parameters",
       R"({"jsonrpc": "2.0", "method": "subtract", "params": [42, 23], "id": 1})", positional("1"),
       0},
      {"s7 named parameters",
       R"({"jsonrpc": "2.0", "method": "subtract", "params": {"subtrahend": 23, "minuend": 42}, "id": 3})",
       R"({"jsonrpc":"2.0","result":19,"id":3})", 1},
      {"s7 named parameters reordered",
       R"({"jsonrpc": "2.0", "method": "subtract", "params": {"minuend": 42, "subtrahend": 23}, "id": 4})",
       R"({"jsonrpc":"2.0","result":19,"id":4})", 1},
      {"s7 notification", R"({"jsonrpc": "2.0", "method": "update", "params": [1,2,3,4,5]})", "",
       0},
      {"s7 notification of no method", R"({"jsonrpc": "2.0", "method": "foobar"})", "", 0},
      {"s7 non-existent method", R"({"jsonrpc": "2.0", "method": "foobar", "id": "1"})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: foobar"},"id":"1"})",
       0},
      {"s7 invalid JSON", R"({"jsonrpc": "2.0", "method": "foobar, "params": "bar", "baz])",
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: [json.exception.parse_error.101] parse error at line 1, column 40: syntax error while parsing object - invalid literal; last read: '\"foobar, \"p'; expected '}'"},"id":null})",
       0},
      {"s7 invalid Request object", R"({"jsonrpc": "2.0", "method": 1, "params": "bar"})",
       noMethodNull, 0},
      {"s7 batch of invalid JSON",
       R"([{"jsonrpc": "2.0", "method": "sum", "params": [1,2,4], "id": "1"},{"jsonrpc": "2.0", "method"])",
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: [json.exception.parse_error.101] parse error at line 1, column 95: syntax error while parsing object separator - unexpected ']'; expected ':'"},"id":null})",
       0},
      {"s7 empty array", "[]",
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request: empty batch"},"id":null})",
       0},
      {"s7 invalid batch, not empty", "[1]", "[" + invalid + "]", 0},
      {"s7 invalid batch", "[1,2,3]", "[" + invalid + "," + invalid + "," + invalid + "]", 0},
      {"s7 batch",
       R"([
        {"jsonrpc": "2.0", "method": "sum", "params": [1,2,4], "id": "1"},
        {"jsonrpc": "2.0", "method": "notify_hello", "params": [7]},
        {"jsonrpc": "2.0", "method": "subtract", "params": [42,23], "id": "2"},
        {"foo": "boo"},
        {"jsonrpc": "2.0", "method": "foo.get", "params": {"name": "myself"}, "id": "5"},
        {"jsonrpc": "2.0", "method": "get_data", "id": "9"}
       ])",
       "[" + positional(R"("1")") + "," + positional(R"("2")") + "," + badVersionNull +
           R"(,{"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: foo.get"},"id":"5"})"
           R"(,{"jsonrpc":"2.0","result":["hello",5],"id":"9"}])",
       1},
      {"s7 batch of notifications only",
       R"([{"jsonrpc": "2.0", "method": "notify_sum", "params": [1,2,4]},{"jsonrpc": "2.0", "method": "notify_hello", "params": [7]}])",
       "", 0},
      {"scalar body", "5", invalid, 0},
      {"string body", R"("hello")", invalid, 0},
      {"null body", "null", invalid, 0},
      {"id null", R"({"jsonrpc":"2.0","method":"kkt.echo","id":null})",
       R"({"jsonrpc":"2.0","result":{},"id":null})", 1},
      {"id object", R"({"jsonrpc":"2.0","method":"kkt.echo","params":{"x":[1,2]},"id":{"a":[1]}})",
       R"({"jsonrpc":"2.0","result":{"x":[1,2]},"id":{"a":[1]}})", 1},
      {"id array", R"({"id":[1,"b"],"method":"kkt.echo","jsonrpc":"2.0"})",
       R"({"jsonrpc":"2.0","result":{},"id":[1,"b"]})", 1},
      {"member order of params kept",
       R"({"jsonrpc":"2.0","method":"kkt.echo","params":{"z":1,"a":2},"id":"x"})",
       R"({"jsonrpc":"2.0","result":{"z":1,"a":2},"id":"x"})", 1},
      {"version as number", R"({"jsonrpc":2.0,"method":"kkt.echo","id":7})", badVersion7, 0},
      {"version with a blank", R"({"jsonrpc":"2.0 ","method":"kkt.echo","id":7})", badVersion7, 0},
      {"version missing", R"({"method":"kkt.echo","id":7})", badVersion7, 0},
      {"method number", R"({"jsonrpc":"2.0","method":5,"id":1})", noMethod, 0},
      {"method empty", R"({"jsonrpc":"2.0","method":"","id":1})", noMethod, 0},
      {"method missing", R"({"jsonrpc":"2.0","id":1})", noMethod, 0},
      {"params null", R"({"jsonrpc":"2.0","method":"kkt.echo","params":null,"id":1})", badParams,
       0},
      {"params array", R"({"jsonrpc":"2.0","method":"kkt.echo","params":[1],"id":1})", badParams,
       0},
      {"params string", R"({"jsonrpc":"2.0","method":"kkt.echo","params":"a","id":1})", badParams,
       0},
      {"unknown method", R"({"jsonrpc":"2.0","method":"kkt.nope","id":2})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: kkt.nope"},"id":2})",
       0},
      {"method differs in case", R"({"jsonrpc":"2.0","method":"KKT.echo","id":2})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: KKT.echo"},"id":2})",
       0},
      {"coded failure", R"({"jsonrpc":"2.0","method":"kkt.fail","id":3})",
       R"({"jsonrpc":"2.0","error":{"code":-32010,"message":"KKT not found","data":{"reason":"id","kkt_id":"k1"}},"id":3})",
       1},
      {"plain failure", R"({"jsonrpc":"2.0","method":"kkt.plain","id":3})",
       R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Bad value"},"id":3})", 1},
      {"mixed batch keeps order",
       R"([{"jsonrpc":"2.0","method":"kkt.echo","params":{"a":1},"id":1},{"jsonrpc":"2.0","method":"kkt.echo"},"x",{"jsonrpc":"2.0","method":"nope","id":"b"}])",
       R"([{"jsonrpc":"2.0","result":{"a":1},"id":1},)" + invalid +
           R"(,{"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: nope"},"id":"b"}])",
       2},
      {"invalid JSON", R"({"jsonrpc":"2.0",)",
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: [json.exception.parse_error.101] parse error at line 1, column 18: syntax error while parsing object key - unexpected end of input; expected string literal"},"id":null})",
       0},
      {"invalid JSON in a batch", R"([{"jsonrpc":"2.0","method":"kkt.echo","id":1}, {])",
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: [json.exception.parse_error.101] parse error at line 1, column 49: syntax error while parsing object key - unexpected ']'; expected string literal"},"id":null})",
       0},
      {"non-UTF-8 byte repaired",
       "{\"jsonrpc\":\"2.0\",\"method\":\"kkt.echo\",\"params\":{\"n\":\"\xC0\"},\"id\":1}",
       "{\"jsonrpc\":\"2.0\",\"result\":{\"n\":\"\xD0\x90\"},\"id\":1}", 1},
      {"very deep nest", Nest(100000, ""),
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: [json.exception.parse_error.101] parse error: nesting too deep"},"id":null})",
       0},
      {"deep nest inside params",
       R"({"jsonrpc":"2.0","method":"kkt.echo","params":{"a":)" + Nest(200, "") + R"(},"id":1})",
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: [json.exception.parse_error.101] parse error: nesting too deep"},"id":null})",
       0},
      {"object at the member cap",
       R"({"jsonrpc":"2.0","method":"kkt.echo","id":1,"params":{)" + wide + "}}",
       R"({"jsonrpc":"2.0","result":{)" + wide + R"(},"id":1})", 1},
      {"object past the member cap",
       R"({"jsonrpc":"2.0","method":"kkt.echo","id":1,"params":{)" + wide + R"(,"x":1}})",
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: [json.exception.parse_error.101] parse error: too many object members"},"id":null})",
       0},
      {"nest within the cap",
       R"({"jsonrpc":"2.0","method":"kkt.echo","params":{"a":)" + Nest(100, "") + R"(},"id":1})",
       R"({"jsonrpc":"2.0","result":{"a":)" + Nest(100, "") + R"(},"id":1})", 1},
  };
  for (const auto& c : cases) {
    Calls = 0;
    EXPECT_EQ(Call(c.Body), c.Want) << c.Name;
    EXPECT_EQ(Calls.load(), c.Calls) << c.Name;
  }
}

// Client text quoted in an error message comes back whole and escaped, so a
// NUL cannot make it name a method that exists; a token the parser could not
// read is quoted by its first 64 characters, so the reply stays short.
TEST_F(JsonRpcTest, ErrorMessagesQuoteClientTextSafely) {
  const std::string digits64(64, '9');
  auto parseError = [](const std::string& Message) {
    return R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: [json.exception.)" +
           Message + R"("},"id":null})";
  };
  auto notFound = [](const std::string& Name) {
    return R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: )" + Name +
           R"("},"id":1})";
  };
  struct Case {
    const char* Name;
    std::string Body;
    std::string Want;
  } cases[] = {
      {"a 900,000-digit id",
       R"({"jsonrpc":"2.0","method":"kkt.echo","id":)" + std::string(900000, '9') + "}",
       parseError("out_of_range.406] number overflow parsing '" + digits64 + "...'")},
      {"a long number that breaks off",
       R"({"jsonrpc":"2.0","method":"kkt.echo","id":)" + std::string(1000, '9') + "e}",
       parseError("parse_error.101] parse error at line 1, column 1044: syntax error while "
                  "parsing value - invalid number; expected '+', '-', or digit after exponent; "
                  "last read: '" +
                  digits64 + "...'")},
      // Characters, not bytes: "\xC3\xA9" is one.
      {"a long string that never ends",
       "{\"jsonrpc\":\"2.0\",\n\"method\":\"\xC3\xA9" + std::string(1000, 'm'),
       parseError("parse_error.101] parse error at line 2, column 1013: syntax error while "
                  "parsing value - invalid string: missing closing quote; last read: "
                  "'\\\"\xC3\xA9" +
                  std::string(62, 'm') + "...'")},
      {"a method with a NUL", R"({"jsonrpc":"2.0","method":"kkt.echo\u0000x","id":1})",
       notFound(R"(kkt.echo\\x00x)")},
      {"control characters in a method",
       R"({"jsonrpc":"2.0","method":"a\u0001b\r\nc\u007f\u2028d\te","id":1})",
       notFound(R"(a\\x01b\\nc\\x7F\\u2028d\\te)")},
  };
  for (const auto& c : cases) {
    const std::string reply = Call(c.Body);
    EXPECT_EQ(reply, c.Want) << c.Name;
    EXPECT_LT(reply.size(), 1024u) << c.Name;
  }
  EXPECT_EQ(Calls.load(), 0);
}

// A small batch of large replies would build hundreds of megabytes: the batch
// stops running elements once its reply passed the cap, and answers each
// element not run that has an id by its own short error.
TEST_F(JsonRpcTest, BatchStopsRunningPastTheReplyCap) {
  constexpr std::size_t kBig = 1u << 20;
  Router.RegisterMethod("kkt.big", [this](const TRpcContext&, const TJson&) {
    ++Calls;
    return TJson(std::string(kBig, 'x'));
  });
  const std::size_t count = TJsonRpcServer::kMaxBatchReplyBytes / kBig + 4;
  std::string body = "[";
  for (std::size_t i = 0; i < count; ++i)
    body += R"({"jsonrpc":"2.0","method":"kkt.big","id":)" + std::to_string(i) + "},";
  // Not run either: a notification (never answered) and a non-object.
  body += R"({"jsonrpc":"2.0","method":"kkt.big"},7])";
  const std::string text = Call(body);
  const TJson reply = ParseJson(text);
  ASSERT_TRUE(reply.is_array());
  const std::size_t run = static_cast<std::size_t>(Calls.load());
  // Each reply is a little over kBig: the one that passed the cap is the last run.
  EXPECT_EQ(run, TJsonRpcServer::kMaxBatchReplyBytes / kBig);
  EXPECT_LT(run, count);
  // The elements run, each with its reply; each id not run with its own error, in
  // order; the non-object with "id" null.
  ASSERT_EQ(reply.size(), count + 1);
  for (std::size_t i = 0; i < run; ++i) {
    EXPECT_EQ(reply[i]["id"], i) << i;
    EXPECT_EQ(reply[i]["result"].get_ref<const std::string&>().size(), kBig) << i;
  }
  const std::string tooLarge =
      R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"Batch reply too large"},"id":)";
  for (std::size_t i = run; i < count; ++i)
    EXPECT_EQ(DumpJson(reply[i]), tooLarge + std::to_string(i) + "}") << i;
  EXPECT_EQ(DumpJson(reply.back()), tooLarge + "null}");
  EXPECT_LT(text.size(), TJsonRpcServer::kMaxBatchReplyBytes + 2 * kBig);
}

// A batch asks for room before its reply text takes it, and runs no further
// element once the room is refused: every element that ran has its reply, and
// each one not run its own error. The text grows in steps, each asked for once;
// the errors' room is asked for too, and they go in when it is refused.
TEST_F(JsonRpcTest, ABatchWithoutRoomForItsReplyRunsNoFurtherElement) {
  constexpr std::size_t kReplyChars = 10000;
  Router.RegisterMethod("kkt.wide", [this](const TRpcContext&, const TJson&) {
    ++Calls;
    return TJson(std::string(kReplyChars, 'w'));
  });
  constexpr int kElements = 400;  // about 4 MB of replies
  std::string body = "[";
  for (int i = 0; i < kElements; ++i)
    body += (i ? "," : "") + Req("kkt.wide", "{}", std::to_string(i));
  body += "]";
  const std::string overBudget = R"({"jsonrpc":"2.0","error":{"code":-32603,"message":)"
                                 R"("Batch reply over the in-flight memory budget"},"id":)";
  struct TCase {
    const char* Name;
    std::size_t Room;  // the most the reply may hold; 0: no ReplyRoom
    int MinRun, MaxRun;
    bool GrantsAfterTheCut;  // grants every ask once the batch has stopped
  };
  const TCase cases[] = {
      {"no budget to ask", 0, kElements, kElements, false},
      {"room for every reply", 8u << 20, kElements, kElements, false},
      {"room for a few dozen", 300000, 20, 30, false},
      {"room for none", 1000, 0, 0, false},
      {"room again for the errors once a few dozen ran", 300000, 20, 30, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Calls = 0;
    std::vector<std::uint64_t> asked;
    std::uint64_t granted = 0;
    int refusals = 0;
    TRpcRequestBody parsed = ParseRpcRequestBody(body);
    if (c.Room != 0)
      parsed.ReplyRoom = [&](std::uint64_t Bytes) {
        asked.push_back(Bytes);
        // The batch stops once both asks for one step are refused.
        const bool grant = Bytes <= c.Room || (c.GrantsAfterTheCut && refusals >= 2);
        refusals = grant ? 0 : refusals + 1;
        if (grant) granted = std::max(granted, Bytes);
        return grant;
      };
    const std::string text = Server.ProcessParsedRequest(parsed, Context);
    const TJson reply = ParseJson(text);
    ASSERT_TRUE(reply.is_array());
    const int run = Calls.load();
    EXPECT_GE(run, c.MinRun);
    EXPECT_LE(run, c.MaxRun);
    ASSERT_EQ(reply.size(), static_cast<std::size_t>(kElements));
    for (int i = 0; i < run; ++i) {
      ASSERT_EQ(reply[i]["id"], i) << i;
      ASSERT_EQ(reply[i]["result"].get_ref<const std::string&>().size(), kReplyChars) << i;
    }
    for (int i = run; i < kElements; ++i)
      ASSERT_EQ(DumpJson(reply[i]), overBudget + std::to_string(i) + "}") << i;
    if (run == kElements) continue;
    // What was granted holds the text, and the errors past it when refused; no
    // ask repeats a size, none is past twice the room.
    if (c.GrantsAfterTheCut)
      EXPECT_LE(text.size(), granted);
    else
      EXPECT_LE(text.size(), c.Room + 2 * kReplyChars + (kElements - run) * (105 + 3));
    for (std::size_t i = 1; i < asked.size(); ++i) EXPECT_NE(asked[i], asked[i - 1]) << i;
    EXPECT_LE(asked.size(), 40u);
  }
}

// A batch whose client has gone runs no more elements: the client is looked
// at between elements, not after each (a look is a system call), and a
// client still there has its whole batch run.
TEST_F(JsonRpcTest, ABatchStopsRunningOnceItsClientHasGone) {
  constexpr int kElements = 5000;
  std::string body = "[";
  for (int i = 0; i < kElements; ++i)
    body += (i ? "," : "") + Req("kkt.echo", "{}", std::to_string(i));
  body += "]";
  for (const bool leaves : {false, true}) {
    Calls = 0;
    int looks = 0;
    TRpcRequestBody parsed = ParseRpcRequestBody(body);
    parsed.ClientGone = [&] { return leaves && ++looks >= 2; };
    const TJson reply = ParseJson(Server.ProcessParsedRequest(parsed, Context));
    ASSERT_TRUE(reply.is_array());
    if (!leaves) {
      EXPECT_EQ(Calls.load(), kElements);
      EXPECT_EQ(reply.size(), static_cast<std::size_t>(kElements));
      continue;
    }
    const int run = Calls.load();
    EXPECT_GT(run, 0);
    EXPECT_LT(run, kElements / 4);
    ASSERT_EQ(reply.size(), static_cast<std::size_t>(run) + 1);
    EXPECT_EQ(DumpJson(reply.back()),
              R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"Client closed the )"
              R"(connection"},"id":null})");
  }
}

// Many tiny elements, each with a reply many times its own size: a body of
// under 1 MB asks for tens of MB of replies. The reply stays within its cap but
// for a short error for each id not run: the elements not run that have no id
// share one.
TEST_F(JsonRpcTest, ABatchOfManySmallElementsKeepsItsReplyWithinTheCap) {
  constexpr std::size_t kElements = 450000;
  const std::string counted = R"({"jsonrpc":"2.0","method":"kkt.count","id":7})";
  const std::string element[] = {"1", "{}", R"({"id":1})", counted, R"({"id":"x"})"};
  std::vector<const std::string*> elements;
  for (std::size_t i = 0; i < kElements; ++i) {
    // The handler runs only near the start: the rest are cheap to run.
    elements.push_back(i < 10 ? &counted : &element[i % 50 < 2 ? 1 + i % 50 : 0]);
  }
  // Past the point where running stops: elements with ids, a notification, a handler call.
  for (const std::string& e : element) elements.push_back(&e);
  const std::string notification = R"({"jsonrpc":"2.0","method":"kkt.count"})";
  elements.push_back(&notification);
  std::string body = "[";
  for (const std::string* e : elements) body += (body.size() > 1 ? "," : "") + *e;
  body += "]";
  ASSERT_LT(body.size(), 1048576u);

  const std::string text = Call(body);
  const TJson reply = ParseJson(text);
  ASSERT_TRUE(reply.is_array());
  EXPECT_EQ(Calls.load(), 10);
  EXPECT_EQ(reply[9]["result"]["n"], 10);
  // Every element up to the cut has its reply; from there each id its error,
  // and the elements without one share one, at the place of the first.
  std::size_t run = 10;
  while (run < reply.size() && reply[run]["error"]["code"] == -32600) ++run;
  ASSERT_GT(run, 100000u);
  ASSERT_LT(run, kElements);
  const std::string tooLarge =
      R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"Batch reply too large"},"id":)";
  std::string want;
  bool nullGiven = false;
  std::size_t ids = 0;
  for (std::size_t i = run; i < elements.size(); ++i) {
    const TJson e = ParseJson(*elements[i]);
    std::string id;
    if (e.is_object() && e.contains("id")) {
      id = DumpJson(e["id"]);
      ++ids;
    } else if (elements[i] != &notification && !nullGiven) {
      id = "null";
      nullGiven = true;
    }
    if (!id.empty()) want += "," + tooLarge + id + "}";
  }
  EXPECT_TRUE(nullGiven);
  EXPECT_GT(ids, 4000u);
  ASSERT_GT(text.size(), want.size());
  EXPECT_EQ(text.substr(text.size() - want.size() - 1), want + "]");
  // Past the cap by those errors alone, each at most 105 bytes and its id's text.
  EXPECT_LE(text.size() - want.size(), TJsonRpcServer::kMaxBatchReplyBytes);
  EXPECT_LE(want.size(), (ids + 1) * (105 + 3));
}

// The elements a batch did not run, cut by either bound, are answered as they
// would have been had they run, with the cut's error: a Request by its own id
// in the text it came with, a notification not at all, the elements that are
// no Request and have no id together by one with "id" null. Nothing not
// answered by its reply has run.
TEST_F(JsonRpcTest, ElementsNotRunAreAnsweredAsTheyWouldBeHadTheyRun) {
  struct TElement {
    std::string Text;
    const char* Id;  // the "id" of its reply when it runs alone; nullptr: none
  };
  const TElement elements[] = {
      {Req("kkt.echo", "{}", R"("s-1")"), R"("s-1")"},
      {Req("kkt.echo", "{}", R"("a\"b\u00e9\/")"), "\"a\\\"b\xC3\xA9/\""},
      {Req("kkt.echo", "{}", "7"), "7"},
      {Req("kkt.echo", "{}", "-0"), "-0"},
      {Req("kkt.echo", "{}", "123456789012345678901234567890"), "123456789012345678901234567890"},
      {Req("kkt.echo", "{}", "-1.50e+3"), "-1.50e+3"},
      {Req("kkt.echo", "{}", "null"), "null"},
      {Req("kkt.echo", "{}", R"({"a":[1,"b"]})"), R"({"a":[1,"b"]})"},
      {Req("kkt.fail", "{}", "8"), "8"},
      {Req("kkt.echo", "[1]", "9"), "9"},
      {R"({"jsonrpc":"1.0","method":"kkt.echo","id":10})", "10"},
      {R"({"id":11})", "11"},
      {Req("kkt.echo", "{}", ""), nullptr},
      {Req("kkt.echo", "[1]", ""), nullptr},
      {"1", "null"},
      {"{}", "null"},
      {R"({"method":"kkt.echo"})", "null"},
      {R"({"jsonrpc":"2.0","method":""})", "null"},
      {R"("x")", "null"},
      {"[]", "null"},
      {Req("kkt.echo", "{}", "12"), "12"},
  };
  auto reply = [](const std::string& Message, const std::string& Id) {
    return R"({"jsonrpc":"2.0","error":{"code":-32603,"message":")" + Message + R"("},"id":)" + Id +
           "}";
  };
  std::string table;
  for (const TElement& e : elements) {
    SCOPED_TRACE(e.Text);
    // Run alone, the element gets the reply whose id the table names.
    const std::string alone = Call("[" + e.Text + "]");
    if (!e.Id) {
      EXPECT_EQ(alone, "");
    } else {
      const std::string end = std::string(R"(,"id":)") + e.Id + "}]";
      ASSERT_GE(alone.size(), end.size());
      EXPECT_EQ(alone.substr(alone.size() - end.size()), end);
    }
    table += "," + e.Text;
  }

  constexpr std::size_t kBig = 1u << 20;
  Router.RegisterMethod("kkt.big", [this](const TRpcContext&, const TJson&) {
    ++Calls;
    return TJson(std::string(kBig, 'x'));
  });
  const std::size_t bigs = TJsonRpcServer::kMaxBatchReplyBytes / kBig + 3;
  std::string big;
  for (std::size_t i = 0; i < bigs; ++i) big += "," + Req("kkt.big", "{}", std::to_string(i));
  struct TCut {
    const char* Name;
    std::string Body;
    bool Room;  // false: ReplyRoom refuses every ask
    std::string Message;
  } cuts[] = {
      {"by the reply cap", "[" + big.substr(1) + table + "]", true, "Batch reply too large"},
      {"by the in-flight budget", "[" + table.substr(1) + "]", false,
       "Batch reply over the in-flight memory budget"},
  };
  for (const TCut& c : cuts) {
    SCOPED_TRACE(c.Name);
    Calls = 0;
    TRpcRequestBody parsed = ParseRpcRequestBody(c.Body);
    if (!c.Room) parsed.ReplyRoom = [](std::uint64_t) { return false; };
    const std::string text = Server.ProcessParsedRequest(parsed, Context);
    const std::size_t run = static_cast<std::size_t>(Calls.load());
    std::string want;
    if (c.Room) {
      EXPECT_EQ(run, TJsonRpcServer::kMaxBatchReplyBytes / kBig);
      for (std::size_t i = run; i < bigs; ++i) want += "," + reply(c.Message, std::to_string(i));
    } else {
      EXPECT_EQ(run, 0u);
    }
    bool nullGiven = false;
    for (const TElement& e : elements) {
      if (!e.Id) continue;
      const bool hasId = e.Text.find(R"("id":)") != std::string::npos;
      if (!hasId && nullGiven) continue;
      nullGiven = nullGiven || !hasId;
      want += "," + reply(c.Message, e.Id);
    }
    want += "]";
    if (run == 0) {
      EXPECT_EQ(text, "[" + want.substr(1));
      continue;
    }
    ASSERT_GT(text.size(), want.size());
    EXPECT_EQ(text.substr(text.size() - want.size()), want);
    // Before the errors: the replies of the elements run.
    const TJson replies = ParseJson(text.substr(0, text.size() - want.size()) + "]");
    ASSERT_EQ(replies.size(), run);
    for (std::size_t i = 0; i < run; ++i) EXPECT_EQ(replies[i]["id"], i) << i;
  }
}

// A numeric id comes back in the digits it came with, whichever way the
// request ends: the reply is the one an id of 1 gets, with the id's own text.
TEST_F(JsonRpcTest, NumericIdsComeBackAsTheyCame) {
  const std::string ids[] = {
      "1000000000000000000000000000000",
      "-1000000000000000000000000000000",
      "18446744073709551616",
      "1.50",
      "0.1",
      "1e5",
      "1E+05",
      "-2.5e-3",
      "-0.0",
      "-0",
      "123.456e-789",
      "12345678901234567890123456789.0123456789e10",
      // As before: integers within 64 bits and the other kinds.
      "7",
      "0",
      "-9223372036854775808",
      "18446744073709551615",
      R"("1.50")",
      "null",
      R"({"a":[1,"b"]})",
  };
  auto withId = [](std::string Reply, const std::string& Id) {
    const std::string one = R"(,"id":1})";
    EXPECT_EQ(Reply.compare(Reply.size() - one.size(), one.size(), one), 0) << Reply;
    return Reply.replace(Reply.size() - one.size(), one.size(), ",\"id\":" + Id + "}");
  };
  int n = 0;
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    const std::string key = R"({"idempotency_key":"n)" + std::to_string(n++) + "\"}";
    const std::string requests[] = {
        Req("kkt.echo", "{}", "1"),  Req("kkt.fail", "{}", "1"),
        Req("kkt.plain", "{}", "1"), Req("kkt.nope", "{}", "1"),
        Req("kkt.echo", "[1]", "1"), R"({"jsonrpc":"1.0","method":"kkt.echo","id":1})",
    };
    for (const std::string& request : requests) {
      const std::string want = withId(Call(request), id);
      const std::string own = withId(request, id);
      EXPECT_EQ(Call(own), want);
      EXPECT_EQ(Call("[" + own + "," + request + "," + own + "]"),
                "[" + want + "," + Call(request) + "," + want + "]");
    }
    // A stored outcome replayed, and the same outcome run with an id of 1.
    const std::string keyed = Req("kkt.count", key, id);
    const std::string first = Call(keyed);
    EXPECT_EQ(Call(keyed), first);
    EXPECT_EQ(withId(Call(Req("kkt.count", key, "1")), id), first);
  }
}

TEST_F(JsonRpcTest, IdempotencyKeysAreBounded) {
  const std::string atCap(TJsonRpcServer::kMaxIdempotencyKeyChars, 'k');
  const std::string cyrillic = [] {
    std::string t;
    for (std::size_t i = 0; i < TJsonRpcServer::kMaxIdempotencyKeyChars; ++i) t += "\xD0\x96";
    return t;
  }();
  // 256 characters pass (also when they take 512 bytes), and are cached.
  for (const std::string& key : {atCap, cyrillic}) {
    Calls = 0;
    const std::string params = R"({"idempotency_key":")" + key + R"("})";
    Call(Req("kkt.count", params, "1"));
    Call(Req("kkt.count", params, "2"));
    EXPECT_EQ(Calls.load(), 1);
  }
  Calls = 0;
  const std::string tooLong =
      R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Idempotency key is longer than 256 characters"},"id":3})";
  EXPECT_EQ(Call(Req("kkt.count", R"({"idempotency_key":")" + atCap + R"(k"})", "3")), tooLong);
  EXPECT_EQ(Call(Req("kkt.count", R"({"_idempotency_key":"  )" + atCap + R"(k "})", "3")), tooLong);
  const std::string other(TJsonRpcServer::kMaxIdempotencyKeyChars, 'b');
  EXPECT_EQ(Call(Req("kkt.count", R"({"idempotency_key":"  )" + other + R"(  "})", "4")),
            R"({"jsonrpc":"2.0","result":{"n":1,"session":"s1"},"id":4})")
      << "blanks around the key do not count";
  EXPECT_EQ(Calls.load(), 1);
}

TEST_F(JsonRpcTest, SingleRequestAndResponseBuilders) {
  bool hasId = true;
  EXPECT_EQ(DumpJson(*Server.ProcessSingleRequest(nullptr, Context, hasId)),
            R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request"},"id":null})");
  EXPECT_TRUE(hasId);
  TJson note = ParseJson(R"({"jsonrpc":"2.0","method":"kkt.echo","params":{"a":1}})");
  EXPECT_FALSE(Server.ProcessSingleRequest(&note, Context, hasId).has_value());
  EXPECT_FALSE(hasId);
  EXPECT_EQ(DumpJson(note), R"({"jsonrpc":"2.0","method":"kkt.echo","params":{"a":1}})")
      << "the caller's request is not touched";

  TJson id = 5;
  struct Case {
    const char* Name;
    TJson Got;
    const char* Want;
  } cases[] = {
      {"result null kept", BuildResponseFromPayload(ParseJson(R"({"result":null,"error":1})"), &id),
       R"({"jsonrpc":"2.0","result":null,"id":5})"},
      {"error", BuildResponseFromPayload(ParseJson(R"({"error":{"code":1}})"), nullptr),
       R"({"jsonrpc":"2.0","error":{"code":1},"id":null})"},
      {"neither", BuildResponseFromPayload(ParseJson(R"({"x":1})"), &id),
       R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"Invalid cached idempotency payload"},"id":5})"},
      {"error with data", BuildErrorResponse(-1, "m", &id, TJson{{"k", 1}}),
       R"({"jsonrpc":"2.0","error":{"code":-1,"message":"m","data":{"k":1}},"id":5})"},
  };
  for (const auto& c : cases) EXPECT_EQ(DumpJson(c.Got), c.Want) << c.Name;

  EXPECT_EQ(JsonValueToLogText(nullptr), "<nil>");
  TJson text = "a\nb";
  EXPECT_EQ(JsonValueToLogText(&text), R"("a\nb")");
  TJson longText = std::string(3000, 'x');
  EXPECT_EQ(JsonValueToLogText(&longText),
            "\"" + std::string(2047, 'x') + "...<truncated len=3002>");
}

// The served reply text is the dump of the envelope document, for results and
// errors with and without data and for ids of every kind but floating point.
TEST_F(JsonRpcTest, ReplyTextIsTheDumpOfTheEnvelopeDocument) {
  const TJson wide = [] {
    TJson value = TJson::object();
    for (int i = 0; i < 40; ++i) value["m" + std::to_string(i)] = TJson::array({i, "\u00e9\n"});
    return value;
  }();
  for (const char* idText : {"1", "-7", "\"id \\u0001\"", "null", "18446744073709551615"}) {
    const TJson id = ParseJson(idText);
    const TJson* idOrNone = id.is_null() ? nullptr : &id;
    EXPECT_EQ(Call(Req("kkt.echo", DumpJson(wide), idText)),
              DumpJson(ReplyWith("result", wide, idOrNone)))
        << idText;
    EXPECT_EQ(Call(Req("kkt.fail", "{}", idText)),
              DumpJson(BuildErrorResponse(kRpcKktNotFound, "KKT not found", idOrNone,
                                          BuildNotFoundErrorData("id", "k1", ""))))
        << idText;
    EXPECT_EQ(Call(Req("kkt.missing", "{}", idText)),
              DumpJson(BuildErrorResponse(kRpcMethodNotFound, "Method not found: kkt.missing",
                                          idOrNone, std::nullopt)))
        << idText;
  }
}

TEST_F(JsonRpcTest, RouterReplacesHandlersAndPassesContext) {
  Router.RegisterMethod("kkt.echo", [](const TRpcContext& Ctx, const TJson&) {
    return TJson{{"session", Ctx.SessionId}, {"ip", Ctx.ClientIp}};
  });
  EXPECT_EQ(Call(R"({"jsonrpc":"2.0","method":"kkt.echo","id":1})"),
            R"({"jsonrpc":"2.0","result":{"session":"s1","ip":"127.0.0.1"},"id":1})");
  Router.RegisterMethod("", [](const TRpcContext&, const TJson&) { return TJson(1); });
  EXPECT_EQ(Router.Execute("", Context, TJson::object()).DumpText(), "1");
  try {
    Router.Execute("kkt.nope", Context, TJson::object());
    FAIL() << "no exception";
  } catch (const EVessorException& e) {
    EXPECT_EQ(e.Code, kRpcMethodNotFound);
    EXPECT_STREQ(e.what(), "Method not found: kkt.nope");
  }
}

TEST_F(JsonRpcTest, IdempotencyKeyComposition) {
  auto key = [](const std::string& Session, const std::string& Method, const std::string& Params) {
    TRpcContext ctx;
    ctx.SessionId = Session;
    TJson p = ParseJson(Params);
    return TJsonRpcServer::ExtractIdempotencyKey(ctx, Method, &p);
  };
  struct Case {
    const char* Name;
    std::string Got;
    const char* Want;
  } cases[] = {
      {"trimmed", key("s", "m", R"({"idempotency_key":"  k1 \t"})"), "s|m|k1"},
      {"null falls back", key("s", "m", R"({"idempotency_key":null,"_idempotency_key":"k2"})"),
       "s|m|k2"},
      {"fallback alone", key("s", "m", R"({"_idempotency_key":"k2"})"), "s|m|k2"},
      {"first wins", key("s", "m", R"({"_idempotency_key":"k4","idempotency_key":"k3"})"),
       "s|m|k3"},
      {"empty first means none", key("s", "m", R"({"idempotency_key":"","_idempotency_key":"k2"})"),
       ""},
      {"blank means none", key("s", "m", R"({"idempotency_key":"   "})"), ""},
      {"absent", key("s", "m", R"({"a":1})"), ""},
      {"number", key("s", "m", R"({"idempotency_key":42})"), "s|m|42"},
      {"boolean", key("s", "m", R"({"_idempotency_key":true})"), "s|m|true"},
      {"bar in session", key("a|b", "m", R"({"idempotency_key":"c"})"), R"(a\|b|m|c)"},
      {"bar in method", key("a", "b|m", R"({"idempotency_key":"c"})"), R"(a|b\|m|c)"},
      {"backslash", key("a\\", "m", R"({"idempotency_key":"|c"})"), R"(a\\|m|\|c)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.Got, c.Want) << c.Name;
  EXPECT_NE(key("a|b", "m", R"({"idempotency_key":"c"})"),
            key("a", "b|m", R"({"idempotency_key":"c"})"));
  EXPECT_THROW(key("s", "m", R"({"idempotency_key":{"a":1}})"), std::exception);
  EXPECT_EQ(TJsonRpcServer::ExtractIdempotencyKey(Context, "m", nullptr), "");
}

TEST_F(JsonRpcTest, RetriesWithAKeyAreReplayed) {
  // Blanks around the key do not matter; the replay carries the retry's id.
  EXPECT_EQ(Call(Req("kkt.count", R"({"idempotency_key":" k1 "})", "1")),
            R"({"jsonrpc":"2.0","result":{"n":1,"session":"s1"},"id":1})");
  EXPECT_EQ(Call(Req("kkt.count", R"({"idempotency_key":"k1"})", R"("retry")")),
            R"({"jsonrpc":"2.0","result":{"n":1,"session":"s1"},"id":"retry"})");
  // The fallback member and the precedence between the two.
  EXPECT_EQ(Call(Req("kkt.count", R"({"idempotency_key":null,"_idempotency_key":"k1"})", "2")),
            R"({"jsonrpc":"2.0","result":{"n":1,"session":"s1"},"id":2})");
  EXPECT_EQ(Call(Req("kkt.count", R"({"idempotency_key":"","_idempotency_key":"k1"})", "3")),
            R"({"jsonrpc":"2.0","result":{"n":2,"session":"s1"},"id":3})");
  // Another session or another method misses.
  EXPECT_EQ(Call(Req("kkt.count", R"({"idempotency_key":"k1"})", "4"), "s2"),
            R"({"jsonrpc":"2.0","result":{"n":3,"session":"s2"},"id":4})");
  EXPECT_EQ(Call(Req("kkt.echo", R"({"idempotency_key":"k1"})", "5")),
            R"({"jsonrpc":"2.0","result":{"idempotency_key":"k1"},"id":5})");
  EXPECT_EQ(Calls.load(), 4);
  // A "|" in a session id cannot reach another session's entry.
  Call(Req("kkt.count", R"({"idempotency_key":"m|k"})", "6"), "a");
  EXPECT_EQ(Call(Req("kkt.count", R"({"idempotency_key":"k"})", "7"), "a|kkt.count|m"),
            R"({"jsonrpc":"2.0","result":{"n":6,"session":"a|kkt.count|m"},"id":7})");
}

// Replies are written around the result's own text; they must stay the bytes
// of the reply document's dump, and the stored outcome those of {"result": ...}.
TEST_F(JsonRpcTest, RepliesAreTheDumpOfTheReplyDocument) {
  TJson value;
  Router.RegisterMethod("kkt.value", [&value](const TRpcContext&, const TJson&) { return value; });
  Router.RegisterMethod("kkt.valueFails", [&value](const TRpcContext&, const TJson&) -> TJson {
    throw EVessorException(kRpcKktNotFound, "not \x01 found \xC0", value);
  });
  TJson deep = TJson::object({{"error", 1}});
  for (int i = 0; i < kMaxJsonDepth; ++i) deep = TJson::array({deep});
  auto nested = [](int Depth) {
    TJson v = TJson::object({{"k", "v"}});
    for (int i = 1; i < Depth; ++i) v = TJson::array({v});
    return v;
  };
  // The last one must stay the value deeper than the parse caps.
  const std::vector<TJson> values = {
      TJson(nullptr),
      TJson(true),
      TJson(-7),
      TJson(18446744073709551615ull),
      TJson(0.1),
      TJson(1e300),
      TJson(std::nan("")),
      TJson("ctl \x01\x1f \"q\" \\ \xD0\x9A\xD0\x9A\xD0\xA2"),
      TJson("bad \xC0\xFF utf-8"),
      TJson::array(),
      TJson::object(),
      TJson{{"error", "x"}, {"list", {1, "2", {{"a", nullptr}}}}},
      TJson(std::string("esc \b\f\t\n\r \x7f \x00 end", 17)),
      TJson("\xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF \xEF\xBF\xBF \xE0\xA0\x80 "
            "\xED\x9F\xBF \xC2\x80"),
      TJson("overlong \xC0\x80"),
      TJson("overlong \xE0\x80\x80"),
      TJson("overlong \xF0\x80\x80\x80"),
      TJson("surrogate \xED\xA0\x80"),
      TJson("past the last \xF4\x90\x80\x80"),
      TJson("\xF5\x80\x80\x80"),
      TJson("cut \xD0"),
      TJson("cut \xE2\x82"),
      TJson("lone \x80 tail"),
      TJson{{"k\"\x01\xD0\x9A\\",
             {true, false, nullptr, INT64_MIN, INT64_MAX, TJson::object(), TJson::array()}},
            {"", ""}},
      TJson{{"ok", 1}, {"bad key \xFF", 1}},
      TJson::array({1, "a", {{"b", 2.5}}}),
      nested(32),
      nested(33),
      deep};
  // The ids the reply writes itself (integers, printable ASCII strings, the
  // -0 it keeps as sent) and those it leaves to the dump.
  const std::vector<std::string> ids = {"1",
                                        R"("a\u0001b")",
                                        "null",
                                        "2.5",
                                        "-0",
                                        "0",
                                        "-9223372036854775808",
                                        "18446744073709551615",
                                        "true",
                                        R"("")",
                                        R"("plain id ~!")",
                                        R"("q\"uote")",
                                        R"("back\\slash")",
                                        "\"del \x7f\"",
                                        R"("caf\u00e9")",
                                        R"({"a":[1]})"};
  int n = 0;
  for (const TJson& v : values) {
    value = v;
    for (const std::string& id : ids) {
      const TJson idValue = ParseJson(id);
      auto dumpOf = [&](const char* Member, const TJson& Value) {
        TJson reply = TJson::object();
        reply["jsonrpc"] = "2.0";
        reply[Member] = Value;
        reply["id"] = idValue;
        std::string text = DumpJson(reply);
        // A -0 keeps its sign, which the document drops.
        if (id == "-0") text.replace(text.size() - 2, 1, "-0");
        return text;
      };
      const std::string key = "k" + std::to_string(n++);
      TRpcRequestBody body = ParseRpcRequestBody(Req("kkt.value", "{}", id));
      const std::string plain = Server.ProcessParsedRequest(body, Context);
      EXPECT_EQ(plain, dumpOf("result", v)) << plain;
      // The log's outcome of a reply flagged as a result is "ok".
      EXPECT_EQ(body.ReplyIsResult, &v != &values.back()) << plain;
      EXPECT_EQ(DescribeResponseOutcome(plain), body.ReplyIsResult ? "ok" : "error_response");

      EXPECT_EQ(Call(Req("kkt.value", R"({"idempotency_key":")" + key + "\"}", id)), plain);
      std::string stored;
      ASSERT_TRUE(Server.IdempotencyCache().TryGet("s1|kkt.value|" + key, stored));
      EXPECT_EQ(stored, DumpJson(TJson{{"result", v}}));
      // A stored outcome deeper than the parse caps is not replayed (the retry's
      // reading of it fails); all others replay as the same bytes.
      if (&v != &values.back()) {
        EXPECT_EQ(Call(Req("kkt.value", R"({"idempotency_key":")" + key + "\"}", id)), plain);
      }

      TJson error = MakeJsonRpcError(kRpcKktNotFound, "not \x01 found \xC0", v);
      TRpcRequestBody failing =
          ParseRpcRequestBody(Req("kkt.valueFails", R"({"idempotency_key":"e)" + key + "\"}", id));
      EXPECT_EQ(Server.ProcessParsedRequest(failing, Context), dumpOf("error", error));
      EXPECT_FALSE(failing.ReplyIsResult);
      ASSERT_TRUE(Server.IdempotencyCache().TryGet("s1|kkt.valueFails|e" + key, stored));
      EXPECT_EQ(stored, DumpJson(TJson{{"error", error}}));
    }
  }
}

// A result the handler writes as text gives the bytes its document gives, as a
// single request, a batch element, a stored and a replayed outcome, and it is
// judged against the parse caps the same way.
TEST_F(JsonRpcTest, ResultsWrittenAsTextGiveTheRepliesOfTheirDocument) {
  TJson value;
  Router.RegisterMethod("kkt.value", [&](const TRpcContext&, const TJson&) {
    ++Calls;
    return value;
  });
  Router.RegisterMethod("kkt.text", [&](const TRpcContext&, const TJson&) {
    ++Calls;
    const std::string text = DumpJson(value);
    return TRpcResult::FromText(text, ScanJsonTextShape(text));
  });
  auto wideObject = [](std::size_t Members) {
    TJsonObjectBuilder object(Members);
    std::vector<std::string> names;
    for (std::size_t i = 0; i < Members; ++i) names.push_back("m" + std::to_string(i));
    for (const std::string& name : names) object.Add(name.c_str(), 1);
    return object.Take();
  };
  TJson tooDeep = TJson::array();
  for (int i = 0; i < kMaxJsonDepth; ++i) tooDeep = TJson::array({tooDeep});
  const std::vector<TJson> values = {
      TJson(nullptr),
      TJson(false),
      TJson(-7),
      TJson(18446744073709551615ull),
      TJson(std::nan("")),
      TJson(1e300),
      TJson("ctl \x01\x1f \"q\" \\ \xD0\x9A\xD0\x9A\xD0\xA2 bad \xC0\xFF"),
      TJson::array(),
      TJson::object(),
      TJson{{"result", "x"}, {"error", {1, "2", {{"a", nullptr}}}}, {"id", 3}},
      ParseJson(Nest(kMaxJsonDepth - 1, "1")),  // the deepest that fits in a reply
      ParseJson(Nest(kMaxJsonDepth, "1")),
      tooDeep,
      wideObject(kMaxJsonObjectMembers),
      wideObject(kMaxJsonObjectMembers + 1),
      // What a handler writes as text for its own records: a list of them.
      TJson::array({TJson{{"id", "a"}, {"metrics", {{"n", 1}}}}, TJson{{"id", "b"}}}),
  };
  const std::vector<std::string> ids = {"1", R"("a\u0001b")", "null", "-0"};
  int n = 0;
  for (const TJson& v : values) {
    value = v;
    const std::string dump = DumpJson(v);
    SCOPED_TRACE(dump.substr(0, 200));
    for (const std::string& id : ids) {
      SCOPED_TRACE(id);
      TRpcRequestBody byValue = ParseRpcRequestBody(Req("kkt.value", "{}", id));
      TRpcRequestBody byText = ParseRpcRequestBody(Req("kkt.text", "{}", id));
      const std::string plain = Server.ProcessParsedRequest(byValue, Context);
      EXPECT_EQ(Server.ProcessParsedRequest(byText, Context), plain);
      EXPECT_EQ(byText.ReplyIsResult, byValue.ReplyIsResult);

      const std::string key = "k" + std::to_string(n++);
      const std::string params = R"({"idempotency_key":")" + key + "\"}";
      EXPECT_EQ(Call(Req("kkt.text", params, id)), Call(Req("kkt.value", params, id)));
      std::string storedValue, storedText;
      ASSERT_TRUE(Server.IdempotencyCache().TryGet("s1|kkt.value|" + key, storedValue));
      ASSERT_TRUE(Server.IdempotencyCache().TryGet("s1|kkt.text|" + key, storedText));
      EXPECT_EQ(storedText, storedValue);
      // The retry gives what the retry of the document's request gives.
      const int calls = Calls;
      EXPECT_EQ(Call(Req("kkt.text", params, id)), Call(Req("kkt.value", params, id)));
      EXPECT_EQ(Calls, calls);

      EXPECT_EQ(Call("[" + Req("kkt.text", "{}", id) + "," + Req("kkt.value", "{}", "") + "]"),
                Call("[" + Req("kkt.value", "{}", id) + "," + Req("kkt.value", "{}", "") + "]"));
    }
    // The library's own parse of a reply, there, is slow for a wide object.
    if (dump.size() > 10000) continue;
    bool hasId = false;
    const TJson byTextRequest = ParseJson(Req("kkt.text", "{}", "9"));
    const TJson byValueRequest = ParseJson(Req("kkt.value", "{}", "9"));
    const std::optional<TJson> single = Server.ProcessSingleRequest(&byTextRequest, Context, hasId);
    ASSERT_TRUE(single.has_value());
    EXPECT_EQ(DumpJson(*single),
              DumpJson(Server.ProcessSingleRequest(&byValueRequest, Context, hasId).value()));
  }
}

TEST_F(JsonRpcTest, CodedFailuresAreReplayedPlainOnesAreNot) {
  const std::string failed =
      R"({"jsonrpc":"2.0","error":{"code":-32010,"message":"KKT not found","data":{"reason":"id","kkt_id":"k1"}},"id":)";
  EXPECT_EQ(Call(Req("kkt.fail", R"({"idempotency_key":"f"})", "1")), failed + "1}");
  EXPECT_EQ(Call(Req("kkt.fail", R"({"idempotency_key":"f"})", "2")), failed + "2}");
  EXPECT_EQ(Calls.load(), 1);

  const std::string plain =
      R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Bad value"},"id":3})";
  EXPECT_EQ(Call(Req("kkt.plain", R"({"idempotency_key":"p"})", "3")), plain);
  EXPECT_EQ(Call(Req("kkt.plain", R"({"idempotency_key":"p"})", "3")), plain);
  EXPECT_EQ(Calls.load(), 3);

  // "Method not found" is coded and stored; envelope failures never are.
  Call(Req("kkt.nope", R"({"idempotency_key":"n"})", "4"));
  EXPECT_EQ(Server.IdempotencyCache().EntryCount(), 2u);
  Call(R"({"jsonrpc":"2.0","method":"kkt.count","params":{"idempotency_key":{"a":1}},"id":5})");
  EXPECT_EQ(
      Call(R"({"jsonrpc":"2.0","method":"kkt.count","params":{"idempotency_key":[1]},"id":5})"),
      R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"[json.exception.type_error.302] type must be string, but is array"},"id":5})");
  EXPECT_EQ(Server.IdempotencyCache().EntryCount(), 2u);
  EXPECT_EQ(Calls.load(), 3);
}

// A key names one request: params of the same values are a retry however they
// are written (member order, escapes, number spellings of one kind, the key's
// member and blanks), other values under the key are refused without a run,
// alone and in a batch, and the stored outcome stays for the true retry.
TEST_F(JsonRpcTest, AKeyUsedAgainForOtherParamsIsRefused) {
  const std::string first = Call(Req(
      "kkt.count", R"({"idempotency_key":"k","n":[100.0,-0,"\u00e9"],"m":{"a":1,"b":2}})", "1"));
  ASSERT_EQ(first, R"({"jsonrpc":"2.0","result":{"n":1,"session":"s1"},"id":1})");
  const std::string refused =
      R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Idempotency key was used for another request"},"id":)";
  const struct {
    const char* Params;
    bool Replayed;
  } cases[] = {
      {R"({"idempotency_key":"k","n":[100.0,-0,"\u00e9"],"m":{"a":1,"b":2}})", true},
      {R"( { "m" : { "b" : 2 , "a" : 1 } , "n" : [ 1e2 , 0 , "é" ] , "_idempotency_key" : " k " } )",
       true},
      {R"({"n":[1E+2,-0,"\u00E9"],"m":{"b":2,"a":1},"idempotency_key":"\u006b"})", true},
      {R"({"idempotency_key":"k","n":[100,0,"\u00e9"],"m":{"a":1,"b":2}})", false},
      {R"({"idempotency_key":"k","n":[100.0,0,"e"],"m":{"a":1,"b":2}})", false},
      {R"({"idempotency_key":"k","n":[100.0,0],"m":{"a":1,"b":2}})", false},
      {R"({"idempotency_key":"k","n":[0,100.0,"\u00e9"],"m":{"a":1,"b":2}})", false},
      {R"({"idempotency_key":"k","n":[100.0,0,"\u00e9"],"m":{"a":1,"b":2,"c":null}})", false},
      {R"({"idempotency_key":"k","n":[100.0,0,"\u00e9"],"m":{"a":1,"b":2},"c":null})", false},
      {R"({"idempotency_key":"k"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Params);
    const std::string want = c.Replayed ? first.substr(0, first.size() - 2) : refused;
    EXPECT_EQ(Call(Req("kkt.count", c.Params, "2")), want + "2}");
    EXPECT_EQ(Call("[" + Req("kkt.count", c.Params, "3") + "]"), "[" + want + "3}]");
  }
  EXPECT_EQ(Calls.load(), 1);
  // Another method or another session under the same client key is another entry.
  EXPECT_EQ(Call(Req("kkt.echo", R"({"idempotency_key":"k"})", "4")),
            R"({"jsonrpc":"2.0","result":{"idempotency_key":"k"},"id":4})");
  EXPECT_EQ(Call(Req("kkt.count", R"({"idempotency_key":"k"})", "5"), "s2"),
            R"({"jsonrpc":"2.0","result":{"n":3,"session":"s2"},"id":5})");
}

TEST_F(JsonRpcTest, NotificationsAreStoredAndEntriesExpire) {
  EXPECT_EQ(Call(Req("kkt.count", R"({"idempotency_key":"n1"})", "")), "");
  EXPECT_EQ(Call(Req("kkt.count", R"({"idempotency_key":"n1"})", "1")),
            R"({"jsonrpc":"2.0","result":{"n":1,"session":"s1"},"id":1})");
  // Within one batch the second item with the key is a replay.
  EXPECT_EQ(
      Call("[" + Req("kkt.count", R"({"idempotency_key":"b"})", "1") + "," +
           Req("kkt.count", R"({"idempotency_key":"b"})", "2") + "]"),
      R"([{"jsonrpc":"2.0","result":{"n":2,"session":"s1"},"id":1},{"jsonrpc":"2.0","result":{"n":2,"session":"s1"},"id":2}])");
  Clock.Advance(30001);
  EXPECT_EQ(Call(Req("kkt.count", R"({"idempotency_key":"n1"})", "1")),
            R"({"jsonrpc":"2.0","result":{"n":3,"session":"s1"},"id":1})");
}

// Two overlapping requests with one key: the handler runs once, the second
// request gets the first one's outcome with its own id. One with other params
// under the key is refused at once: it neither waits nor runs.
TEST_F(JsonRpcTest, OverlappingRequestsWithOneKeyRunTheHandlerOnce) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> runs{0};
  bool failFirst = false;
  Router.RegisterMethod("kkt.slow", [&](const TRpcContext&, const TJson& Params) {
    int n = ++runs;
    if (n == 1) {
      entered.set_value();
      if (released.wait_for(10s) != std::future_status::ready) throw std::runtime_error("stuck");
      if (failFirst) throw std::runtime_error("first failed");
    }
    return TJson{{"run", n}, {"p", Params.value("p", 0)}};
  });

  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "first fails plainly" : "first succeeds");
    failFirst = fail;
    runs = 0;
    entered = std::promise<void>();
    release = std::promise<void>();
    released = release.get_future().share();
    const std::string key = fail ? "ov2" : "ov1";
    auto first = std::async(std::launch::async, [&] {
      return Call(Req("kkt.slow", R"({"idempotency_key":")" + key + R"(","p":1})", "1"));
    });
    ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
    auto second = std::async(std::launch::async, [&] {
      return Call(Req("kkt.slow", R"({"p":1,"idempotency_key":")" + key + R"("})", "2"));
    });
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (Server.IdempotencyCache().WaitingCount() == 0 &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    ASSERT_EQ(Server.IdempotencyCache().WaitingCount(), 1u);

    auto changed = std::async(std::launch::async, [&] {
      return Call(Req("kkt.slow", R"({"idempotency_key":")" + key + R"(","p":2})", "4"));
    });
    ASSERT_EQ(changed.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(
        changed.get(),
        R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Idempotency key was used for another request"},"id":4})");
    EXPECT_EQ(Server.IdempotencyCache().WaitingCount(), 1u);

    // A request under another key does not wait for the slow one.
    EXPECT_EQ(Call(Req("kkt.echo", R"({"idempotency_key":")" + key + R"("})", "3")),
              R"({"jsonrpc":"2.0","result":{"idempotency_key":")" + key + R"("},"id":3})");

    release.set_value();
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
    if (!fail) {
      EXPECT_EQ(first.get(), R"({"jsonrpc":"2.0","result":{"run":1,"p":1},"id":1})");
      EXPECT_EQ(second.get(), R"({"jsonrpc":"2.0","result":{"run":1,"p":1},"id":2})");
      EXPECT_EQ(runs.load(), 1);
    } else {
      // Nothing was stored, so the waiting request ran the method itself.
      EXPECT_EQ(first.get(),
                R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"first failed"},"id":1})");
      EXPECT_EQ(second.get(), R"({"jsonrpc":"2.0","result":{"run":2,"p":1},"id":2})");
      EXPECT_EQ(runs.load(), 2);
    }
  }
}

// The body is repaired whenever a byte at or above 0x80 or a backslash lies
// anywhere in it (the check reads the text a word at a time), and parsed, or
// refused by its shape with the parse error's text, as it was.
TEST(RpcRequestBodyTest, RepairAndParseOfTheBody) {
  const std::string clean = R"({"method":"m","params":{"t":"abcdefghijklmnopq"},"id":1})";
  const std::size_t t = clean.find("abc");
  for (std::size_t at = 0; at < 17; ++at) {
    for (const std::string mark : {"\xC6", "\\u0416", "\\n", "\xD0\x96"}) {
      std::string text = clean;
      text.insert(t + at, mark);
      const TRpcRequestBody body = ParseRpcRequestBody(text);
      EXPECT_EQ(body.Text, NormalizeJsonText(text)) << text;
      ASSERT_TRUE(body.Parsed && body.HasValue) << text;
      EXPECT_EQ(DumpJson(body.Document), DumpJson(TJson::parse(NormalizeJsonText(text)))) << text;
    }
  }
  const struct {
    std::string Text;
    bool Parsed;
    bool HasValue;
    std::string Error;
  } cases[] = {
      {"", true, false, ""},
      {" \r\n\t", true, false, ""},
      {"1", true, true, ""},
      {Nest(kMaxJsonDepth + 1, "1"), false, false,
       "[json.exception.parse_error.101] parse error: nesting too deep"},
      {"[1 2," + Nest(kMaxJsonDepth + 1, "1") + "]", false, false,
       "[json.exception.parse_error.101] parse error: nesting too deep"},
      {"{", false, false,
       "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while "
       "parsing object key - unexpected end of input; expected string literal"},
  };
  for (const auto& c : cases) {
    const TRpcRequestBody body = ParseRpcRequestBody(c.Text);
    EXPECT_EQ(body.Parsed, c.Parsed) << c.Text.substr(0, 20);
    EXPECT_EQ(body.HasValue, c.HasValue) << c.Text.substr(0, 20);
    EXPECT_EQ(body.ParseError, c.Error) << c.Text.substr(0, 20);
  }
}

TEST_F(JsonRpcTest, VerboseLoggingKeepsReplies) {
  InitLogger("", false, true, 0, 0);  // verbose, but the console stays quiet (log off)
  EXPECT_EQ(Call(Req("kkt.count", R"({"idempotency_key":"v"})", "1")),
            R"({"jsonrpc":"2.0","result":{"n":1,"session":"s1"},"id":1})");
  EXPECT_EQ(Call(Req("kkt.count", R"({"idempotency_key":"v"})", "2")),
            R"({"jsonrpc":"2.0","result":{"n":1,"session":"s1"},"id":2})");
  EXPECT_EQ(
      Call("[]"),
      R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request: empty batch"},"id":null})");
  EXPECT_EQ(
      Call("{"),
      R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: [json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing object key - unexpected end of input; expected string literal"},"id":null})");
  InitLogger("", false, false, 0, 0);
  FinalizeLogger();
}

}  // namespace
}  // namespace vessor
