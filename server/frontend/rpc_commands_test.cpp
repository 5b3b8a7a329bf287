#include "server/frontend/rpc_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server/foundation/logger.h"
#include "server/foundation/storage.h"
#include "server/runtime/kkt_runtime.h"
#include "server/testing/files.h"
#include "server/testing/rpc_commands_fixture.h"

namespace vessor {
namespace {

using RpcResolveTest = RpcCommandsFixture;

TEST_F(RpcResolveTest, NamesTheDeviceByIdByRegisteredTargetOrAsDirectConnection) {
  // Registration is built later; the registry is filled directly.
  TKKTRegister reg;
  reg.Name = "A";
  TJson paramsA = TcpParams(EmulatorA.Port());
  reg.ConnectionParams = ConnectionParamsFromJson(&paramsA);
  const std::string id = Registry->RegisterKkt(reg).Id;
  TJson paramsB = TcpParams(EmulatorB.Port());

  struct TCase {
    const char* What;
    TJson Params;
    std::uint8_t Kind;
  } cases[] = {
      {"id wins over other parameters",
       {{"kkt_id", id}, {"connection_params", paramsB}},
       TKktResolution::KindRegistered},
      {"blank id, registered target",
       {{"kkt_id", "  "}, {"connection_params", paramsA}},
       TKktResolution::KindRegistered},
      {"unregistered target", {{"connection_params", paramsB}}, TKktResolution::KindBypass},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    TKktResolution r = ResolveKkt(Context, c.Params);
    EXPECT_EQ(r.Kind, c.Kind);
    if (c.Kind == TKktResolution::KindRegistered) {
      ASSERT_TRUE(r.Runtime);
      EXPECT_EQ(r.Runtime->GetKktId(), id);
      EXPECT_FALSE(r.Bypass);
    } else {
      ASSERT_TRUE(r.Bypass);
      EXPECT_FALSE(r.Runtime);
    }
    r.ReleaseKktResolution();
    r.ReleaseKktResolution();  // the second release does nothing
    EXPECT_FALSE(r.Runtime || r.Bypass);
  }
}

TEST_F(RpcResolveTest, RefusesWhatNamesNoDevice) {
  struct TCase {
    const char* What;
    TJson Params;
    std::int32_t Code;
    std::string Message;
  } cases[] = {
      {"not an object", TJson::array(), -32602, "params object expected"},
      {"neither", TJson::object(), -32602, "Either kkt_id or connection_params must be specified"},
      {"blank id alone",
       {{"kkt_id", " "}},
       -32602,
       "Either kkt_id or connection_params must be specified"},
      {"parameters not an object",
       {{"kkt_id", "x"}, {"connection_params", nullptr}},
       -32602,
       "connection_params must be object"},
      {"unknown id", {{"kkt_id", "no-such"}}, -32010, "KKT not found: no-such"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    try {
      ResolveKkt(Context, c.Params);
      ADD_FAILURE() << "resolved";
    } catch (const EVessorException& e) {
      EXPECT_EQ(e.Code, c.Code);
      EXPECT_EQ(std::string(e.what()), c.Message);
    }
  }

  // Invalid parameters fail even when an id is given.
  TJson bad = {{"kkt_id", "x"}, {"connection_params", {{"connection_type", "tcp"}}}};
  EXPECT_ANY_THROW(ResolveKkt(Context, bad));

  // Without a bypass manager an unregistered target is not found, with its key.
  TRpcContext noBypass = Context;
  noBypass.Bypass = nullptr;
  try {
    ResolveKkt(noBypass, {{"connection_params", TcpParams(EmulatorB.Port())}});
    ADD_FAILURE() << "resolved";
  } catch (const EVessorException& e) {
    EXPECT_EQ(e.Code, -32010);
    EXPECT_STREQ(e.what(), "KKT not found by connection parameters and bypass mode is unavailable");
    ASSERT_TRUE(e.Data.has_value());
    EXPECT_EQ(*e.Data, (TJson{{"reason", "bypass_unavailable"},
                              {"connection_key", "tcp|pelliton=0|ip=127.0.0.1|port=" +
                                                     std::to_string(EmulatorB.Port())}}));
  }
  EXPECT_EQ(Bypass->ConnectionCount(), 0u);
}

// ---- Status ------------------------------------------------------------------------------------

// A registered device with a name to escape (emulator A) and a direct connection
// (emulator B), whose status replies are compared with their documents.
class RpcStatusTest : public RpcCommandsFixture {
 protected:
  RpcStatusTest() {
    Id = Register(
        "\xD0\x9A\xD0\x9A\xD0\xA2 \"A\"\t\x01 \xE2\x84\x96"
        "1",
        EmulatorA);
    Result("kkt.connect", {{"connection_params", ParamsB}});
  }
  // The status document of A or of B, as the lists build it.
  TJson StatusDocument(bool Bypass) {
    const TJson list = Bypass ? this->Bypass->GetStatusList() : Registry->GetDeviceList();
    return list.size() == 1 ? list[0] : TJson();
  }
  // The reply to Method with Params next to the reply the status document of the
  // same moment gives; a call is repeated until the status holds still around it.
  std::string ReplyAndDocument(const std::string& Method, const TJson& Params, bool Bypass,
                               std::string& Document) {
    const std::string request =
        DumpJson(TJson{{"jsonrpc", "2.0"}, {"method", Method}, {"params", Params}, {"id", 1}});
    std::string reply;
    for (int attempt = 0; attempt < 50; ++attempt) {
      const TJson before = StatusDocument(Bypass);
      reply = Server.ProcessRequest(request, Context);
      if (StatusDocument(Bypass) == before) {
        Document = DumpJson(TJson{{"jsonrpc", "2.0"}, {"result", before}, {"id", 1}});
        return reply;
      }
    }
    ADD_FAILURE() << "the status did not hold still";
    return reply;
  }

  std::string Id;
  const TJson ParamsA = TcpParams(EmulatorA.Port());
  const TJson ParamsB = TcpParams(EmulatorB.Port());
};

// kkt.getStatus writes its result as text from the status record: the reply, and the
// stored and replayed reply of a keyed request, are the dump of the record's document
// of the same moment, however the device is named.
TEST_F(RpcStatusTest, StatusRepliesAreTheDumpOfTheStatusDocument) {
  struct TCase {
    const char* What;
    TJson Params;
    bool Bypass;
  } cases[] = {
      {"by id", {{"kkt_id", Id}}, false},
      {"by registered target", {{"connection_params", ParamsA}}, false},
      {"direct connection", {{"connection_params", ParamsB}}, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    std::string document;
    const std::string reply = ReplyAndDocument("kkt.getStatus", c.Params, c.Bypass, document);
    EXPECT_EQ(reply, document);
    EXPECT_EQ(ParseJson(reply)["result"]["connection_scope"], c.Bypass ? "bypass" : "registered");

    // A keyed request stores the same bytes and its retry replays them.
    const std::string key = std::string("status-") + c.What;
    TJson keyed = c.Params;
    keyed["idempotency_key"] = key;
    const std::string first = ReplyAndDocument("kkt.getStatus", keyed, c.Bypass, document);
    EXPECT_EQ(first, document);
    std::string stored;
    ASSERT_TRUE(Server.IdempotencyCache().TryGet("session-a|kkt.getStatus|" + key, stored));
    EXPECT_EQ(stored, DumpJson(TJson{{"result", ParseJson(document)["result"]}}));
    EXPECT_EQ(
        Server.ProcessRequest(
            DumpJson(TJson{
                {"jsonrpc", "2.0"}, {"method", "kkt.getStatus"}, {"params", keyed}, {"id", 1}}),
            Context),
        first);
  }
}

// The other methods whose result is the device's status alone write it the same way.
// A registered device's lock counts down its remaining time, so its lock is read
// through a direct connection, whose lock does not expire.
TEST_F(RpcStatusTest, OtherStatusRepliesAreTheDumpOfTheStatusDocument) {
  const TJson byId = {{"kkt_id", Id}};
  const TJson direct = {{"connection_params", ParamsB}};
  TJson lockDirect = direct;
  lockDirect["message"] = "held \"here\"\n\xFF";
  lockDirect["locked_by"] = "\\ops";
  struct TCase {
    const char* Method;
    TJson Params;
    bool Bypass;
  } cases[] = {
      {"kkt.connect", byId, false}, {"kkt.connect", direct, true},
      {"kkt.unlock", byId, false},  {"kkt.lock", lockDirect, true},
      {"kkt.unlock", direct, true}, {"kkt.disconnect", byId, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Method) + (c.Bypass ? " direct" : " registered"));
    std::string document;
    const std::string reply = ReplyAndDocument(c.Method, c.Params, c.Bypass, document);
    EXPECT_EQ(reply, document);
    const TJson key = {
        {"idempotency_key", std::string("key-") + c.Method + (c.Bypass ? "-b" : "")}};
    TJson keyed = c.Params;
    keyed.update(key);
    const std::string first = ReplyAndDocument(c.Method, keyed, c.Bypass, document);
    EXPECT_EQ(first, document);
    EXPECT_EQ(
        Server.ProcessRequest(
            DumpJson(TJson{{"jsonrpc", "2.0"}, {"method", c.Method}, {"params", keyed}, {"id", 1}}),
            Context),
        first);
  }
  // The lock was there to see.
  EXPECT_NE(Result("kkt.lock", lockDirect)["lock_status"]["message"], "");
}

// ---- Registration ------------------------------------------------------------------------------

class RpcRegistrationTest : public RpcCommandsFixture {
 protected:
  std::filesystem::path RecordPath(const std::string& Id) const {
    return Dir.Path / "registry" / "KKT" / KktIdToStorageFileName(Id);
  }
  std::filesystem::path MetricsPath(const std::string& Id) const {
    return Dir.Path / "metrics" / "KKT" / KktIdToStorageFileName(Id);
  }
  TStoredKktRecord StoredRecord(const std::string& Id) {
    TRegistryStorage storage(Dir.Utf8());
    TStoredKktRecord record;
    EXPECT_TRUE(storage.ParseRecord(platform::PathToUtf8(RecordPath(Id)), record)) << Id;
    return record;
  }
  // The code and message of a failed call.
  std::pair<std::int32_t, std::string> Failure(const std::string& Method, const TJson& Params,
                                               const std::string& Session = "") {
    const TJson e = Error(Method, Params, Session);
    return {e.value("code", 0), e.value("message", "")};
  }
};

TEST_F(RpcRegistrationTest, RegisterUpdateUnregisterKeepTheFilesInStep) {
  const TJson registered =
      Result("kkt.register", {{"name", " Till 1 "},
                              {"connection_params", TcpParams(EmulatorA.Port())},
                              {"piot_params", {{"enabled", false}, {"grpc_port", 5000}}}});
  const std::string id = registered.value("id", "");
  ASSERT_EQ(id.size(), 36u);
  const TJson& reg = registered["registration"];
  std::vector<std::string> keys;
  for (const auto& [key, value] : reg.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "connection_scope", "runtime_mode",
                                            "connection_params", "piot_params", "log_params",
                                            "managed_status"}));
  EXPECT_EQ(reg["id"], id);
  EXPECT_EQ(reg["name"], " Till 1 ");
  EXPECT_EQ(reg["connection_scope"], "registered");
  EXPECT_EQ(reg["runtime_mode"], "managed");
  EXPECT_EQ(reg["piot_params"]["grpc_port"], 5000);
  TStoredKktRecord stored = StoredRecord(id);
  EXPECT_EQ(stored.Register.Name, " Till 1 ");
  EXPECT_EQ(stored.Register.ConnectionParams.TcpPort.Value, EmulatorA.Port());
  EXPECT_EQ(stored.Register.PiotParams.GrpcPort, 5000);
  EXPECT_TRUE(stored.Managed);

