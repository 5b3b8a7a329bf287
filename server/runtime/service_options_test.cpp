// The services' settings records built from the configuration.
#include <gtest/gtest.h>

#include <limits>
#include <utility>

#include "server/runtime/service_options.h"

namespace vessor {
namespace {

// Defaults are written down twice, in the configuration and in the option records. Changing one
// side alone makes this test fail.
TEST(KktServiceOptionsTest, DefaultsAreTheConfigurationDefaults) {
  EXPECT_EQ(MakeKktServiceOptions(BuiltInConfigDefaults()), TKktServiceOptions{});
  EXPECT_EQ(DefaultKktRuntimeOptions(), TKktRuntimeOptions{});
}

// Every value differs from its default and from the others of its type, so a
// setting that lands in the wrong field shows.
TEST(KktServiceOptionsTest, EverySettingReachesItsField) {
  // Left unnormalised on purpose of the check: the small numbers below must arrive exactly as set.
  TVessorConfig c;
  c.DataDir = "/srv/vessor";
  c.BypassKktLogEnabled = true;
  c.RegisteredKktDriverLogEnabled = true;
  // The one switch set to false, because its default is true; setting it to true would hide a lost
  // copy.
  c.BypassSharedEnabled = false;
  c.AutoRegisterByConnectionParams = true;
  // The numbers run from 11 to 22 without a repeat, so a mix-up can be read from the failing
  // value: 17 in MaxPerIp would mean that the per-session limit landed there.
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
  // The window runs past midnight, and its start and end must come through as the same texts,
  // neither swapped nor reordered.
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
  // Compares the whole record through its defaulted equality, so a stray change in any compared
  // field fails, not just in one of those set above.
  EXPECT_EQ(MakeKktServiceOptions(c), expected);
}

// The device runtimes take the numbers as the configuration's normalisation
// leaves them: below the floor the default, from the floor on the value itself.
TEST(KktServiceOptionsTest, RuntimeNumbersAreTheNormalisedConfiguration) {
  constexpr std::int64_t kHuge = std::numeric_limits<std::int64_t>::max();
  // The two member pointers name the configuration field to set and the option field to read,
  // which lets one loop cover settings with different names.
  struct TCase {
    const char* Name;
    std::int64_t TVessorConfig::*Setting;
    std::int64_t TKktRuntimeOptions::*Option;
    std::int64_t Floor;
    std::int64_t Default;
  };
  // The close-shift delay alone has floor 0: there 0 is kept and -1 becomes 20, while for the
  // others 0 already gives the default.
  const TCase cases[] = {
      {"tick", &TVessorConfig::ConnectionTickIntervalMs,
       &TKktRuntimeOptions::ConnectionTickIntervalMs, 1, 3000},
      {"metrics", &TVessorConfig::MetricsReadIntervalMs, &TKktRuntimeOptions::MetricsReadIntervalMs,
       1, 180000},
      {"check", &TVessorConfig::FirmwareUpdateCheckIntervalMs,
       &TKktRuntimeOptions::FirmwareUpdateCheckIntervalMs, 1, 60000},
      {"close-shift", &TVessorConfig::FirmwareUpdateAfterCloseShiftDelaySec,
       &TKktRuntimeOptions::FirmwareUpdateAfterCloseShiftDelaySec, 0, 20},
      {"fw timeout", &TVessorConfig::FirmwareUpdateTimeoutSec,
       &TKktRuntimeOptions::FirmwareUpdateTimeoutSec, 1, 300},
      {"cancel timeout", &TVessorConfig::FirmwareCancelTimeoutSec,
       &TKktRuntimeOptions::FirmwareCancelTimeoutSec, 1, 30},
  };
  for (const TCase& c : cases) {
    // Values on both sides of the floor catch an off-by-one: for "tick", 0 gives 3000 but 1 stays
    // 1 and 2 stays 2. The largest 64-bit value must survive too, as there is no upper limit.
    const std::pair<std::int64_t, std::int64_t> inputs[] = {
        {std::numeric_limits<std::int64_t>::min(), c.Default},
        {-5, c.Default},
        {c.Floor - 1, c.Default},
        {c.Floor, c.Floor},
        {c.Floor + 1, c.Floor + 1},
        {4321, 4321},
        {kHuge, kHuge},
    };
    for (const auto& [input, effective] : inputs) {
      // A fresh configuration for each input keeps one case from affecting the next. Normalising
      // has to come before the records are built, since the build copies -5 as readily as 4321.
      TVessorConfig config;
      config.*c.Setting = input;
      NormalizeServerConfig(config);
      EXPECT_EQ(MakeKktServiceOptions(config).Registry.Runtime.*c.Option, effective)
          << c.Name << " " << input;
    }
  }
}

}  // namespace
}  // namespace vessor
