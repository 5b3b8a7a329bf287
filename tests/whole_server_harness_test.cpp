// The harness itself: a server started on a port that someone else holds ends
// up running on another one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/platform/fs_path.h"
#include "server/testing/loopback_port.h"
#include "server/testing/temp_dir.h"
#include "tests/whole_server_harness.h"

namespace vessor::wholetest {
namespace {

TEST(WholeServerHarnessTest, AStartOnATakenPortRunsOnAnother) {
  TTestTempDir dir("vessor-harness-whole");
  TEnvOverride env;
  UseCleanServerEnvironment(env, dir.Utf8());
  TLoopbackPort held;
  TServer server(platform::PathToUtf8(dir.Path / "data"));
  ASSERT_TRUE(server.Start(held.Port()));
  EXPECT_EQ(server.TakenPorts(), std::vector<std::uint16_t>{held.Port()});
  EXPECT_NE(server.Port(), held.Port());
  // Picked below the ports that outgoing connections take.
  if (EphemeralPortRangeLow() >= 21000) {
    EXPECT_LT(server.Port(), EphemeralPortRangeLow());
  }
  TRpcClient client(server.Port());
  EXPECT_EQ(client.Result("kkt.getDeviceList", TJson::object()), TJson::array());
  EXPECT_TRUE(server.Stop());
}

}  // namespace
}  // namespace vessor::wholetest
