// The device operations as a client reaches them, each on a registered device
// and on a direct connection to the same emulated device.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "server/foundation/logger.h"
#include "server/testing/files.h"
#include "server/testing/rpc_commands_fixture.h"
#include "server/text/hex.h"

namespace vessor {
namespace {

// Sends JSON-RPC device calls to the server and checks three things: the reply, the frames the
// emulated device saw, and the number of uses still held on the device. The parameterised tests
// run once per value of this enum: SetUp makes the device reachable and leaves its address in
// Target, and With adds the members of the call at hand. The later tests work on the plain
// fixture, because they set up their own devices, often one of each kind side by side. Emulator
// counters grow through a whole test, so a count is taken first and compared afterwards.
enum class EKind { Registered, Bypass };

// One element of a cmd array. The frame travels as Base64 text, so it may hold any byte, 0x00
// included.
TJson Item(const TBytes& Frame) {
  return TJson{{"request", BytesToBase64(Frame)}};
}

// How many frames reached the device (the connection checks of a managed
// device do not count).
std::size_t ExchangeCount(const kktemu::TEmulator& Emulator) {
  std::size_t n = 0;
  for (const std::string& op : Emulator.OperationLog()) n += op == "Exchange" ? 1 : 0;
  return n;
}

// When the property is not text the result is an empty frame, so a comparison with the expected
// bytes fails instead of the conversion throwing.
TBytes LastFrameSent(const kktemu::TEmulator& Emulator) {
  const TJson hex = Emulator.LastProperty("TransferHex");
  return hex.is_string() ? HexTextToBytes(hex.get<std::string>()) : TBytes();
}

// The same test body runs for both kinds of device and branches only where their replies differ.
class RpcDeviceTest : public RpcCommandsFixture, public ::testing::WithParamInterface<EKind> {
 protected:
  // A direct connection has to be opened by an explicit kkt.connect, since kkt.getStatus does not
  // open one. A registered device is connected by its worker, so here SetUp waits instead. Target
  // must be filled before WaitConnected, which polls with it.
  void SetUp() override {
    if (IsBypass()) {
      Target = {{"connection_params", TcpParams(EmulatorA.Port())}};
      Result("kkt.connect", Target);
    } else {
      KktId = Register("A", EmulatorA);
      Target = {{"kkt_id", KktId}};
      WaitConnected();
    }
  }

  bool IsBypass() const { return GetParam() == EKind::Bypass; }

  // Target with the members of Extra added.
  TJson With(const TJson& Extra) const {
    // Works on a copy, so Target stays the bare address for the next call. A member of Extra with
    // a name already in Target replaces it.
    TJson params = Target;
    for (const auto& [key, value] : Extra.items()) params[key] = value;
    return params;
  }