  const TJson updated = Result(
      "kkt.updateRegistration",
      {{"kkt_id", id}, {"name", "Till 2"}, {"connection_params", TcpParams(EmulatorB.Port())}});
  EXPECT_EQ(updated["id"], id);
  EXPECT_EQ(updated["registration"]["name"], "Till 2");
  EXPECT_EQ(updated["registration"]["connection_params"]["tcp_port"], EmulatorB.Port());
  stored = StoredRecord(id);
  EXPECT_EQ(stored.Register.Name, "Till 2");
  EXPECT_EQ(stored.Register.ConnectionParams.TcpPort.Value, EmulatorB.Port());
  EXPECT_EQ(stored.Register.PiotParams.GrpcPort, kDefaultPiotGrpcPort);
  // The new registration is what requests reach.
  EXPECT_EQ(Result("kkt.getStatus", {{"connection_params", TcpParams(EmulatorB.Port())}})["id"],
            id);

  const TJson removed = Result("kkt.unregister", {{"kkt_id", id}});
  EXPECT_EQ(removed["id"], id);
  EXPECT_EQ(removed["name"], "Till 2");
  EXPECT_EQ(removed["connected"], false);
  EXPECT_EQ(removed["last_result_code"], 0);
  EXPECT_EQ(removed["last_result_description"], "Unregistered");
  EXPECT_FALSE(std::filesystem::exists(RecordPath(id)));
  EXPECT_FALSE(std::filesystem::exists(MetricsPath(id)));

