/*
 * Checks how the server's settings are put together from defaults, ini file, environment and
 * command line, and how the result is cleaned up. A fixture gives each test a fresh folder and a
 * cleared set of variables, so a test arranges its ini file and environment first and loads
 * afterwards; a load made earlier would not see them. A table of cases drives one parameterised
 * test for the precedence of the layers. Separate tests cover zero and negative numbers, the
 * choice and encodings of the ini file, unusable paths and normalisation. The last two tests check
 * plain text functions and need no fixture.
 */
#include "server/foundation/config.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <utility>

#include "server/foundation/storage.h"
#include "server/platform/environment.h"
#include "server/platform/fs_path.h"
#include "server/platform/service_host.h"
#include "server/testing/env_override.h"

namespace vessor {
namespace {

// preferred_separator is a wide character on Windows, so it is narrowed here; both possible
// values, slash and backslash, are ASCII and survive the cast. Being a string, it can start or
// join a concatenation.
const std::string kSep(1, static_cast<char>(std::filesystem::path::preferred_separator));

// SetUp clears one variable per key listed here. A new setting needs its key in this list, or a
// value from the environment of whoever runs the tests can leak into the expected defaults.
const char* const kKeys[] = {"json_rpc_port",
                             "data_dir",
                             "log_dir",
                             "server_log_enabled",
                             "server_log_verbose_enabled",
                             "server_log_max_size_mb",
                             "server_log_max_files",
                             "bypass_kkt_log_enabled",
                             "registered_kkt_driver_log_enabled",
                             "bypass_shared_enabled",
                             "auto_register_by_connection_params",
                             "connection_tick_interval_ms",
                             "metrics_read_interval_ms",
                             "udp_search_broadcast",
                             "udp_search_broadcast_interval_ms",
                             "bypass_idle_timeout_ms",
                             "bypass_cleanup_interval_ms",
                             "max_bypass_connections",
                             "max_bypass_connections_per_ip",
                             "max_bypass_connections_per_session",
                             "max_http_body_bytes",
                             "max_http_requests_per_ip_per_minute",
                             "idempotency_ttl_ms",
                             "idempotency_max_entries",
                             "firmware_update_enabled",
                             "firmware_update_dir",
                             "firmware_update_check_interval_ms",
                             "firmware_update_after_close_shift_delay_sec",
                             "firmware_update_timeout_sec",
                             "firmware_cancel_timeout_sec",
                             "firmware_update_ca_file",
                             "driver_update_enabled",
                             "driver_update_dir",
                             "driver_update_check_interval_ms",
                             "driver_update_time_start",
                             "driver_update_time_end",
                             "kkt_driver",
                             "kkt_access_code"};

// Builds the variable name of a key, for instance "data_dir" gives "VESSOR_DATA_DIR". Only a to z
// are shifted, so underscores stay as they are and the locale has no influence.
std::string EnvName(const std::string& Key) {
  std::string n = "VESSOR_";
  for (char c : Key) n += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return n;
}

// Every test starts with no VESSOR_ variable, the default data directory under
// a fresh temporary folder (through PROGRAMDATA) and no ini file.
class ConfigTest : public ::testing::Test {
 protected:
  // The order matters: PROGRAMDATA has to point into Root before GetDataDir is asked, otherwise
  // DataDir would name a real folder of the machine and the tests would write their ini files
  // there.
  void SetUp() override {
    // The random suffix keeps test processes that run at the same time out of each other's
    // folders.
    Root = std::filesystem::temp_directory_path() /
           ("vessor_config_test_" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(Root);
    for (const char* k : kKeys) Unset(EnvName(k));
    // These two names do not follow from a key in kKeys, so the loop above does not reach them:
    // one is the second name for the port, the other chooses the ini file.
    Unset("VESSOR_PORT");
    Unset("VESSOR_CONFIG");
    SetVar("PROGRAMDATA", platform::PathToUtf8(Root));
    // Taken once per test. A test that changes the environment later and needs the folder as it
    // then stands has to call GetDataDir again, as the layer test does.
    DataDir = GetDataDir();
  }
  void TearDown() override {
    std::error_code ec;
    // The overload with an error code does not throw for a file system error, so a file that is
    // still held open leaves a folder behind but does not fail the test.
    std::filesystem::remove_all(Root, ec);
  }
  void SetVar(const std::string& Name, const std::string& Value) { Env.Set(Name, Value); }
  void Unset(const std::string& Name) { Env.Unset(Name); }
  // Writes the default ini file (in the default data directory).
  void WriteIni(const std::string& Text, const std::string& Path = "") {
    // With a Path given, the file goes exactly there and the default ini file is left untouched,
    // which lets a test have two files with different ports.
    std::string path = Path.empty() ? DataDir + kSep + "vessor.ini" : Path;
    // SetUp creates only Root, so the data directory below it does not exist until the first ini
    // file is written.
    std::filesystem::create_directories(platform::Utf8Path(path).parent_path());
    // Binary mode keeps the bytes as given: text mode on Windows would turn each line feed into
    // two bytes and spoil the UTF-16 and CRLF samples. Opening also truncates, so a second call
    // replaces the earlier content, and the stream is closed on return, before a load reads the
    // file.
    std::ofstream out(platform::Utf8Path(path), std::ios::binary);
    out << Text;
  }
  // Passes an empty path, so the file is chosen by "--config" in Args or else by the default rule.
  // A test of the caller's explicit path must call LoadServerConfig itself.
  TVessorConfig Load(const std::vector<std::string>& Args = {}) {
    TVessorConfig c;
    LoadServerConfig(c, "", Args);
    return c;
  }

  std::filesystem::path Root;
  // The default data directory as UTF-8 text. It lies below Root, so removing Root also removes
  // the ini files written into it.
  std::string DataDir;
  TEnvOverride Env;
};

// Pins the value of each default with no ini file and no variables present, so changing a default
// in the header must be matched here.
TEST_F(ConfigTest, DefaultsEqualTheTable) {
  // ASSERT stops the test at once, because the path expectations below are built from DataDir and
  // would only repeat the same failure.
  ASSERT_EQ(DataDir, platform::PathToUtf8(Root) + kSep + "Tandrel" + kSep + "vessor64");
  TVessorConfig c = Load();
  EXPECT_EQ(c.JsonRpcPort, 48088);
  EXPECT_EQ(c.DataDir, DataDir);
  EXPECT_EQ(c.LogDir, "");
  EXPECT_TRUE(c.ServerLogEnabled);
  EXPECT_FALSE(c.ServerLogVerboseEnabled);
  EXPECT_EQ(c.ServerLogMaxSizeMb, 0);
  EXPECT_EQ(c.ServerLogMaxFiles, 0);
  EXPECT_FALSE(c.BypassKktLogEnabled);
  EXPECT_FALSE(c.RegisteredKktDriverLogEnabled);
  EXPECT_TRUE(c.BypassSharedEnabled);
  EXPECT_FALSE(c.AutoRegisterByConnectionParams);
  EXPECT_EQ(c.ConnectionTickIntervalMs, 3000);
  EXPECT_EQ(c.MetricsReadIntervalMs, 180000);
  EXPECT_TRUE(c.UdpSearchBroadcast);
  EXPECT_EQ(c.UdpSearchBroadcastIntervalMs, 3000);
  EXPECT_EQ(c.BypassIdleTimeoutMs, 30000);
  EXPECT_EQ(c.BypassCleanupIntervalMs, 5000);
  EXPECT_EQ(c.MaxBypassConnections, 100);
  EXPECT_EQ(c.MaxBypassConnectionsPerIp, 10);
  EXPECT_EQ(c.MaxBypassConnectionsPerSession, 5);
  EXPECT_EQ(c.MaxHttpBodyBytes, 1048576);
  EXPECT_EQ(c.MaxHttpRequestsPerIpPerMinute, 600);
  EXPECT_EQ(c.IdempotencyTtlMs, 30000);
  EXPECT_EQ(c.IdempotencyMaxEntries, 3000);
  EXPECT_FALSE(c.FirmwareUpdateEnabled);
  EXPECT_EQ(c.FirmwareUpdateDir, DataDir + kSep + "firmware");
  EXPECT_EQ(c.FirmwareUpdateCheckIntervalMs, 60000);
  EXPECT_EQ(c.FirmwareUpdateAfterCloseShiftDelaySec, 20);
  EXPECT_EQ(c.FirmwareUpdateTimeoutSec, 300);
  EXPECT_EQ(c.FirmwareCancelTimeoutSec, 30);
  EXPECT_FALSE(c.DriverUpdateEnabled);
  EXPECT_EQ(c.DriverUpdateDir, "");
  EXPECT_EQ(c.DriverUpdateCheckIntervalMs, 60000);
  EXPECT_EQ(c.DriverUpdateTimeStart, "");
  EXPECT_EQ(c.DriverUpdateTimeEnd, "");
  // The record names the default ini file although none was written: a file that does not exist is
  // no error and its path is still recorded.
  EXPECT_EQ(c.ConfigFile, DataDir + kSep + "vessor.ini");
  EXPECT_EQ(c.KktDriver, "emulator");
  EXPECT_EQ(c.KktAccessCode, 0);
  EXPECT_EQ(GetDefaultConfigFilePath(), c.ConfigFile);
  EXPECT_EQ(DefaultJsonRpcPort(), 48088);
  // LogDir is empty here, so the answer comes from the second choice, the data directory with
  // "logs".
  EXPECT_EQ(ResolveLogDirectory(c), DataDir + kSep + "logs");

  // Loading with nothing configured must give the same record as SetConfigDefaults. The comparison
  // covers every field, including FirmwareUpdateCaFile, which has no line of its own above.
  TVessorConfig d;
  SetConfigDefaults(d);
  EXPECT_EQ(d, c);
}

// One setting through the layers: what the ini file, the environment and the
// command line say, and the value that results.
struct TLayerCase {
  // Added to the failure message, since the test framework numbers the cases by default and a bare
  // number would not tell which row failed.
  const char* Name;
  std::string Ini;  // lines of the section "server"
  // Pairs of variable name and value, set in this order. A setting's variable that is not listed
  // is unset, because SetUp has cleared it.
  std::vector<std::pair<std::string, std::string>> Env;
  std::vector<std::string> Args;
  // Picks the one setting under test and returns it as text, so that ports, switches, numbers and
  // paths can share one column of expected values.
  std::function<std::string(const TVessorConfig&)> Field;
  std::string Expected;
};

// Inherits the fixture, so SetUp runs anew for each row and no file or variable passes from one
// case to the next.
class ConfigLayerTest : public ConfigTest, public ::testing::WithParamInterface<TLayerCase> {};

// Arranges the ini file and the environment, then loads with the row's arguments. The three
// sources can be given in one row, which is how a row shows which of them wins.
TEST_P(ConfigLayerTest, LaterLayerWinsAndBadValuesKeepThePreviousLayer) {
  const TLayerCase& c = GetParam();
  // A row without ini text writes no file at all, so that layer adds nothing and the defaults show
  // through.
  if (!c.Ini.empty()) WriteIni("[server]\n" + c.Ini);
  for (const auto& [name, value] : c.Env) SetVar(name, value);
  // "<default>" stands for the default data directory as the environment now names it.
  const std::string expected = c.Expected == "<default>" ? NormalizePath(GetDataDir()) : c.Expected;
  EXPECT_EQ(c.Field(Load(c.Args)), expected) << c.Name;
}

std::string Port(const TVessorConfig& c) {
  return std::to_string(c.JsonRpcPort);
}
// This switch is on by default, so a row that expects "false" proves that some layer changed it,
// while "true" after a bad ini value proves that the default was kept.
std::string Udp(const TVessorConfig& c) {
  return c.UdpSearchBroadcast ? "true" : "false";
}
// Off by default, the opposite of Udp, so here "true" is the result that proves a layer took
// effect.
std::string Verbose(const TVessorConfig& c) {
  return c.ServerLogVerboseEnabled ? "true" : "false";
}
// A 32-bit setting: 4294967296 is 2 to the power 32, does not fit, and must leave the ini value 7
// in place instead of wrapping round to 0.
std::string MaxSize(const TVessorConfig& c) {
  return std::to_string(c.ServerLogMaxSizeMb);
}
// A 64-bit setting, which takes the same 4294967296 unchanged.
std::string Tick(const TVessorConfig& c) {
  return std::to_string(c.ConnectionTickIntervalMs);
}
std::string Data(const TVessorConfig& c) {
  return c.DataDir;
}
std::string Log(const TVessorConfig& c) {
  return c.LogDir;
}
std::string TimeStart(const TVessorConfig& c) {
  return c.DriverUpdateTimeStart;
}
std::string Driver(const TVessorConfig& c) {
  return c.KktDriver;
}
// The code has a range of 0 to 99 that is checked while a layer is read: 100 or -1 leaves the ini
// value 42, it does not reset the setting.
std::string Code(const TVessorConfig& c) {
  return std::to_string(c.KktAccessCode);
}

// A value that cannot be read or stored keeps the earlier layer: port 70000 leaves 8001. A value
// that is stored but not allowed wins first and is then normalised: port 0 replaces 8001 and ends
// as 48088, and a log size of -3 replaces 7 and ends as 0. Switches differ by layer: "maybe" in
// the ini file changes nothing, but in the environment it means false. Bare arguments count by
// position, the first as port and the second as data folder, so "debug 48316" sets the folder to
// 48316 and leaves the port alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigLayerTest,
    ::testing::Values(
        TLayerCase{"ini port", "json_rpc_port=8001\n", {}, {}, Port, "8001"},
        TLayerCase{"ini key case", "JSON_RPC_PORT=8001\n", {}, {}, Port, "8001"},
        TLayerCase{"env over ini",
                   "json_rpc_port=8001\n",
                   {{"VESSOR_JSON_RPC_PORT", "8002"}},
                   {},
                   Port,
                   "8002"},
        TLayerCase{"args over env",
                   "json_rpc_port=8001\n",
                   {{"VESSOR_JSON_RPC_PORT", "8002"}},
                   {"--port", "8003"},
                   Port,
                   "8003"},
        TLayerCase{"abc in env keeps ini",
                   "json_rpc_port=8001\n",
                   {{"VESSOR_JSON_RPC_PORT", "abc"}},
                   {},
                   Port,
                   "8001"},
        TLayerCase{"abc in args keeps env",
                   "",
                   {{"VESSOR_JSON_RPC_PORT", "8002"}},
                   {"--json-rpc-port", "abc"},
                   Port,
                   "8002"},
        TLayerCase{"abc in ini keeps default", "json_rpc_port=abc\n", {}, {}, Port, "48088"},
        TLayerCase{
            "VESSOR_PORT when the first is unset", "", {{"VESSOR_PORT", "8004"}}, {}, Port, "8004"},
        TLayerCase{"VESSOR_PORT when the first is empty",
                   "",
                   {{"VESSOR_JSON_RPC_PORT", ""}, {"VESSOR_PORT", "8004"}},
                   {},
                   Port,
                   "8004"},
        TLayerCase{"VESSOR_JSON_RPC_PORT before VESSOR_PORT",
                   "",
                   {{"VESSOR_JSON_RPC_PORT", "8002"}, {"VESSOR_PORT", "8004"}},
                   {},
                   Port,
                   "8002"},
        // A VESSOR_JSON_RPC_PORT that is set is the only port variable read.
        TLayerCase{"VESSOR_JSON_RPC_PORT abc: VESSOR_PORT not read",
                   "json_rpc_port=8001\n",
                   {{"VESSOR_JSON_RPC_PORT", "abc"}, {"VESSOR_PORT", "8004"}},
                   {},
                   Port,
                   "8001"},
        TLayerCase{
            "port 70000 in ini keeps default", "json_rpc_port=70000\n", {}, {}, Port, "48088"},
        TLayerCase{"port 70000 in env keeps ini",
                   "json_rpc_port=8001\n",
                   {{"VESSOR_JSON_RPC_PORT", "70000"}},
                   {},
                   Port,
                   "8001"},
        TLayerCase{"negative port in args keeps ini",
                   "json_rpc_port=8001\n",
                   {},
                   {"--port", "-1"},
                   Port,
                   "8001"},
        TLayerCase{"highest port", "", {}, {"--port", "65535"}, Port, "65535"},
        TLayerCase{"port 0 becomes the default",
                   "json_rpc_port=8001\n",
                   {},
                   {"--port", "0"},
                   Port,
                   "48088"},
        TLayerCase{"--PORT in capitals", "", {}, {"--PORT", "9000"}, Port, "9000"},
        TLayerCase{"first positional is the port", "", {}, {"8090"}, Port, "8090"},
        TLayerCase{"positional port that is no number",
                   "json_rpc_port=8001\n",
                   {},
                   {"debug"},
                   Port,
                   "8001"},
        // A verb is the first argument, so the number after it is the data folder.
        TLayerCase{"verb first: port unchanged", "", {}, {"debug", "48316"}, Port, "48088"},
        TLayerCase{"verb first: data dir from second", "", {}, {"debug", "48316"}, Data, "48316"},
        TLayerCase{
            "flag first: port unchanged", "", {}, {"--no-server-log", "8090"}, Port, "48088"},
        TLayerCase{
            "flag first: data dir from second", "", {}, {"--no-server-log", "8090"}, Data, "8090"},
        TLayerCase{"8090 D:\\kkt: data dir", "", {}, {"8090", "D:\\kkt"}, Data, "D:\\kkt"},
        TLayerCase{"8090 D:\\kkt: port", "", {}, {"8090", "D:\\kkt"}, Port, "8090"},
        TLayerCase{"third argument is no positional",
                   "",
                   {},
                   {"--port", "9000", "8090"},
                   Data,
                   "<default>"},
        TLayerCase{"value of a value option is taken as is",
                   "",
                   {},
                   {"--data-dir", "--port"},
                   Data,
                   "--port"},
        TLayerCase{"trailing --log-dir ignored",
                   "log_dir=/ini/logs\n",
                   {},
                   {"--log-dir"},
                   Log,
                   "/ini/logs"},
        TLayerCase{"ini Yes and a blank", "udp_search_broadcast=Yes \n", {}, {}, Udp, "true"},
        TLayerCase{"ini no", "udp_search_broadcast=no\n", {}, {}, Udp, "false"},
        TLayerCase{"ini maybe keeps default", "udp_search_broadcast=maybe\n", {}, {}, Udp, "true"},
        TLayerCase{"env maybe gives false",
                   "",
                   {{"VESSOR_UDP_SEARCH_BROADCAST", "maybe"}},
                   {},
                   Udp,
                   "false"},
        TLayerCase{"env true with a leading blank gives false",
                   "",
                   {{"VESSOR_UDP_SEARCH_BROADCAST", " true"}},
                   {},
                   Udp,
                   "false"},
        TLayerCase{"env empty changes nothing",
                   "udp_search_broadcast=0\n",
                   {{"VESSOR_UDP_SEARCH_BROADCAST", ""}},
                   {},
                   Udp,
                   "false"},
        TLayerCase{"ini Y", "server_log_verbose_enabled=Y\n", {}, {}, Verbose, "true"},
        TLayerCase{"env ON over ini",
                   "server_log_verbose_enabled=off\n",
                   {{"VESSOR_SERVER_LOG_VERBOSE_ENABLED", "ON"}},
                   {},
                   Verbose,
                   "true"},
        TLayerCase{"off flag over env",
                   "",
                   {{"VESSOR_SERVER_LOG_VERBOSE_ENABLED", "1"}},
                   {"--Disable-Server-Verbose-Log"},
                   Verbose,
                   "false"},
        TLayerCase{"last flag wins",
                   "",
                   {},
                   {"--no-udp-search-broadcast", "--udp-search-broadcast"},
                   Udp,
                   "true"},
        TLayerCase{"env abc keeps ini",
                   "server_log_max_size_mb=7\n",
                   {{"VESSOR_SERVER_LOG_MAX_SIZE_MB", "abc"}},
                   {},
                   MaxSize,
                   "7"},
        TLayerCase{"env -3 normalised to 0",
                   "server_log_max_size_mb=7\n",
                   {{"VESSOR_SERVER_LOG_MAX_SIZE_MB", "-3"}},
                   {},
                   MaxSize,
                   "0"},
        TLayerCase{"beyond 32 bits keeps ini",
                   "server_log_max_size_mb=7\n",
                   {{"VESSOR_SERVER_LOG_MAX_SIZE_MB", "4294967296"}},
                   {},
                   MaxSize,
                   "7"},
        TLayerCase{"64-bit value",
                   "",
                   {},
                   {"--connection-tick-interval-ms", "4294967296"},
                   Tick,
                   "4294967296"},
        TLayerCase{
            "explicit plus sign", "connection_tick_interval_ms=+5000\n", {}, {}, Tick, "5000"},
        TLayerCase{"blanks inside a number keep",
                   "connection_tick_interval_ms=50 00\n",
                   {},
                   {},
                   Tick,
                   "3000"},
        TLayerCase{"empty ini data_dir keeps default", "data_dir=\n", {}, {}, Data, "<default>"},
        TLayerCase{"ini data_dir loses trailing delimiter",
                   "data_dir=/srv/kkt/\n",
                   {},
                   {},
                   Data,
                   "/srv/kkt"},
        TLayerCase{"env data dir over ini",
                   "data_dir=/srv/kkt\n",
                   {{"VESSOR_DATA_DIR", " /env/kkt/ "}},
                   {},
                   Data,
                   "/env/kkt"},
        TLayerCase{"blank env data dir gives default",
                   "data_dir=/srv/kkt\n",
                   {{"VESSOR_DATA_DIR", "   "}},
                   {},
                   Data,
                   "<default>"},
        TLayerCase{"option data dir over env",
                   "",
                   {{"VESSOR_DATA_DIR", "/env/kkt"}},
                   {"--data-dir", "/arg/kkt/"},
                   Data,
                   "/arg/kkt"},
        TLayerCase{
            "empty ini log_dir empties", "log_dir=\n", {{"VESSOR_LOG_DIR", ""}}, {}, Log, ""},
        TLayerCase{"blank env log dir empties",
                   "log_dir=/ini/logs\n",
                   {{"VESSOR_LOG_DIR", " "}},
                   {},
                   Log,
                   ""},
        TLayerCase{
            "times trimmed", "driver_update_time_start= 01:00 \n", {}, {}, TimeStart, "01:00"},
        TLayerCase{"time option trimmed",
                   "driver_update_time_start=01:00\n",
                   {{"VESSOR_DRIVER_UPDATE_TIME_START", " 02:00"}},
                   {"--driver-update-time-start", " 03:00 "},
                   TimeStart,
                   "03:00"},
        TLayerCase{"kkt driver from ini",
                   "kkt_driver= {00000000-0000-0000-0000-000000000001} \n",
                   {},
                   {},
                   Driver,
                   "{00000000-0000-0000-0000-000000000001}"},
        TLayerCase{"kkt driver option",
                   "",
                   {{"VESSOR_KKT_DRIVER", "Env.Driver"}},
                   {"--kkt-driver", "Arg.Driver"},
                   Driver,
                   "Arg.Driver"},
        TLayerCase{"blank kkt driver gives emulator",
                   "kkt_driver=Ini.Driver\n",
                   {{"VESSOR_KKT_DRIVER", "  "}},
                   {},
                   Driver,
                   "emulator"},
        TLayerCase{"access code from ini", "kkt_access_code=42\n", {}, {}, Code, "42"},
        TLayerCase{"access code 100 keeps ini",
                   "kkt_access_code=42\n",
                   {{"VESSOR_KKT_ACCESS_CODE", "100"}},
                   {},
                   Code,
                   "42"},
        TLayerCase{"access code option",
                   "kkt_access_code=42\n",
                   {},
                   {"--kkt-access-code", "7"},
                   Code,
                   "7"},
        TLayerCase{"negative access code keeps",
                   "kkt_access_code=42\n",
                   {},
                   {"--kkt-access-code", "-1"},
                   Code,
                   "42"}));

// Loads one file with each number at 0 and one with each at -5, and compares both with the table.
// No other layer is set, so a rejected value and one that normalisation replaced both end at the
// default here.
TEST_F(ConfigTest, ZeroAndNegativeRules) {
  struct TRule {
    const char* Key;
    // Returns 64 bits so that the 16-bit port, the 32-bit limits and the 64-bit intervals can
    // share one column without loss.
    std::function<std::int64_t(const TVessorConfig&)> Field;
    std::int64_t FromZero;
    std::int64_t FromNegative;
  };
  // Intervals, and timeouts such as the firmware one, do not accept 0 and return to their default.
  // For counts and limits 0 is a valid setting and stays, and only a negative number brings the
  // default back: max_bypass_connections gives 0 from 0 but 100 from -5. The two log limits have 0
  // as default, so both columns are 0.
  const TRule rules[] = {
      {"server_log_max_size_mb", [](auto& c) { return c.ServerLogMaxSizeMb; }, 0, 0},
      {"server_log_max_files", [](auto& c) { return c.ServerLogMaxFiles; }, 0, 0},
      {"connection_tick_interval_ms", [](auto& c) { return c.ConnectionTickIntervalMs; }, 3000,
       3000},
      {"metrics_read_interval_ms", [](auto& c) { return c.MetricsReadIntervalMs; }, 180000, 180000},
      {"udp_search_broadcast_interval_ms", [](auto& c) { return c.UdpSearchBroadcastIntervalMs; },
       3000, 3000},
      {"bypass_idle_timeout_ms", [](auto& c) { return c.BypassIdleTimeoutMs; }, 30000, 30000},
      {"bypass_cleanup_interval_ms", [](auto& c) { return c.BypassCleanupIntervalMs; }, 5000, 5000},
      {"max_bypass_connections", [](auto& c) { return c.MaxBypassConnections; }, 0, 100},
      {"max_bypass_connections_per_ip", [](auto& c) { return c.MaxBypassConnectionsPerIp; }, 0, 10},
      {"max_bypass_connections_per_session",
       [](auto& c) { return c.MaxBypassConnectionsPerSession; }, 0, 5},
      {"max_http_body_bytes", [](auto& c) { return c.MaxHttpBodyBytes; }, 0, 1048576},
      {"max_http_requests_per_ip_per_minute",
       [](auto& c) { return c.MaxHttpRequestsPerIpPerMinute; }, 0, 600},
      {"idempotency_ttl_ms", [](auto& c) { return c.IdempotencyTtlMs; }, 30000, 30000},
      {"idempotency_max_entries", [](auto& c) { return c.IdempotencyMaxEntries; }, 0, 3000},
      {"firmware_update_check_interval_ms", [](auto& c) { return c.FirmwareUpdateCheckIntervalMs; },
       60000, 60000},
      {"firmware_update_after_close_shift_delay_sec",
       [](auto& c) { return c.FirmwareUpdateAfterCloseShiftDelaySec; }, 0, 20},
      {"firmware_update_timeout_sec", [](auto& c) { return c.FirmwareUpdateTimeoutSec; }, 300, 300},
      {"firmware_cancel_timeout_sec", [](auto& c) { return c.FirmwareCancelTimeoutSec; }, 30, 30},
      {"driver_update_check_interval_ms", [](auto& c) { return c.DriverUpdateCheckIntervalMs; },
       60000, 60000},
      {"kkt_access_code", [](auto& c) { return c.KktAccessCode; }, 0, 0},
      {"json_rpc_port", [](auto& c) { return c.JsonRpcPort; }, 48088, 48088},
  };
  std::string zeros = "[server]\n", negatives = "[server]\n";
  for (const auto& r : rules) {
    zeros += std::string(r.Key) + "=0\n";
    negatives += std::string(r.Key) + "=-5\n";
  }
  // Both texts go to the same path, so the first record has to be loaded before the second text
  // overwrites the file.
  WriteIni(zeros);
  TVessorConfig fromZero = Load();
  WriteIni(negatives);
  TVessorConfig fromNegative = Load();
  for (const auto& r : rules) {
    EXPECT_EQ(r.Field(fromZero), r.FromZero) << r.Key << " = 0";
    EXPECT_EQ(r.Field(fromNegative), r.FromNegative) << r.Key << " = -5";
  }
}

// The same empty value ends differently for the two folders: the data folder gets its default
// back, while the log folder stays empty and is only resolved when ResolveLogDirectory is asked.
TEST_F(ConfigTest, EmptyDataDirInIniKeepsDefault) {
  WriteIni("[server]\ndata_dir=\nlog_dir=\n");
  TVessorConfig c = Load();
  EXPECT_EQ(c.DataDir, DataDir);
  EXPECT_EQ(c.LogDir, "");
  EXPECT_EQ(ResolveLogDirectory(c), DataDir + kSep + "logs");
}

TEST_F(ConfigTest, ConfigOptionChoosesTheFileThatIsRead) {
  // The default file exists too and holds another port, so reading 8123 below proves that the
  // chosen file was read in its place and not merged with it.
  WriteIni("[server]\njson_rpc_port=8001\n");
  std::string other = platform::PathToUtf8(Root / "other.ini");
  WriteIni("[server]\njson_rpc_port=8123\n", other);
  // The option is written in capitals to show that its name is matched without regard to case.
  TVessorConfig c = Load({"--CONFIG", other});
  EXPECT_EQ(c.JsonRpcPort, 8123);
  EXPECT_EQ(c.ConfigFile, other);
  // The last one counts; a blank value changes nothing.
  c = Load({"--config", other, "--config", " "});
  EXPECT_EQ(c.JsonRpcPort, 8123);
  EXPECT_EQ(c.ConfigFile, other);
  // An explicit path from the caller comes first.
  TVessorConfig d;
  // Both the caller's path and the option are given, and the port 8001 shows that the option is
  // ignored in that case.
  LoadServerConfig(d, DataDir + kSep + "vessor.ini", {"--config", other});
  EXPECT_EQ(d.JsonRpcPort, 8001);
  EXPECT_EQ(d.ConfigFile, DataDir + kSep + "vessor.ini");
}

// The variable replaces the whole path of the default file, not just its folder. ConfigFile then
// reports the file actually chosen.
TEST_F(ConfigTest, VessorConfigChoosesTheDefaultFileUntrimmed) {
  std::string other = platform::PathToUtf8(Root / "env.ini");
  WriteIni("[server]\njson_rpc_port=8124\n", other);
  SetVar("VESSOR_CONFIG", other);
  EXPECT_EQ(GetDefaultConfigFilePath(), other);
  TVessorConfig c = Load();
  EXPECT_EQ(c.JsonRpcPort, 8124);
  EXPECT_EQ(c.ConfigFile, other);
  // The trailing blank must survive both in the default path and in the loaded record, unlike in
  // the folder settings, which are trimmed. Only the names are compared, not the port.
  SetVar("VESSOR_CONFIG", other + " ");
  EXPECT_EQ(GetDefaultConfigFilePath(), other + " ");
  EXPECT_EQ(Load().ConfigFile, other + " ");
}

TEST_F(ConfigTest, IniThatCannotBeReadFailsTheLoad) {
  // A folder with the name of the ini file exists but cannot be read as a file, which makes the
  // failure without touching access rights. A missing file would load without error.
  std::filesystem::create_directories(platform::Utf8Path(DataDir + kSep + "vessor.ini"));
  TVessorConfig c;
  EXPECT_THROW(LoadServerConfig(c, "", {}), std::runtime_error);
}

// UTF-16 text as little-endian bytes with a byte-order mark (well-formed UTF-8
// of one to three bytes a character in).
std::string Utf16LeWithMark(const std::string& Utf8) {
  // The mark U+FEFF with its low byte first, the sign of little-endian order.
  std::string out = "\xFF\xFE";
  for (std::size_t i = 0; i < Utf8.size();) {
    // Made unsigned because a plain char may be signed: bytes from 0x80 up would then be negative
    // and be taken for single-byte characters below.
    const auto b = static_cast<unsigned char>(Utf8[i]);
    // The first byte tells the length: below 0x80 it stands alone, below 0xE0 it starts two bytes,
    // otherwise three. Four-byte characters are not handled, and a sequence cut short would be
    // read past its end.
    const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : 3;
    // Removes the bits that mark the length and keeps those that belong to the character.
    std::uint32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : (b & 0x0F);
    // Each following byte adds six bits. The bytes D0 94 give 0x10, then 0x10 shifted by six plus
    // 0x14, which is 0x414, the first letter of the folder name used below.
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (Utf8[i + k] & 0x3F);
    // Low byte first, so 0x414 is written as 14 04. Three input bytes carry at most 16 bits, so
    // one unit is enough and no surrogate pair is needed.
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>((c >> 8) & 0xFF);
    i += len;
  }
  return out;
}

// A Cyrillic folder as each editor saves it. Windows-1251 (a Russian Windows'
// ANSI code page) is read as that only on Windows; on Linux the bytes stay.
TEST_F(ConfigTest, CyrillicFolderInEveryEncodingOfTheIni) {
  const std::string folder = platform::PathToUtf8(Root) + kSep + "Данные";
  // The same folder name with one byte per letter, six in all, where the UTF-8 text above has two
  // bytes per letter.
  const std::string ansiFolder = platform::PathToUtf8(Root) + kSep + "\xC4\xE0\xED\xED\xFB\xE5";
  // Every sample has CRLF line ends, so the test also fails if a carriage return stays at the end
  // of the folder.
  std::vector<std::pair<const char*, std::string>> files = {
      {"UTF-8", "[server]\r\ndata_dir=" + folder + "\r\n"},
      {"UTF-8 with a mark", "\xEF\xBB\xBF[server]\r\ndata_dir=" + folder + "\r\n"},
      {"UTF-16 with a mark", Utf16LeWithMark("[server]\r\ndata_dir=" + folder + "\r\n")}};
  // Serves here as the question whether this is Linux, where the single-byte sample would not be
  // converted and could not equal the UTF-8 folder.
  if (!platform::IsServiceManagerStandIn())
    files.emplace_back("Windows-1251", "[server]\r\ndata_dir=" + ansiFolder + "\r\n");
  for (const auto& [name, text] : files) {
    WriteIni(text);
    // The expected value is the UTF-8 folder for each sample, so the encoding of the file must
    // leave no trace in the record.
    EXPECT_EQ(Load().DataDir, folder) << name;
  }
}

// Any bytes are a path on Linux; on Windows a text that is no UTF-8 is none.
TEST_F(ConfigTest, PathSettingThatCannotBecomeAPathNamesTheKeyAndTheFile) {
  TVessorConfig c;
  SetConfigDefaults(c);
  // Checked before the bad folder is set, so that the failure below can only come from that one
  // field.
  EXPECT_NO_THROW(CheckConfigPaths(c));
  c.ConfigFile = "vessor-test.ini";
  // The byte C4 opens a two-byte character, but E0 cannot continue one, so the text is not valid
  // UTF-8.
  c.FirmwareUpdateDir = "fw\xC4\xE0";
  if (platform::IsServiceManagerStandIn()) {
    EXPECT_NO_THROW(CheckConfigPaths(c));
    return;
  }
  // Caught by hand because the message matters, not just the type: it has to name the key and the
  // file so that the user can find the line to correct.
  try {
    CheckConfigPaths(c);
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& e) {
    // Searching backwards from position 0 can only match at the start, so 0 means that the message
    // begins with this text. What follows the colon is left open.
    EXPECT_EQ(std::string(e.what()).rfind(
                  "Setting \"firmware_update_dir\" (config file \"vessor-test.ini\") cannot be a "
                  "path: ",
                  0),
              0u)
        << e.what();
  }
}

TEST_F(ConfigTest, NormalisingTwiceChangesNothing) {
  // The values are put straight into the record, so no layer has filtered them: the access code
  // 123, which loading would refuse, reaches the normalisation and becomes 0.
  TVessorConfig c;
  SetConfigDefaults(c);
  c.JsonRpcPort = 0;
  // Blanks on both sides of a path that ends in a delimiter: the blanks have to go first, or they
  // would hide the delimiter and it would stay.
  c.DataDir = "  /data" + kSep + "  ";
  c.LogDir = " /logs" + kSep;
  c.ServerLogMaxSizeMb = -1;
  c.ConnectionTickIntervalMs = 0;
  c.MaxBypassConnections = -7;
  c.FirmwareUpdateDir = " ";
  c.DriverUpdateDir = "/drv" + kSep + kSep;
  // For this delay 0 is allowed, so a negative number is needed to bring back the default of 20.
  c.FirmwareUpdateAfterCloseShiftDelaySec = -1;
  c.DriverUpdateTimeStart = "\t01:00 ";
  c.KktDriver = " ";
  c.KktAccessCode = 123;
  NormalizeServerConfig(c);
  EXPECT_EQ(c.JsonRpcPort, 48088);
  EXPECT_EQ(c.DataDir, "/data");
  EXPECT_EQ(c.LogDir, "/logs");
  EXPECT_EQ(c.ServerLogMaxSizeMb, 0);
  EXPECT_EQ(c.ConnectionTickIntervalMs, 3000);
  EXPECT_EQ(c.MaxBypassConnections, 100);
  EXPECT_EQ(c.FirmwareUpdateDir, DataDir + kSep + "firmware");
  EXPECT_EQ(c.DriverUpdateDir, "/drv" + kSep);  // one delimiter per pass, as the path rule says
  EXPECT_EQ(c.FirmwareUpdateAfterCloseShiftDelaySec, 20);
  EXPECT_EQ(c.DriverUpdateTimeStart, "01:00");
  EXPECT_EQ(c.KktDriver, "emulator");
  EXPECT_EQ(c.KktAccessCode, 0);
  // A log folder that is set is used as it is, without "logs" added.
  EXPECT_EQ(ResolveLogDirectory(c), "/logs");
}

TEST_F(ConfigTest, LoadedRecordIsAFixedPointOfNormalisation) {
  // Together with the arguments below, this gives loading something to correct in several places:
  // blanks, trailing delimiters, a negative interval and port 0.
  WriteIni("[server]\ndata_dir= /srv/kkt/ \nlog_dir=/l/\nconnection_tick_interval_ms=-1\n");
  TVessorConfig c = Load({"--driver-update-dir", " /d/ ", "--port", "0"});
  // Copied before normalising again, so the comparison of whole records catches a change in any
  // field, not just in those given here. It would fail if loading returned a record before its
  // final clean-up.
  TVessorConfig again = c;
  NormalizeServerConfig(again);
  EXPECT_EQ(again, c);
}

// The rows with a plain slash run on every system, so the slash has to count as a delimiter on
// Windows too, next to the backslash that kSep stands for there. A lone "/" becomes empty, so the
// root folder cannot be expressed, and "/a//" loses just one delimiter.
TEST(ConfigPathRuleTest, TrimsAndDropsOneTrailingDelimiter) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"   ", ""},
      {" /data/ ", "/data"},
      {"C:" + kSep + "data" + kSep, "C:" + kSep + "data"},
      {"/", ""},
      {"/a//", "/a/"},
      {"\t/x\r\n", "/x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(NormalizePath(in), out) << "'" << in << "'";
  // The first text is judged after trimming, so a blank one counts as empty and the second is
  // used, itself put through the path rule.
  EXPECT_EQ(FirstNonEmptyPath(" ", "/b/"), "/b");
  EXPECT_EQ(FirstNonEmptyPath("/a/", "/b"), "/a");
}

TEST(ConfigOptionsTest, ValueOptionsAreKnownWithoutRegardToCase) {
  // Options that are followed by a value, some in capitals.
  for (const char* o : {"--port", "--JSON-RPC-PORT", "--data-dir", "--log-dir", "--config",
                        "--driver-update-time-end", "--kkt-driver", "--kkt-access-code"})
    EXPECT_TRUE(IsConfigValueOption(o)) << o;
  // Flags and verbs stand alone. Were "--no-server-log" counted as a value option, the scan for a
  // verb would skip the argument after it and miss "debug" in "--no-server-log debug".
  for (const char* o : {"--no-server-log", "install", "debug", "--version", "--discover-helper"})
    EXPECT_FALSE(IsConfigValueOption(o)) << o;
}

}  // namespace
}  // namespace vessor