  // The managed device's worker connects it at once; the wait is bounded.
  void WaitConnected() {
    // 400 polls with 25 ms between them give the worker about 10 seconds, plus the time of the
    // calls. A status without the connected member counts as not connected.
    for (int i = 0; i < 400; ++i) {
      if (Result("kkt.getStatus", Target).value("connected", false)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // FAIL returns from this function only, but a fatal failure during SetUp makes googletest skip
    // the test body, so no test runs on an unconnected device.
    FAIL() << "device did not connect";
  }

  // The number of uses held on the device under test, read by parameters or by id as the kind
  // demands. The tests expect 0 once a call has returned, also when it returned an error.
  std::int32_t Uses() {
    return IsBypass() ? BypassUses(TcpParams(EmulatorA.Port())) : RuntimeUses(KktId);
  }

  // The text by which replies name a direct connection. The port comes from the emulator, so the
  // key is built at run time and not written out as a constant.
  std::string ConnectionKey() const {
    return "tcp|pelliton=0|ip=127.0.0.1|port=" + std::to_string(EmulatorA.Port());
  }

  // Set in the registered run only; a test must check IsBypass before it relies on it.
  std::string KktId;
  // The members that address the device: connection_params for a direct connection, kkt_id for a
  // registered one. Calls that need nothing more pass it as it is.
  TJson Target;
};

// The lambda gives each run a readable suffix, Registered or Bypass. Googletest needs these
// suffixes to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, RpcDeviceTest, ::testing::Values(EKind::Registered, EKind::Bypass),
                         [](const auto& Info) {
                           return Info.param == EKind::Bypass ? "Bypass" : "Registered";
                         });

TEST_P(RpcDeviceTest, SendCommandRunsTheBatchInOrder) {
  // The 0x00 and 0xFF inside the answer would expose code that treats the bytes as text or stops
  // at a NUL.
  const TBytes answer = {0x10, 0x00, 0xAA, 0xFF};
  // A scripted answer is chosen by the start of the frame: the three-byte item 0x10 0x01 0x02
  // below gets the answer given for 0x10.
  EmulatorA.AddAnswer({{0x11}, {0x11, 0x07}, 7, "Scripted refusal", 0});
  EmulatorA.AddAnswer({{0x10}, answer, 0, "Done", 0});
  const TJson ok = Item({0x10, 0x01, 0x02});
  const TJson refused = Item({0x11});

  struct TCase {
    const char* What;
    TJson Cmd;
    bool StopOnError;
    // Serves two checks: the values are the expected result codes, and the size is the expected
    // number of frames sent. For {ok, refused, ok} with stop_on_error it is {0, 7}, so the third
    // frame must never leave; without the flag it is {0, 7, 0}, three frames.
    std::vector<std::int32_t> Codes;
  } cases[] = {
      {"empty batch", TJson::array(), false, {}},
      {"all answered", {ok, ok}, false, {0, 0}},
      {"stop_on_error ends after the first refusal", {ok, refused, ok}, true, {0, 7}},
      {"without stop_on_error every item runs", {ok, refused, ok}, false, {0, 7, 0}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    // The emulator's log is shared by all cases, so each case measures only its own growth.
    const std::size_t before = ExchangeCount(EmulatorA);
    const TJson result =
        Result("kkt.sendCommand", With({{"cmd", c.Cmd}, {"stop_on_error", c.StopOnError}}));
    // The reply of a direct connection carries kkt_id as null, since no registered device stands
    // behind it.
    if (IsBypass())
      EXPECT_TRUE(result["kkt_id"].is_null());
    else
      EXPECT_EQ(result["kkt_id"], KktId);
    const TJson& entries = result["command_results"];
    ASSERT_TRUE(entries.is_array());
    // Fatal, because the loop below indexes entries by the length of Codes.
    ASSERT_EQ(entries.size(), c.Codes.size());
    // A refused item counts too: the device saw the frame and answered it with code 7.
    EXPECT_EQ(ExchangeCount(EmulatorA) - before, c.Codes.size());
    for (std::size_t i = 0; i < c.Codes.size(); ++i) {
      EXPECT_EQ(entries[i]["result_code"], c.Codes[i]);
      if (c.Codes[i] == 0) {
        EXPECT_EQ(entries[i]["cmd_response"], BytesToBase64(answer));
        EXPECT_EQ(entries[i]["result_description"], "Done");
      } else {
        // A refusal is still an answer, so its bytes and description are handed to the client just
        // like those of a success.
        EXPECT_EQ(entries[i]["cmd_response"], BytesToBase64(TBytes{0x11, 0x07}));
        EXPECT_EQ(entries[i]["result_description"], "Scripted refusal");
      }
    }
    EXPECT_EQ(Uses(), 0);
  }
  // The request bytes reached the device as sent.
  Result("kkt.sendCommand", With({{"cmd", {Item({0x10, 0xFE, 0x00, 0x7F})}}}));
  // Neither the high byte nor the zero in the middle may be changed or cut off on the way through
  // Base64.
  EXPECT_EQ(LastFrameSent(EmulatorA), (TBytes{0x10, 0xFE, 0x00, 0x7F}));
}

// Code -1 with an empty answer plays a link lost at the second of three items. Unlike the refusal
// with code 7 in the test above, this turns the whole reply into an error, and the third item is
// not tried although stop_on_error is not given.
TEST_P(RpcDeviceTest, SendCommandNoConnectionMidwayCarriesThePartialResults) {
  EmulatorA.AddAnswer({{0x12}, {}, -1, "Link lost", 0});
  const TJson ok = Item({0x10});
  const TJson error = Error("kkt.sendCommand", With({{"cmd", {ok, Item({0x12}), ok}}}));
  EXPECT_EQ(error["code"], -32030);
  EXPECT_EQ(error["message"], "No connection with KKT");
  const TJson& data = error["data"];
  EXPECT_EQ(data["reason"], "send_failed");
  if (IsBypass()) {
    // The error names the device by one member only, the connection key or the id, depending on
    // how it was reached.
    EXPECT_EQ(data["connection_key"], ConnectionKey());
    EXPECT_FALSE(data.contains("kkt_id"));
  } else {
    EXPECT_EQ(data["kkt_id"], KktId);
    EXPECT_FALSE(data.contains("connection_key"));
  }
  EXPECT_EQ(data["operation"], "send_command");
  EXPECT_EQ(data["result_code"], -1);
  EXPECT_EQ(data["result_description"], "Link lost");
  // The index counts from 0, so 1 is the item 0x12.
  EXPECT_EQ(data["failed_command_index"], 1);
  // The failed item has an entry of its own here, because it was attempted: one success plus one
  // failure makes 2.
  ASSERT_EQ(data["partial_results"].size(), 2u);
  EXPECT_EQ(data["partial_results"][0]["result_code"], 0);
  // No answer is scripted for 0x10 in this test; the emulator then replies 0x10 0x00 with code 0.
  EXPECT_EQ(data["partial_results"][0]["cmd_response"], BytesToBase64(TBytes{0x10, 0x00}));
  EXPECT_EQ(
      data["partial_results"][1],
      (TJson{{"cmd_response", ""}, {"result_code", -1}, {"result_description", "Link lost"}}));
  EXPECT_EQ(Uses(), 0);
}

// Shows that the lock is checked again for each item and not just once per batch. The order
// matters: the first frame must already be waiting at the device before session-b takes the lock,
// otherwise the batch would be refused at index 0.
TEST_P(RpcDeviceTest, SendCommandRefusedMidwayKeepsTheResultsAlreadySent) {
  // Another session locks the device while the first item waits for its answer.
  EmulatorA.Hang();
  const TJson ok = Item({0x10});
  // Runs on its own thread because the call cannot return before Release, while this thread still
  // has to poll the status and take the lock.
  auto batch = std::async(std::launch::async, [&] {
    return Call("kkt.sendCommand", With({{"cmd", {ok, ok}}}));
  });
  bool waiting = false;
  // The status has to be readable while a command is in flight; its stage text is the sign that
  // the first frame is out. The wait is bounded at 400 rounds of 25 ms.
  for (int i = 0; i < 400 && !waiting; ++i) {
    waiting = Result("kkt.getStatus", Target)["current_task"].value("stage", "") ==
              "waiting for KKT response";
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // Not fatal on purpose of the flow: a return here would skip Release below and leave the batch
  // hanging at the device.
  EXPECT_TRUE(waiting);
  // The lock is granted although another session's command is still running; it bites at that
  // session's next item.
  Result("kkt.lock", Target, "session-b");
  EmulatorA.Release();
  // The bounded wait comes before get, which would otherwise block for as long as the batch does.
  ASSERT_EQ(batch.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const TJson reply = batch.get();
  ASSERT_TRUE(reply.contains("error")) << DumpJson(reply);
  const TJson& error = reply["error"];
  EXPECT_EQ(error["code"], -32020);
  EXPECT_EQ(error["data"]["locked"], true);
  // Item 1 was refused before it was sent, so it has no entry in partial_results: one result here,
  // against two when the link was lost during the item.
  EXPECT_EQ(error["data"]["failed_command_index"], 1);
  ASSERT_EQ(error["data"]["partial_results"].size(), 1u);
  EXPECT_EQ(error["data"]["partial_results"][0]["cmd_response"], BytesToBase64(TBytes{0x10, 0x00}));
  // The refused client learns that the device is locked, but not the id of the session that holds
  // the lock.
  EXPECT_EQ(DumpJson(error).find("session-b"), std::string::npos);
  EXPECT_EQ(Uses(), 0);
}

// The whole batch is checked before the first frame goes out. The cases with a good item in front
// prove it: with a check per item, that first frame would reach the device and the count would
// grow by one.
TEST_P(RpcDeviceTest, SendCommandRefusesABadBatchBeforeSendingAnything) {
  const TJson ok = Item({0x10});
  struct TCase {
    const char* What;
    TJson Params;
    std::string Message;
  } cases[] = {
      {"no cmd", Target, "cmd array is required"},
      {"cmd not an array", With({{"cmd", ok}}), "cmd array is required"},
      {"item not an object", With({{"cmd", {ok, 5}}}), "cmd item must be object"},
      {"item without request", With({{"cmd", {ok, TJson::object()}}}),
       "Required JSON field \"request\" is missing"},
      {"malformed Base64", With({{"cmd", {ok, {{"request", "AB$="}}}}}), "Invalid Base64"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    // Taken anew for each case; after a refusal it must be unchanged.
    const std::size_t before = ExchangeCount(EmulatorA);
    const TJson error = Error("kkt.sendCommand", c.Params);
    // These are errors in the parameters, so there is no partial result to report and the same
    // code applies to each case.
    EXPECT_EQ(error["code"], -32602);
    EXPECT_EQ(error["message"], c.Message);
    EXPECT_EQ(ExchangeCount(EmulatorA), before);
    EXPECT_EQ(Uses(), 0);
  }
}

// A key names one request: a retry of the same params in another spelling or
// under another id gets the first answer, other params under the key get
// -32602, and in neither case does a frame reach a device; the stored answer
// stays for the true retry.
TEST_P(RpcDeviceTest, AKeyUsedAgainForAnotherRequestIsRefused) {
  // The target's members, without the braces of their object.
  auto members = [](const TJson& Params) {
    // Drops the first and last character of the dump: {"kkt_id":"x"} becomes "kkt_id":"x", which
    // can be pasted into hand-written JSON between other members.
    const std::string text = DumpJson(Params);
    return text.substr(1, text.size() - 2);
  };
  const std::string target = members(Target);
  // A second device of the same kind as the first. Registering it may cause connection checks, but
  // these are not counted as exchanges, so its count can still be expected to be 0.
  const std::string otherDevice =
      members(IsBypass() ? TJson{{"connection_params", TcpParams(EmulatorB.Port())}}
                         : TJson{{"kkt_id", Register("B", EmulatorB)}});
  // The request is put together as text, because building it through TJson would even out the
  // white space and escapes under test. Id is pasted as raw JSON: 1 arrives as a number, "retry"
  // with its quotes as a string.
  auto call = [&](const std::string& Params, const std::string& Id) {
    return ParseJson(
        Server.ProcessRequest(R"({"jsonrpc":"2.0","method":"kkt.sendCommand","params":)" + Params +
                                  R"(,"id":)" + Id + "}",
                              Context));
  };
  // The frame 0x45 in Base64: "RQ==" (0x46 "Rg==", 0x47 "Rw==").
  const std::string first =
      "{" + target + R"(,"cmd":[{"request":"RQ=="}],"stop_on_error":false,"idempotency_key":"K"})";
  // The base for the whole test: one frame for the first request, then no more, whatever the cases
  // below send.
  const std::size_t before = ExchangeCount(EmulatorA);
  // The only request that is really carried out. Its result is what each replay must return.
  const TJson answer = call(first, "1");
  ASSERT_TRUE(answer.contains("result")) << DumpJson(answer);
  ASSERT_EQ(answer["result"]["command_results"].size(), 1u);
  ASSERT_EQ(ExchangeCount(EmulatorA), before + 1);
  EXPECT_EQ(LastFrameSent(EmulatorA), TBytes{0x45});

  const struct {
    const char* What;
    std::string Params;
    const char* Id;
    // False means that the params differ in content, even by a member x that nothing else uses.
    // The last case repeats the first request after all the refusals, to show that these did not
    // overwrite or drop the stored answer.
    bool Replayed;
  } cases[] = {
      {"the same text", first, "1", true},
      {"another id", first, R"("retry")", true},
      {"white space",
       " {\n  " + target +
           R"( ,  "cmd" : [ { "request" : "RQ==" } ] ,"stop_on_error":false ,"idempotency_key" : "K"}  )",
       "2", true},
      {"member order",
       R"({"idempotency_key":"K","stop_on_error":false,"cmd":[{"request":"RQ=="}],)" + target + "}",
       "3", true},
      {"escapes",
       "{" + target +
           R"(,"cmd":[{"\u0072equest":"\u0052Q\u003d="}],"stop_on_error":false,"idempotency\u005fkey":"\u004B"})",
       "4", true},
      {"the other key member",
       "{" + target +
           R"(,"cmd":[{"request":"RQ=="}],"stop_on_error":false,"_idempotency_key":" K "})",
       "5", true},
      {"other frames",
       "{" + target +
           R"(,"cmd":[{"request":"Rg=="},{"request":"Rw=="}],"stop_on_error":false,"idempotency_key":"K"})",
       "6", false},
      {"one frame more",
       "{" + target +
           R"(,"cmd":[{"request":"RQ=="},{"request":"RQ=="}],"stop_on_error":false,"idempotency_key":"K"})",
       "7", false},
      {"an extra member",
       "{" + target +
           R"(,"cmd":[{"request":"RQ=="}],"stop_on_error":false,"idempotency_key":"K","x":1})",
       "8", false},
      {"an extra member of an item",
       "{" + target +
           R"(,"cmd":[{"request":"RQ==","x":1}],"stop_on_error":false,"idempotency_key":"K"})",
       "9", false},
      {"another device",
       "{" + otherDevice +
           R"(,"cmd":[{"request":"RQ=="}],"stop_on_error":false,"idempotency_key":"K"})",
       "10", false},
      {"stop_on_error changed",
       "{" + target + R"(,"cmd":[{"request":"RQ=="}],"stop_on_error":true,"idempotency_key":"K"})",
       "11", false},
      {"the stored answer stays", first, "12", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    const TJson reply = call(c.Params, c.Id);
    // Only the result is replayed; the id is that of the request just sent.
    EXPECT_EQ(reply["id"], ParseJson(c.Id));
    if (c.Replayed) {
      // A reply without a result yields null here, so the case fails with the whole reply printed
      // instead of an exception.
      EXPECT_EQ(reply.value("result", TJson()), answer["result"]) << DumpJson(reply);
    } else {
      // Compared as complete text, so an additional data member in the error would fail the case
      // too.
      EXPECT_EQ(DumpJson(reply.value("error", TJson())),
                R"({"code":-32602,"message":"Idempotency key was used for another request"})");
    }
    // Stays at one above the base for replayed and refused cases alike, which proves that no case
    // sent a frame.
    EXPECT_EQ(ExchangeCount(EmulatorA), before + 1);
    EXPECT_EQ(ExchangeCount(EmulatorB), 0u);
    EXPECT_EQ(Uses(), 0);
  }
}

TEST_P(RpcDeviceTest, LockTimeoutIsReadFromNumbersOnly) {
  // Numeric text is not converted. The call still succeeds, as if the timeout had not been given.
  const TJson locked = Result("kkt.lock", With({{"lock_timeout_ms", "5000"}}));
  const TJson& lock = locked["lock_status"];
  EXPECT_EQ(lock["locked"], true);
  // Neither locked_by nor message was sent, so these are the defaults.
  EXPECT_EQ(lock["locked_by"], "client");
  EXPECT_EQ(lock["message"], "Locked by client");
  if (IsBypass()) {
    // A direct connection's lock has no expiry.
    EXPECT_EQ(lock["expires_at"], "");
    EXPECT_EQ(lock["remaining_ms"], 0);
  } else {
    // The text "5000" is not a number: the default 30000 applies.
    EXPECT_GT(lock["remaining_ms"].get<std::int64_t>(), 5000);
    // A range, since time passes between locking and reading. More than 5000 rules out that the
    // text was used; at most 30000 fits the default.
    EXPECT_LE(lock["remaining_ms"].get<std::int64_t>(), 30000);
  }

  // A number that is not positive is refused outright, unlike the text above, which is passed
  // over. Both kinds of device check this, even though a direct lock does not expire.
  for (const TJson& timeout : {TJson(0), TJson(-5)}) {
    SCOPED_TRACE(DumpJson(timeout));
    const TJson error = Error("kkt.lock", With({{"lock_timeout_ms", timeout}}));
    EXPECT_EQ(error["code"], -32602);
    EXPECT_EQ(error["message"], "lock_timeout_ms must be greater than 0");
    EXPECT_EQ(Uses(), 0);
  }

  // The same session may lock again while it holds the lock, and the new values replace the old.
  // Blanks around locked_by are trimmed, and a message that is not text gives way to the default.
  const TJson relocked = Result(
      "kkt.lock", With({{"lock_timeout_ms", 60000}, {"locked_by", "  ops  "}, {"message", 7}}));
  EXPECT_EQ(relocked["lock_status"]["locked_by"], "ops");
  EXPECT_EQ(relocked["lock_status"]["message"], "Locked by client");
  if (!IsBypass()) {
    // More than 30000 can only come from the new 60000, not from what was left of the first lock.
    EXPECT_GT(relocked["lock_status"]["remaining_ms"].get<std::int64_t>(), 30000);
  }

  EXPECT_EQ(Result("kkt.unlock", Target)["lock_status"]["locked"], false);
  EXPECT_EQ(Uses(), 0);
}

// The default session takes the lock, session-b is refused in each of the three methods, and the
// lock then changes nothing for its owner.
TEST_P(RpcDeviceTest, LockKeepsOtherSessionsOut) {
  const std::string other = "session-b";
  Result("kkt.lock", Target);
  const std::size_t before = ExchangeCount(EmulatorA);
  // The two kinds of device word the refusal differently; the code -32020 is the same.
  const std::string lockedMessage =
      IsBypass() ? "KKT is locked by another session" : "KKT is locked";
  // One params object serves all three methods; cmd matters only to kkt.sendCommand.
  for (const char* method : {"kkt.sendCommand", "kkt.lock", "kkt.unlock"}) {
    SCOPED_TRACE(method);
    const TJson error = Error(method, With({{"cmd", {Item({0x10})}}}), other);
    EXPECT_EQ(error["code"], -32020);
    if (std::string(method) != "kkt.unlock") {
      EXPECT_EQ(error["message"], lockedMessage);
    }
    EXPECT_EQ(error["data"]["locked"], true);
    // The owner's session id is its lock credential.
    EXPECT_EQ(DumpJson(error).find(Context.SessionId), std::string::npos);
    EXPECT_EQ(Uses(), 0);
  }
  // The refused sendCommand was stopped before the device, so the count has not moved.
  EXPECT_EQ(ExchangeCount(EmulatorA), before);

  // The owner goes on working; after the owner unlocks, the other session may.
  Result("kkt.sendCommand", With({{"cmd", {Item({0x10})}}}));
  Result("kkt.unlock", Target);
  Result("kkt.sendCommand", With({{"cmd", {Item({0x10})}}}), other);
  // One frame from the owner under its lock and one from the other session after the unlock.
  EXPECT_EQ(ExchangeCount(EmulatorA), before + 2);
  EXPECT_EQ(Uses(), 0);
}

// Covers calls that fail on their parameters as well as calls that succeed. A use kept by an error
// path would show up as a count above 0.
TEST_P(RpcDeviceTest, UsesAreGivenBackAndUnregisterDoesNotWait) {
  Error("kkt.lock", With({{"lock_timeout_ms", 0}}));
  Error("kkt.sendCommand", With({{"cmd", {5}}}));
  Result("kkt.getStatus", Target);
  Result("kkt.adminUnlock", Target);
  EXPECT_EQ(Uses(), 0);
  // The rest needs a registration, which a direct connection does not have.
  if (IsBypass()) return;
  // On a thread of its own, so that the wait below can set a limit of 30 seconds and report a
  // failure when it is exceeded.
  auto unregistered = std::async(std::launch::async, [&] {
    return Call("kkt.unregister", {{"kkt_id", KktId}});
  });
  ASSERT_EQ(unregistered.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(unregistered.get().contains("result"));
}

// ---- Connect, disconnect, status --------------------------------------------------------------

using RpcDeviceOpsTest = RpcCommandsFixture;

TEST_F(RpcDeviceOpsTest, GetStatusNeverOpensAConnectionButConnectDoes) {
  const TJson params = {{"connection_params", TcpParams(EmulatorB.Port())}};
  const TJson error = Error("kkt.getStatus", params);
  EXPECT_EQ(error["code"], -32010);
  EXPECT_EQ(error["message"], "KKT not found by connection parameters");
  EXPECT_EQ(error["data"], (TJson{{"reason", "connection_params"},
                                  {"connection_key", "tcp|pelliton=0|ip=127.0.0.1|port=" +
                                                         std::to_string(EmulatorB.Port())}}));
  // Checked on both sides: the server holds no direct connection, and the emulator was never
  // contacted.
  EXPECT_EQ(Bypass->ConnectionCount(), 0u);
  EXPECT_EQ(EmulatorB.ConnectionCount(), 0u);

  const TJson connected = Result("kkt.connect", params);
  EXPECT_EQ(connected["connected"], true);
  EXPECT_EQ(connected["connection_scope"], "bypass");
  EXPECT_EQ(Bypass->ConnectionCount(), 1u);
  const TJson status = Result("kkt.getStatus", params);
  EXPECT_EQ(status["connection_scope"], "bypass");
  EXPECT_EQ(status["name"], "Bypass KKT");
  EXPECT_EQ(BypassUses(TcpParams(EmulatorB.Port())), 0);

  // Parameters of a registered device read that device, never a direct connection.
  const std::string id = Register("A", EmulatorA);
  // A kkt_id of blanks counts as not given, so the lookup goes on to connection_params and finds
  // the registered device by them.
  const TJson registered = Result(
      "kkt.getStatus", {{"kkt_id", " "}, {"connection_params", TcpParams(EmulatorA.Port())}});
  EXPECT_EQ(registered["id"], id);
  EXPECT_EQ(registered["connection_scope"], "registered");
  // Still the one connection to EmulatorB; reading the registered device has not added a direct
  // one.
  EXPECT_EQ(Bypass->ConnectionCount(), 1u);

  struct TCase {
    const char* What;
    // The id with a NUL is built with an explicit length of 2, as a plain literal would end at the
    // NUL. In the message that byte appears as the four characters \x00. In the last case the id
    // is valid, yet connection_params of the wrong type is refused all the same.
    TJson Params;
    std::int32_t Code;
    std::string Message;
  } cases[] = {
      {"neither", TJson::object(), -32602, "Either kkt_id or connection_params must be specified"},
      {"unknown id", {{"kkt_id", "nope"}}, -32010, "KKT not found: nope"},
      // The message names the id sent, not the registered one before its NUL.
      {"an id with a NUL",
       {{"kkt_id", id + std::string("\0x", 2)}},
       -32010,
       "KKT not found: " + id + "\\x00x"},
      {"parameters not an object",
       {{"kkt_id", id}, {"connection_params", 1}},
       -32602,
       "connection_params must be object"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    const TJson e = Error("kkt.getStatus", c.Params);
    EXPECT_EQ(e["code"], c.Code);
    EXPECT_EQ(e["message"], c.Message);
  }
  EXPECT_EQ(RuntimeUses(id), 0);
}

TEST_F(RpcDeviceOpsTest, ConnectToADeviceThatDoesNotAnswer) {
  // Set before the registration, so that the device's worker cannot connect first.
  EmulatorB.Refuse(true);
  // A registered device answers with its status.
  const std::string id = Register("B", EmulatorB);
  // The call succeeds although the device does not; the failure is told by connected and
  // last_result_code.
  const TJson status = Result("kkt.connect", {{"kkt_id", id}});
  EXPECT_EQ(status["connected"], false);
  EXPECT_NE(status["last_result_code"], 0);
  EXPECT_EQ(RuntimeUses(id), 0);
  // Needed before the next part: while the device is registered, its parameters would lead to it
  // and not to a direct connection.
  Result("kkt.unregister", {{"kkt_id", id}});

  // A direct connection reports the lost link as an error.
  const TJson params = TcpParams(EmulatorB.Port());
  const TJson error = Error("kkt.connect", {{"connection_params", params}});
  EXPECT_EQ(error["code"], -32030);
  EXPECT_EQ(error["message"], "No connection with KKT");
  EXPECT_EQ(error["data"]["reason"], "connect_failed");
  EXPECT_EQ(error["data"]["operation"], "connect");
  // A failed connect must give its use back as well.
  EXPECT_EQ(BypassUses(params), 0);
}

TEST_F(RpcDeviceOpsTest, DisconnectReleasesADirectConnectionAfterItsLastSession) {
  const TJson params = {{"connection_params", TcpParams(EmulatorA.Port())}};
  Result("kkt.connect", params);
  // The second session joins the existing connection, so the count below stays at 1.
  Result("kkt.connect", params, "session-b");
  EXPECT_EQ(Bypass->ConnectionCount(), 1u);

  // The first session only detaches.
  const TJson first = Result("kkt.disconnect", params);
  // Still connected, because session-b remains attached.
  EXPECT_EQ(first["connected"], true);
  EXPECT_EQ(Bypass->ConnectionCount(), 1u);

  const TJson last = Result("kkt.disconnect", params, "session-b");
  // The connection is gone when this reply is made, yet it has the shape of a status, with
  // connected false and a description of what happened.
  EXPECT_EQ(last["name"], "Bypass KKT");
  EXPECT_EQ(last["connected"], false);
  EXPECT_EQ(last["connection_scope"], "bypass");
  EXPECT_EQ(last["runtime_mode"], "bypass_shared");
  // The reply lists the parameters as the server writes them after parsing, so the expected value
  // takes the same round trip.
  EXPECT_EQ(last["connection_params"],
            ConnectionParamsToJson(ConnectionParamsFromJson(&params["connection_params"])));
  EXPECT_EQ(last["last_result_code"], 0);
  EXPECT_EQ(last["last_result_description"], "Bypass KKT detached and released");
  EXPECT_EQ(Bypass->ConnectionCount(), 0u);

  // A registered device in manual mode lets go of its connection.
  const std::string id = Register("A", EmulatorA);
  // Manual mode comes first, because the worker of a managed device connects it by itself. Here
  // the connection is made and released by the explicit calls alone.
  Result("kkt.setManagedMode", {{"kkt_id", id}, {"managed", false}});
  EXPECT_EQ(Result("kkt.connect", {{"kkt_id", id}})["connected"], true);
  const TJson released = Result("kkt.disconnect", {{"kkt_id", id}});
  EXPECT_EQ(released["connected"], false);
  EXPECT_EQ(released["runtime_mode"], "manual");
  EXPECT_EQ(RuntimeUses(id), 0);
}

TEST_F(RpcDeviceOpsTest, SetManagedModeWorksOnRegisteredDevicesOnly) {
  const std::string id = Register("A", EmulatorA);
  const TJson byParams = {{"connection_params", TcpParams(EmulatorA.Port())}};

  // The text "false" is accepted as a boolean, while a missing or null member is refused in the
  // cases below.
  EXPECT_EQ(Result("kkt.setManagedMode", {{"kkt_id", id}, {"managed", "false"}})["runtime_mode"],
            "manual");
  // Reads the record from disk through a storage object of its own, which shows that the mode was
  // saved and not just changed in memory.
  TRegistryStorage storage(Dir.Utf8());
  TStoredKktRecord stored;
  ASSERT_TRUE(storage.ParseRecord(storage.GetFilePath(id), stored));
  EXPECT_FALSE(stored.Managed);
  TJson managed = byParams;
  managed["managed"] = true;
  // Connection parameters are accepted as long as they belong to a registered device; the
  // unregistered ones below are answered with not found.
  EXPECT_EQ(Result("kkt.setManagedMode", managed)["runtime_mode"], "managed");

  struct TCase {
    const char* What;
    TJson Params;
    std::int32_t Code;
    std::string Message;
  } cases[] = {
      {"managed missing", {{"kkt_id", id}}, -32602, "managed boolean is required"},
      {"managed null",
       {{"kkt_id", id}, {"managed", nullptr}},
       -32602,
       "managed boolean is required"},
      {"neither",
       {{"managed", true}},
       -32602,
       "Either kkt_id or connection_params must be specified"},
      {"unregistered parameters",
       {{"connection_params", TcpParams(EmulatorB.Port())}, {"managed", true}},
       -32010,
       "KKT not found by connection parameters"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    const TJson e = Error("kkt.setManagedMode", c.Params);
    EXPECT_EQ(e["code"], c.Code);
    EXPECT_EQ(e["message"], c.Message);
  }
  // Neither the successful call by parameters nor the failed one opened a direct connection.
  EXPECT_EQ(Bypass->ConnectionCount(), 0u);
  EXPECT_EQ(RuntimeUses(id), 0);
}

// ---- Admin unlock ---------------------------------------------------------------------------

TEST_F(RpcDeviceOpsTest, AdminUnlockReportsWhatItRemoved) {
  const std::string id = Register("A", EmulatorA);
  const TJson paramsA = TcpParams(EmulatorA.Port());
  const TJson paramsB = TcpParams(EmulatorB.Port());
  const std::string keyB = "tcp|pelliton=0|ip=127.0.0.1|port=" + std::to_string(EmulatorB.Port());
  const std::string owner = "session-b";
  // Lists the member names in the order of the reply, so the comparisons below check the order and
  // the exact set of members together.
  auto keys = [](const TJson& Object) {
    std::vector<std::string> names;
    for (const auto& [key, value] : Object.items()) names.push_back(key);
    return names;
  };

  struct TCase {
    const char* What;
    // Five ways to address the same device. A kkt_id that is not blank decides, then id, then the
    // connection parameters; a wrong id next to a good kkt_id does no harm.
    TJson Params;
  } registered[] = {
      {"by kkt_id", {{"kkt_id", id}, {"reason", "  maintenance "}}},
      {"by id", {{"id", id}, {"reason", "  maintenance "}}},
      {"blank kkt_id falls back to id", {{"kkt_id", " "}, {"id", id}, {"reason", "maintenance"}}},
      {"kkt_id wins over id", {{"kkt_id", id}, {"id", "nope"}, {"reason", "maintenance"}}},
      {"by registered parameters", {{"connection_params", paramsA}, {"reason", "maintenance"}}},
  };
  for (const TCase& c : registered) {
    SCOPED_TRACE(c.What);
    // Locked anew in each round, since the unlock of the round before removed the lock.
    Result("kkt.lock", {{"kkt_id", id}}, owner);
    const TJson r = Result("kkt.adminUnlock", c.Params);
    EXPECT_EQ(keys(r),
              (std::vector<std::string>{"unlocked", "was_locked", "bypass", "kkt_id",
                                        "previous_lock", "admin_session_id", "reason", "status"}));
    EXPECT_EQ(r["unlocked"], true);
    EXPECT_EQ(r["was_locked"], true);
    EXPECT_EQ(r["bypass"], false);
    EXPECT_EQ(r["kkt_id"], id);
    EXPECT_EQ(r["previous_lock"]["locked"], true);
    // The session that called, which is not the one that held the lock.
    EXPECT_EQ(r["admin_session_id"], Context.SessionId);
    EXPECT_EQ(r["reason"], "maintenance");
    EXPECT_EQ(r["status"]["lock_status"]["locked"], false);
    EXPECT_EQ(RuntimeUses(id), 0);
  }

  // A direct connection locked by another session.
  Result("kkt.lock", {{"connection_params", paramsB}}, owner);
  // No kkt.connect came before: kkt.lock opened the direct connection, and the unlock finds it by
  // its parameters.
  const TJson bypass = Result("kkt.adminUnlock", {{"connection_params", paramsB}});
  EXPECT_EQ(keys(bypass),
            (std::vector<std::string>{"unlocked", "was_locked", "bypass", "connection_key",
                                      "previous_lock", "admin_session_id", "reason", "status"}));
  EXPECT_EQ(bypass["unlocked"], true);
  EXPECT_EQ(bypass["bypass"], true);
  EXPECT_EQ(bypass["connection_key"], keyB);
  EXPECT_EQ(bypass["previous_lock"]["locked"], true);
  // No reason was sent; the member is still there, as empty text.
  EXPECT_EQ(bypass["reason"], "");
  EXPECT_EQ(bypass["status"]["connection_scope"], "bypass");
  EXPECT_EQ(bypass["status"]["lock_status"]["locked"], false);
  EXPECT_EQ(BypassUses(paramsB), 0);

  // Nothing at these parameters: an answer, and no connection is opened.
  const TJson nowhere = TcpParams(1);
  const std::size_t connections = Bypass->ConnectionCount();
  // Compared as a whole object. Without a connection there is no status to show, so message takes
  // its place and previous_lock is null.
  const TJson expected = {{"unlocked", false},
                          {"was_locked", false},
                          {"bypass", true},
                          {"connection_key", "tcp|pelliton=0|ip=127.0.0.1|port=1"},
                          {"previous_lock", nullptr},
                          {"admin_session_id", Context.SessionId},
                          {"reason", "r"},
                          {"message", "Bypass runtime not found"}};
  EXPECT_EQ(Result("kkt.adminUnlock", {{"connection_params", nowhere}, {"reason", "r"}}), expected);
  EXPECT_EQ(Bypass->ConnectionCount(), connections);
  // Without the part that holds direct connections the answer is the same, except that the
  // connection key is empty. The error cases below also run in this state.
  Context.Bypass = nullptr;
  TJson withoutBypass = expected;
  withoutBypass["connection_key"] = "";
  EXPECT_EQ(Result("kkt.adminUnlock", {{"connection_params", nowhere}, {"reason", "r"}}),
            withoutBypass);

  struct TErrorCase {
    const char* What;
    // A connection_params that is present but null is refused even beside a valid kkt_id; it is
    // not treated as left out.
    TJson Params;
    std::int32_t Code;
    std::string Message;
  } errors[] = {
      {"neither",
       {{"kkt_id", " "}, {"id", ""}},
       -32602,
       "Either kkt_id/id or connection_params must be specified"},
      {"unknown id", {{"id", "nope"}}, -32010, "KKT not found: nope"},
      {"parameters not an object",
       {{"kkt_id", id}, {"connection_params", nullptr}},
       -32602,
       "connection_params must be object"},
  };
  for (const TErrorCase& c : errors) {
    SCOPED_TRACE(c.What);
    const TJson e = Error("kkt.adminUnlock", c.Params);
    EXPECT_EQ(e["code"], c.Code);
    EXPECT_EQ(e["message"], c.Message);
  }
  EXPECT_EQ(RuntimeUses(id), 0);
}

// The device operations, kkt.getStatus and kkt.adminUnlock find a device the
// same way, and each names in its own log lines how it found it.
TEST_F(RpcDeviceOpsTest, EachLookupWritesItsOwnLines) {
  const std::string id = Register("A", EmulatorA);
  const TJson paramsA = TcpParams(EmulatorA.Port());
  const TJson paramsB = TcpParams(EmulatorB.Port());
  // Connected before logging starts, so that its own lines do not enter the counts.
  Result("kkt.connect", {{"connection_params", paramsB}});
  InitLogger(Dir.Utf8() + "/logs", true, true, 0, 0);
  const std::string logPath = ServerLogPath();
  Result("kkt.getStatus", {{"connection_params", paramsA}});
  Result("kkt.getStatus", {{"connection_params", paramsB}});
  Result("kkt.adminUnlock", {{"kkt_id", id}});
  Result("kkt.adminUnlock", {{"connection_params", paramsA}});
  Result("kkt.adminUnlock", {{"connection_params", paramsB}});
  // The one call in the log that goes through the shared lookup of the device operations; it
  // accounts for the rpc.resolve lines expected below.
  Result("kkt.connect", {{"connection_params", paramsA}});
  InitLogger("", false, false, 0, 0);
  ::testing::internal::CaptureStdout();
  // The log file is read only after this call, and what is printed meanwhile is captured and
  // dropped.
  FinalizeLogger();
  ::testing::internal::GetCapturedStdout();

  const std::vector<std::string> lines = ReadCrLfLines(logPath);
  // Lines holding both parts (the session between them is masked in the log).
  auto count = [&lines](const std::string& Event, const std::string& Detail) {
    // An empty Detail is found in any line, so for the adminUnlock entries the event text alone
    // decides.
    int n = 0;
    for (const std::string& line : lines)
      n += line.find(Event) != std::string::npos && line.find(Detail) != std::string::npos;
    return n;
  };
  const std::string keyB = "tcp|pelliton=0|ip=127.0.0.1|port=" + std::to_string(EmulatorB.Port());
  const struct {
    std::string Event, Detail;
    // Exact, not a minimum. The two status calls and three admin unlocks also look up a device, so
    // rpc.resolve would be counted more than once if they wrote that line too.
    int Times;
  } expected[] = {
      // Only the device operation resolves with these events.
      {"rpc.resolve: ", ", by=connection_params", 1},
      {"rpc.resolve.result: ", ", scope=registered, kkt_id=" + id, 1},
      {"rpc.kkt.getStatus.result: ", ", scope=registered, kkt_id=" + id, 1},
      {"rpc.kkt.getStatus.result: ", ", scope=bypass, connection_key=" + keyB, 1},
      {"rpc.kkt.adminUnlock: registered kkt_id=" + id + ",", "", 1},
      {"rpc.kkt.adminUnlock: registered-by-connection kkt_id=" + id + ",", "", 1},
      {"rpc.kkt.adminUnlock: bypass connection_key=" + keyB + ",", "", 1},
  };
  for (const auto& e : expected)
    EXPECT_EQ(count(e.Event, e.Detail), e.Times) << e.Event << e.Detail;
  EXPECT_EQ(RuntimeUses(id), 0);
  EXPECT_EQ(BypassUses(paramsB), 0);
}

}  // namespace
}  // namespace vessor