  const TJson again = Error("kkt.unregister", {{"kkt_id", id}});
  EXPECT_EQ(again["code"], -32010);
  EXPECT_EQ(again["message"], "KKT not found: " + id);
  EXPECT_EQ(again["data"], (TJson{{"reason", "id"}, {"kkt_id", id}}));
}

TEST_F(RpcRegistrationTest, RefusalsChangeNothing) {
  const std::string idA = Register("A", EmulatorA);
  const std::string idB = Register("B", EmulatorB);
  const TJson paramsA = TcpParams(EmulatorA.Port());
  const TJson paramsB = TcpParams(EmulatorB.Port());
  struct TCase {
    const char* What;
    const char* Method;
    TJson Params;
    std::int32_t Code;
    std::string Message;
  } cases[] = {
      {"register without name",
       "kkt.register",
       {{"connection_params", paramsA}},
       -32602,
       "Required JSON field \"name\" is missing"},
      {"register without parameters",
       "kkt.register",
       {{"name", "X"}},
       -32602,
       "connection_params object is required"},
      {"register with invalid PIoT parameters",
       "kkt.register",
       {{"name", "X"}, {"connection_params", TcpParams(1)}, {"piot_params", 1}},
       -32602,
       "piot_params object expected"},
      {"register a registered device",
       "kkt.register",
       {{"name", "X"}, {"connection_params", paramsA}},
       -32040,
       "KKT with same connection parameters is already registered"},
      {"update without kkt_id",
       "kkt.updateRegistration",
       {{"name", "X"}, {"connection_params", paramsA}},
       -32602,
       "Required JSON field \"kkt_id\" is missing"},
      {"update without name",
       "kkt.updateRegistration",
       {{"kkt_id", idA}, {"connection_params", paramsA}},
       -32602,
       "Required JSON field \"name\" is missing"},
      {"update an unknown id",
       "kkt.updateRegistration",
       {{"kkt_id", "nope"}, {"name", "X"}, {"connection_params", TcpParams(1)}},
       -32010,
       "KKT not found: nope"},
      {"update to another device",
       "kkt.updateRegistration",
       {{"kkt_id", idA}, {"name", "X"}, {"connection_params", paramsB}},
       -32040,
       "KKT with same connection parameters is already registered"},
      {"unregister without kkt_id", "kkt.unregister", TJson::object(), -32602,
       "Required JSON field \"kkt_id\" is missing"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    EXPECT_EQ(Failure(c.Method, c.Params), std::make_pair(c.Code, c.Message));
  }
  const TJson duplicate = Error("kkt.register", {{"name", "X"}, {"connection_params", paramsB}});
  EXPECT_EQ(duplicate["data"], (TJson{{"existing_id", idB},
                                      {"existing_name", "B"},
                                      {"connection_key", "tcp|pelliton=0|ip=127.0.0.1|port=" +
                                                             std::to_string(EmulatorB.Port())}}));
  EXPECT_EQ(StoredRecord(idA).Register.Name, "A");
  EXPECT_EQ(StoredRecord(idB).Register.Name, "B");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Dir.Path / "registry" / "KKT"),
                          std::filesystem::directory_iterator()),
            2);
  EXPECT_EQ(RuntimeUses(idA), 0);
  EXPECT_EQ(RuntimeUses(idB), 0);
}

