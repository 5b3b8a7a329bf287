// "kkt.getDeviceList" of the real server with "discover_devices": the devices it
// has registered and what the real helper child of harnwick finds, every target
// listed once.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "emulator/kktemu.h"
#include "server/platform/fs_path.h"
#include "server/testing/temp_dir.h"
#include "tests/whole_server_harness.h"

namespace vessor::wholetest {
namespace {

TEST(DeviceListDiscoveryTest, RegisteredAndDiscoveredDevicesAreListedOnce) {
  TTestTempDir dir("vessor-device-list-whole");
  TEnvOverride env;
  UseCleanServerEnvironment(env, dir.Utf8());

  // The device the server registers, and the one its discovery asks: that one
  // reports the registered device's target again, a new device, and the new
  // device a second time.
  kktemu::TEmulator device;
  device.Start();
  kktemu::TDeviceConfig config;
  config.DiscoveryDevices = {
      {{"connection_params", TcpParams(device.Port())}, {"metrics", {{"kkt_name", "Again"}}}},
      {{"connection_params", TcpParams(7790)}, {"metrics", {{"kkt_serial_number", "0077"}}}},
      {{"connection_params", TcpParams(7790)}, {"metrics", {{"kkt_name", "Second"}}}},
  };
  kktemu::TEmulator finder(config);
  finder.Start();
  env.Set("KKTEMU_DISCOVERY", std::to_string(finder.Port()));

  TServer server(platform::PathToUtf8(dir.Path / "data"));
  ASSERT_TRUE(server.Start());
  TRpcClient client(server.Port());
  const std::string id =
      client
          .Result("kkt.register",
                  {{"name", "Касса 1"}, {"connection_params", TcpParams(device.Port())}})
          .value("id", "");
  ASSERT_FALSE(id.empty());

  // The finder answers at once; the long time-out only gives a helper child
  // started late on a loaded machine the time it needs.
  const TJson list =
      client.Result("kkt.getDeviceList", {{"discover_devices", true}, {"discover_timeout", 60000}});
  ASSERT_EQ(list.size(), 2u) << list.dump();
  EXPECT_EQ(list[0].value("id", ""), id);
  EXPECT_EQ(list[0].value("name", ""), "Касса 1");
  EXPECT_EQ(list[0].value("connection_scope", ""), "registered");
  EXPECT_EQ(list[1].value("name", ""), "ККТ №0077");
  EXPECT_EQ(list[1].value("connection_scope", ""), "discovered");
  EXPECT_EQ(list[1]["connection_params"].value("tcp_port", 0), 7790);

  // Without the registered devices in the list, their target is a discovered one.
  const TJson bypassOnly =
      client.Result("kkt.getDeviceList", {{"scope", "bypass"}, {"discover_devices", true}});
  ASSERT_EQ(bypassOnly.size(), 2u) << bypassOnly.dump();
  EXPECT_EQ(bypassOnly[0].value("name", ""), "Again");
  EXPECT_EQ(bypassOnly[0].value("connection_scope", ""), "discovered");
  EXPECT_EQ(bypassOnly[1].value("name", ""), "ККТ №0077");
  EXPECT_TRUE(server.Stop());
}

}  // namespace
}  // namespace vessor::wholetest
