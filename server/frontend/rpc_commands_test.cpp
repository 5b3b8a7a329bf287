#include "server/frontend/rpc_commands.h"

#include <gtest/gtest.h>

#include "server/frontend/rpc_commands_test_fixture.h"
#include "server/runtime/kkt_runtime.h"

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
      {"id wins over other parameters", {{"kkt_id", id}, {"connection_params", paramsB}},
       TKktResolution::KindRegistered},
      {"blank id, registered target", {{"kkt_id", "  "}, {"connection_params", paramsA}},
       TKktResolution::KindRegistered},
      {"unregistered target", {{"connection_params", paramsB}}, TKktResolution::KindBypass},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    TKktResolution r = ResolveKkt(Context, c.Params);
    EXPECT_EQ(r.Kind, c.Kind);
    if (c.Kind == TKktResolution::KindRegistered) {
      ASSERT_TRUE(r.RuntimeAcquired);
      EXPECT_EQ(r.Runtime->GetKktId(), id);
    } else {
      ASSERT_TRUE(r.BypassAcquired);
      EXPECT_NE(r.Bypass, nullptr);
    }
    ReleaseKktResolution(Context, r);
    ReleaseKktResolution(Context, r);  // the second release does nothing
    EXPECT_FALSE(r.RuntimeAcquired || r.BypassAcquired);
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
      {"blank id alone", {{"kkt_id", " "}}, -32602,
       "Either kkt_id or connection_params must be specified"},
      {"parameters not an object", {{"kkt_id", "x"}, {"connection_params", nullptr}}, -32602,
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

}  // namespace
}  // namespace vessor