TEST_F(RpcRegistrationTest, RegistrationClosesDirectConnectionsToTheDevice) {
  const TJson paramsA = TcpParams(EmulatorA.Port());
  const TJson paramsB = TcpParams(EmulatorB.Port());
  const std::string other = "session-b";

  // A send in progress keeps the connection, and the registration is refused.
  Result("kkt.connect", {{"connection_params", paramsA}}, other);
  EmulatorA.Hang();
  auto send = std::async(std::launch::async, [&] {
    return Call(
        "kkt.sendCommand",
        {{"connection_params", paramsA},
         {"cmd", {{{"request", BytesToBase64(TBytes{0x10})}, {"response_timeout", 20000}}}}},
        other);
  });
  bool busy = false;
  for (int i = 0; i < 400 && !busy; ++i) {
    const TJson status = Result("kkt.getStatus", {{"connection_params", paramsA}});
    busy = status["current_task"].value("stage", "") == "waiting for KKT response";
    if (!busy) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(busy);
  const TJson refused = Error("kkt.register", {{"name", "A"}, {"connection_params", paramsA}});
  EmulatorA.Release();
  ASSERT_EQ(send.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(send.get().contains("result"));
  EXPECT_EQ(refused["code"], -32021);
  EXPECT_EQ(refused["message"], "Bypass KKT connection is busy");
  EXPECT_EQ(refused["data"]["operation"], "register");
  // Another client's session id is its lock credential.
  EXPECT_FALSE(refused["data"].contains("owner_session_id"));
  EXPECT_EQ(DumpJson(refused).find(other), std::string::npos);
  EXPECT_EQ(Bypass->ConnectionCount(), 1u);
  EXPECT_FALSE(std::filesystem::exists(Dir.Path / "registry" / "KKT") &&
               !std::filesystem::is_empty(Dir.Path / "registry" / "KKT"));

  // Locked by another session, it is handed to nobody: -32020 and nothing closed.
  Result("kkt.lock", {{"connection_params", paramsA}}, other);
  const TJson locked = Error("kkt.register", {{"name", "A"}, {"connection_params", paramsA}});
  EXPECT_EQ(locked["code"], -32020);
  EXPECT_EQ(Bypass->ConnectionCount(), 1u);
  // Idle and unlocked, it is closed.
  Result("kkt.unlock", {{"connection_params", paramsA}}, other);
  const std::string id = Register("A", EmulatorA);
  EXPECT_EQ(Bypass->ConnectionCount(), 0u);
  EXPECT_EQ(Result("kkt.connect", {{"connection_params", paramsA}})["id"], id);

  // An update to a device with a direct connection closes that connection too.
  Result("kkt.connect", {{"connection_params", paramsB}});
  EXPECT_EQ(Bypass->ConnectionCount(), 1u);
  Result("kkt.updateRegistration", {{"kkt_id", id}, {"name", "A"}, {"connection_params", paramsB}});
  EXPECT_EQ(Bypass->ConnectionCount(), 0u);
  EXPECT_EQ(Result("kkt.getStatus", {{"connection_params", paramsB}})["id"], id);

  // A refused duplicate closes nothing: the uniqueness check comes first.
  TKktBypassConnection* direct =
      Bypass->AcquireConnection(other, "127.0.0.1", ConnectionParamsFromJson(&paramsB), "test");
  Bypass->ReleaseUse(direct, "test");
  EXPECT_EQ(Failure("kkt.register", {{"name", "B"}, {"connection_params", paramsB}}).first, -32040);
  EXPECT_EQ(Bypass->ConnectionCount(), 1u);
}

// A lock of a direct connection and another session's register of its device,
// overlapping by 0 to 20 ms, are ordered: the lock first (the register refused
// with -32020, the lock on the direct connection) or the register first (the
// lock refused, or taken on the registered device). Never both: a lock reported
// on a direct connection that the register closed protects nothing.
TEST_F(RpcRegistrationTest, ALockOfADirectConnectionAndARegisterOfItsDeviceAreOrdered) {
  constexpr int kTries = 150;
  const TJson paramsA = TcpParams(EmulatorA.Port());
  const TConnectionParams target = ConnectionParamsFromJson(&paramsA);
  const std::string locker = "session-locker";
  const std::string registrar = "session-registrar";
  int lockFirst = 0, registeredLock = 0, refusedLock = 0;
  for (int i = 0; i < kTries; ++i) {
    SCOPED_TRACE("try " + std::to_string(i));
    // The locker's idle direct connection.
    TKktBypassConnection* direct = Bypass->AcquireConnection(locker, "127.0.0.1", target, "test");
    ASSERT_NE(direct, nullptr);
    Bypass->ReleaseUse(direct, "test");

    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    auto reg = std::async(std::launch::async, [&] {
      start.wait();
      return Call("kkt.register", {{"name", "A"}, {"connection_params", paramsA}}, registrar);
    });
    // Up to 20 ms, every other try within the first 4 ms, where the register
    // closes the direct connection and starts the device's runtime.
    const auto lead = std::chrono::microseconds((i * 997) % (i % 2 == 0 ? 4000 : 20000));
    auto lock = std::async(std::launch::async, [&] {
      start.wait();
      std::this_thread::sleep_for(lead);
      return Call("kkt.lock", {{"connection_params", paramsA}}, locker);
    });
    go.set_value();
    ASSERT_EQ(reg.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    ASSERT_EQ(lock.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const TJson registered = reg.get();
    const TJson locked = lock.get();

    if (registered.contains("error")) {
      EXPECT_EQ(registered["error"]["code"], -32020) << DumpJson(registered);
      ASSERT_TRUE(locked.contains("result")) << DumpJson(locked);
      EXPECT_EQ(locked["result"]["connection_scope"], "bypass");
      EXPECT_EQ(Registry->GetDeviceList().size(), 0u);
      ++lockFirst;
      Result("kkt.unlock", {{"connection_params", paramsA}}, locker);
      Result("kkt.disconnect", {{"connection_params", paramsA}}, locker);
    } else {
      ASSERT_TRUE(registered.contains("result")) << DumpJson(registered);
      const std::string id = registered["result"]["id"];
      const TJson status = Result("kkt.getStatus", {{"kkt_id", id}});
      if (locked.contains("result")) {
        EXPECT_EQ(locked["result"]["connection_scope"], "registered") << DumpJson(locked);
        EXPECT_EQ(locked["result"]["id"], id);
        EXPECT_TRUE(status["lock_status"]["locked"].get<bool>()) << DumpJson(status);
        ++registeredLock;
      } else {
        EXPECT_FALSE(status["lock_status"]["locked"].get<bool>()) << DumpJson(status);
        ++refusedLock;
      }
      // The lock's holder, when there is one, may unregister its device.
      Result("kkt.unregister", {{"kkt_id", id}}, locker);
    }
    ASSERT_EQ(Bypass->ConnectionCount(), 0u);
    ASSERT_EQ(Registry->GetDeviceList().size(), 0u);
  }
  EXPECT_EQ(lockFirst + registeredLock + refusedLock, kTries);
}

// A request by the parameters of a device that a registration (a register, or
// an update that moves a device there) is giving them goes to the registered
// device: no direct connection opens beside it, however long the registration
// waits for a request still on the direct connection it closed, and however long
// the new request's command runs.
TEST_F(RpcRegistrationTest, ARequestDuringARegistrationGoesToTheRegisteredDevice) {
  const TJson paramsA = TcpParams(EmulatorA.Port());
  const TJson command = {
      {"connection_params", paramsA},
      {"cmd", {{{"request", BytesToBase64(TBytes{0x10})}, {"response_timeout", 20000}}}}};
  for (const char* method : {"kkt.register", "kkt.updateRegistration"}) {
    SCOPED_TRACE(method);
    TJson call = {{"name", "A"}, {"connection_params", paramsA}};
    if (std::string(method) == "kkt.updateRegistration") call["kkt_id"] = Register("B", EmulatorB);
    // A request still holds a use of the direct connection: the registration
    // closes it, then waits for that request to leave.
    TKktBypassConnection* direct = Bypass->AcquireConnection(
        "session-c", "127.0.0.1", ConnectionParamsFromJson(&paramsA), "test");
    ASSERT_NE(direct, nullptr);
    auto reg = std::async(std::launch::async, [&] { return Call(method, call, "session-b"); });
    for (int i = 0; i < 400 && Bypass->ConnectionCount() != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(Bypass->ConnectionCount(), 0u);

    // Meanwhile a command by the same parameters, whose answer the device holds back.
    EmulatorA.Hang();
    auto send = std::async(std::launch::async, [&] { return Call("kkt.sendCommand", command); });
    // Time for a request that would open a second connection to open it.
    for (int i = 0; i < 40 && Bypass->ConnectionCount() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Bypass->ReleaseUse(direct, "test");
    ASSERT_EQ(reg.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const TJson registered = reg.get();
    ASSERT_TRUE(registered.contains("result")) << DumpJson(registered);
    const std::string id = registered["result"]["id"];
    EXPECT_EQ(Bypass->ConnectionCount(), 0u);

    EmulatorA.Release();
    ASSERT_EQ(send.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const TJson sent = send.get();
    ASSERT_TRUE(sent.contains("result")) << DumpJson(sent);
    EXPECT_EQ(sent["result"]["kkt_id"], id);
    EXPECT_EQ(Bypass->ConnectionCount(), 0u);
    EXPECT_EQ(Result("kkt.connect", {{"connection_params", paramsA}})["id"], id);
    EXPECT_EQ(Bypass->ConnectionCount(), 0u);
    Result("kkt.unregister", {{"kkt_id", id}});
  }
}

// A client's lock keeps the device itself with its holder in either mode: no
// other session changes its mode or registration, registers over it or drops it.
TEST_F(RpcRegistrationTest, ALockedDeviceIsUpdatedOrUnregisteredOnlyByItsHolder) {
  const std::string holder = "session-holder";
  for (const bool managed : {true, false}) {
    SCOPED_TRACE(managed ? "managed" : "manual");
    const std::string id = Register("A", EmulatorA);
    const TJson byId = {{"kkt_id", id}};
    const TJson paramsA = TcpParams(EmulatorA.Port());
    Result("kkt.setManagedMode", {{"kkt_id", id}, {"managed", managed}});
    Result("kkt.lock", byId, holder);
    const TJson update = {{"kkt_id", id}, {"name", "A2"}, {"connection_params", paramsA}};
    // A direct connection at the update's new target stays open when the update is refused.
    const TJson moved = {
        {"kkt_id", id}, {"name", "A2"}, {"connection_params", TcpParams(EmulatorB.Port())}};
    Result("kkt.connect", {{"connection_params", TcpParams(EmulatorB.Port())}});
    ASSERT_EQ(Bypass->ConnectionCount(), 1u);

    const std::pair<const char*, TJson> refusals[] = {
        {"kkt.setManagedMode", {{"kkt_id", id}, {"managed", !managed}}},
        {"kkt.setManagedMode", {{"connection_params", paramsA}, {"managed", managed}}},
        {"kkt.updateRegistration", update},
        {"kkt.updateRegistration", moved},
        {"kkt.unregister", byId},
        {"kkt.register", {{"name", "A3"}, {"connection_params", paramsA}}},
    };
    for (const auto& [method, params] : refusals) {
      SCOPED_TRACE(method + DumpJson(params));
      const TJson refused = Error(method, params);
      EXPECT_EQ(refused["code"], -32020);
      EXPECT_EQ(refused["message"], "KKT is locked");
      EXPECT_TRUE(refused["data"]["locked"].get<bool>());
      EXPECT_EQ(DumpJson(refused).find(holder), std::string::npos);
    }
    // Nothing changed: the device, its mode, its name and its lock are as they were.
    const TJson status = Result("kkt.getStatus", byId, holder);
    EXPECT_EQ(status["name"], "A");
    EXPECT_EQ(status["runtime_mode"], managed ? "managed" : "manual");
    EXPECT_TRUE(status["lock_status"]["locked"].get<bool>());
    EXPECT_EQ(Registry->GetDeviceList().size(), 1u);
    EXPECT_EQ(Bypass->ConnectionCount(), 1u);
    // Commands obey the lock in managed mode only.
    const TJson command = {{"kkt_id", id}, {"cmd", {{{"request", BytesToBase64(TBytes{0x10})}}}}};
    if (managed)
      EXPECT_EQ(Error("kkt.sendCommand", command)["code"], -32020);
    else
      EXPECT_EQ(Result("kkt.sendCommand", command)["command_results"].size(), 1u);

    // The holder may switch the mode back and forth and keeps the lock.
    Result("kkt.setManagedMode", {{"kkt_id", id}, {"managed", !managed}}, holder);
    Result("kkt.setManagedMode", {{"kkt_id", id}, {"managed", managed}}, holder);
    EXPECT_TRUE(Result("kkt.getStatus", byId)["lock_status"]["locked"].get<bool>());
    // An update by the holder gives the device a new runtime, without the lock.
    EXPECT_EQ(Result("kkt.updateRegistration", update, holder)["registration"]["name"], "A2");
    Result("kkt.lock", byId, holder);
    // An admin unlock breaks the lock for everyone else.
    Result("kkt.adminUnlock", byId);
    Result("kkt.setManagedMode", {{"kkt_id", id}, {"managed", managed}});
    EXPECT_EQ(Result("kkt.unregister", byId)["last_result_description"], "Unregistered");
    Result("kkt.disconnect", {{"connection_params", TcpParams(EmulatorB.Port())}});
    EXPECT_EQ(Bypass->ConnectionCount(), 0u);
  }
}

// Each handler's start and finish events name the method its row registered.
TEST_F(RpcRegistrationTest, CommandEventsNameTheMethodCalled) {
  const std::string id = Register("Till 1", EmulatorA);
  InitLogger(Dir.Utf8() + "/logs", true, true, 0, 0);
  const std::string logPath = ServerLogPath();
  // Most handlers log their start before they read params; kkt.getStatus logs
  // only its finish, so it gets a device to report on.
  const TJson params = TJson::object();
  const std::pair<const char*, TJson> calls[] = {
      {"kkt.register", {{"name", "Till 2"}, {"connection_params", TcpParams(EmulatorB.Port())}}},
      {"kkt.unregister", params},
      {"kkt.updateRegistration", params},
      {"kkt.connect", params},
      {"kkt.disconnect", params},
      {"kkt.setManagedMode", params},
      {"kkt.lock", params},
      {"kkt.unlock", params},
      {"kkt.adminUnlock", params},
      {"kkt.sendCommand", params},
      {"kkt.getStatus", {{"kkt_id", id}}},
      {"kkt.scheduleTask", params},
      {"kkt.getTaskStatus", params},
      {"kkt.cancelTask", params},
      {"kkt.getTaskList", params},
      {"kkt.getDeviceList", params},
      {"kkt.search", {{"discover_timeout", 1}}},
  };
  for (const auto& [method, callParams] : calls) Call(method, callParams);
  InitLogger("", false, false, 0, 0);
  ::testing::internal::CaptureStdout();
  FinalizeLogger();
  ::testing::internal::GetCapturedStdout();

  const std::vector<std::string> lines = ReadCrLfLines(logPath);
  auto logged = [&lines](const std::string& Part) {
    for (const std::string& line : lines)
      if (line.find(Part) != std::string::npos) return true;
    return false;
  };
  for (const auto& [method, callParams] : calls) {
    const std::string named = std::string("method=") + method + ", session=session";
    EXPECT_TRUE(logged("rpc.command.start: " + named) || logged("rpc.command.finish: " + named))
        << method;
  }
  EXPECT_FALSE(logged("rpc.command.start: method=,") || logged("rpc.command.finish: method=,"));
}

TEST_F(RpcRegistrationTest, HandlersRefuseParamsThatAreNoObject) {
  // The JSON-RPC processor hands over objects only; a handler called otherwise still refuses.
  using THandler = TRpcResult (TRpcCommands::*)(const TRpcContext&, const TJson&);
  struct TCase {
    const char* Method;
    THandler Handler;
    std::string Message;
  } cases[] = {
      {"kkt.register", &TRpcCommands::HandleKktRegister, "params object expected"},
      {"kkt.unregister", &TRpcCommands::HandleKktUnregister, "params object expected"},
      {"kkt.updateRegistration", &TRpcCommands::HandleKktUpdateRegistration,
       "params object expected"},
      {"kkt.connect", &TRpcCommands::HandleKktConnect, "params object expected"},
      {"kkt.disconnect", &TRpcCommands::HandleKktDisconnect, "params object expected"},
      {"kkt.setManagedMode", &TRpcCommands::HandleKktSetManagedMode, "params object expected"},
      {"kkt.lock", &TRpcCommands::HandleKktLock, "params object expected"},
      {"kkt.unlock", &TRpcCommands::HandleKktUnlock, "params object expected"},
      {"kkt.adminUnlock", &TRpcCommands::HandleKktAdminUnlock, "params object expected"},
      {"kkt.sendCommand", &TRpcCommands::HandleKktSendCommand, "cmd array is required"},
      {"kkt.getStatus", &TRpcCommands::HandleKktGetStatus, "params object expected"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Method);
    try {
      (Commands.*c.Handler)(Context, TJson::array());
      ADD_FAILURE() << "accepted";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.Message);
    }
  }
  EXPECT_EQ(Bypass->ConnectionCount(), 0u);
}

}  // namespace
}  // namespace vessor
