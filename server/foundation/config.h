// The server's configuration record and its loading from four layers: built-in
// defaults, the section "server" of an ini file, one environment variable per
// setting ("VESSOR_" and the key in upper case) and command-line options; then a
// normalisation that trims paths and puts back defaults for values out of range.
//
// Everything here is a plain function over a value record: no state, no thread.
// The functions read the environment and the file system, so call them while no
// other thread changes the environment. Only an ini file that exists but cannot
// be read raises (std::runtime_error); bad values keep the previous layer's value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vessor {

inline constexpr std::uint16_t kDefaultJsonRpcPort = 48088;
inline constexpr const char* kConfigSection = "server";
inline constexpr const char* kEmulatorKktDriver = "emulator";

struct TVessorConfig {
  std::uint16_t JsonRpcPort = kDefaultJsonRpcPort;
  std::string DataDir;
  std::string LogDir;
  bool ServerLogEnabled = true;
  bool ServerLogVerboseEnabled = false;
  std::int32_t ServerLogMaxSizeMb = 0;
  std::int32_t ServerLogMaxFiles = 0;
  bool BypassKktLogEnabled = false;
  bool RegisteredKktDriverLogEnabled = false;
  bool BypassSharedEnabled = true;
  bool AutoRegisterByConnectionParams = false;
  std::int64_t ConnectionTickIntervalMs = 3000;
  std::int64_t MetricsReadIntervalMs = 180000;
  bool UdpSearchBroadcast = true;
  std::int64_t UdpSearchBroadcastIntervalMs = 3000;
  std::int64_t BypassIdleTimeoutMs = 30000;
  std::int64_t BypassCleanupIntervalMs = 5000;
  std::int32_t MaxBypassConnections = 100;
  std::int32_t MaxBypassConnectionsPerIp = 10;
  std::int32_t MaxBypassConnectionsPerSession = 5;
  std::int32_t MaxHttpBodyBytes = 1048576;
  std::int32_t MaxHttpRequestsPerIpPerMinute = 600;
  std::int64_t IdempotencyTtlMs = 30000;
  std::int32_t IdempotencyMaxEntries = 3000;
  bool FirmwareUpdateEnabled = false;
  std::string FirmwareUpdateDir;
  std::int64_t FirmwareUpdateCheckIntervalMs = 60000;
  std::int64_t FirmwareUpdateAfterCloseShiftDelaySec = 20;
  std::int64_t FirmwareUpdateTimeoutSec = 300;
  std::int64_t FirmwareCancelTimeoutSec = 30;
  // Certificates trusted for firmware downloads instead of the system's (tests).
  std::string FirmwareUpdateCaFile;
  bool DriverUpdateEnabled = false;
  std::string DriverUpdateDir;
  std::int64_t DriverUpdateCheckIntervalMs = 60000;
  std::string DriverUpdateTimeStart;
  std::string DriverUpdateTimeEnd;
  std::string ConfigFile;
  // The outside driver: "emulator", or on Windows the COM class (ProgID or
  // braced CLSID) of the installed driver.
  std::string KktDriver = kEmulatorKktDriver;
  // The device access code (0..99) written before status and metrics queries.
  // A secret of the device: never write it to a log.
  std::int32_t KktAccessCode = 0;

  bool operator==(const TVessorConfig&) const = default;
};

// Defaults, the ini file (ConfigPath when not empty, else the file named by the
// last "--config" option, else GetDefaultConfigFilePath), the environment, the
// command line (Args: the arguments after the program name), normalisation.
void LoadServerConfig(TVessorConfig& Config, const std::string& ConfigPath,
                      const std::vector<std::string>& Args);

// The built-in defaults above (no paths filled in): the one source of the
// default values of the settings records built from the configuration.
const TVessorConfig& BuiltInConfigDefaults();
void SetConfigDefaults(TVessorConfig& Config);
// Applying it twice changes nothing.
void NormalizeServerConfig(TVessorConfig& Config);
// Throws std::runtime_error naming the setting and the ini file when the text of
// a folder or file setting cannot become a path on this system (before anything
// of the start uses it).
void CheckConfigPaths(const TVessorConfig& Config);
void ApplyEnvironmentOverrides(TVessorConfig& Config);
void ApplyCommandLineOverrides(TVessorConfig& Config, const std::vector<std::string>& Args);

// The lists of settings the log shows, each in its own fixed order; the device
// access code is in none.
enum class EConfigLog {
  StartDetail,   // the start's "app.start.config" event: the settings by key
  CreateDetail,  // the server's "http.server.create" event: the service settings by key
};
// "name=value, name=value, ..." of the list's settings (the port as "port").
std::string ConfigLogDetail(const TVessorConfig& Config, EConfigLog List);
// The start's summary lines, one per group of settings ("Connection tick interval:
// 3000 ms", "Bypass limits: total=100, per_ip=10, per_session=5", ...).
std::vector<std::string> ConfigLogLines(const TVessorConfig& Config);

// The server-log directory: LogDir, else the data directory with "logs", else
// the executable's folder with "logs".
std::string ResolveLogDirectory(const TVessorConfig& Config);

// VESSOR_CONFIG when non-empty, else the default data directory with "vessor.ini".
std::string GetDefaultConfigFilePath();
// The default data directory (never the configured one) with "firmware".
std::string DefaultFirmwareUpdateDir();
inline std::uint16_t DefaultJsonRpcPort() {
  return kDefaultJsonRpcPort;
}

// True when Arg (without regard to ASCII case) is a configuration option that
// takes the next argument as its value; the verb scan skips those values.
bool IsConfigValueOption(const std::string& Arg);

// The path rule: trim blanks, then drop one trailing path delimiter.
std::string NormalizePath(const std::string& Path);
// The path rule of First, or of Second when that gives an empty text.
std::string FirstNonEmptyPath(const std::string& First, const std::string& Second);

}  // namespace vessor
