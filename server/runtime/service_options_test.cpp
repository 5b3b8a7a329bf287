// The services' settings records built from the configuration.
#include <gtest/gtest.h>

#include "server/runtime/service_options.h"

namespace vessor {
namespace {

TEST(KktServiceOptionsTest, DefaultsAreTheConfigurationDefaults) {
  EXPECT_EQ(MakeKktServiceOptions(BuiltInConfigDefaults()), TKktServiceOptions{});
  EXPECT_EQ(DefaultKktRuntimeOptions(), TKktRuntimeOptions{});
}

// Every value differs from its default and from the others of its type, so a
// setting that lands in the wrong field shows.
TEST(KktServiceOptionsTest, EverySettingReachesItsField) {
  TVessorConfig c;
  c.DataDir = "/srv/vessor";
  c.BypassKktLogEnabled = true;
  c.RegisteredKktDriverLogEnabled = true;
  c.BypassSharedEnabled = false;
  c.AutoRegisterByConnectionParams = true;
  c.ConnectionTickIntervalMs = 11;
  c.MetricsReadIntervalMs = 12;
  c.BypassIdleTimeoutMs = 13;
  c.BypassCleanupIntervalMs = 14;
  c.MaxBypassConnections = 15;
  c.MaxBypassConnectionsPerIp = 16;
  c.MaxBypassConnectionsPerSession = 17;
  c.FirmwareUpdateEnabled = true;
  c.FirmwareUpdateDir = "/srv/firmware";
  c.FirmwareUpdateCheckIntervalMs = 18;
  c.FirmwareUpdateAfterCloseShiftDelaySec = 19;
  c.FirmwareUpdateTimeoutSec = 20;
  c.FirmwareCancelTimeoutSec = 21;
  c.FirmwareUpdateCaFile = "/srv/ca.pem";
  c.DriverUpdateEnabled = true;
  c.DriverUpdateDir = "/srv/driver";
  c.DriverUpdateCheckIntervalMs = 22;
  c.DriverUpdateTimeStart = "22:00";
  c.DriverUpdateTimeEnd = "06:00";

  const TKktServiceOptions expected{
      .Registry = {.DataDir = "/srv/vessor",
                   .AutoRegisterByConnectionParams = true,
                   .Runtime = {.ConnectionTickIntervalMs = 11,
                               .MetricsReadIntervalMs = 12,
                               .FirmwareUpdateEnabled = true,
                               .FirmwareUpdateDir = "/srv/firmware",
                               .FirmwareUpdateCheckIntervalMs = 18,
                               .FirmwareUpdateAfterCloseShiftDelaySec = 19,
                               .FirmwareUpdateTimeoutSec = 20,
                               .FirmwareCancelTimeoutSec = 21,
                               .FirmwareUpdateCaFile = "/srv/ca.pem",
                               .RegisteredKktDriverLogEnabled = true}},
      .Bypass = {.DataDir = "/srv/vessor",
                 .TrafficLogEnabled = true,
                 .SharedEnabled = false,
                 .IdleTimeoutMs = 13,
                 .CleanupIntervalMs = 14,
                 .MaxConnections = 15,
                 .MaxPerIp = 16,
                 .MaxPerSession = 17},
      .Installer = {.Enabled = true,
                    .Folder = "/srv/driver",
                    .CheckIntervalMs = 22,
                    .WindowStart = "22:00",
                    .WindowEnd = "06:00"}};
  EXPECT_EQ(MakeKktServiceOptions(c), expected);
}

}  // namespace
}  // namespace vessor
