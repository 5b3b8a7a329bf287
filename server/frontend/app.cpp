#include "server/frontend/app.h"

#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "server/foundation/api_types.h"
#include "server/foundation/errors.h"
#include "server/foundation/logger.h"
#include "server/frontend/http.h"
#include "server/platform/folders.h"
#include "server/platform/fs_path.h"
#include "server/runtime/discovery.h"
#include "server/runtime/kkt_driver.h"

namespace vessor {

namespace {

std::string Bool(bool Value) {
  return BoolToLogText(Value);
}

std::string StartConfigDetail(const TVessorConfig& C, const std::string& LogDir) {
  using std::to_string;
  return "port=" + to_string(C.JsonRpcPort) + ", data_dir=" + C.DataDir + ", log_dir=" + LogDir +
         ", server_log_enabled=" + Bool(C.ServerLogEnabled) +
         ", server_log_verbose_enabled=" + Bool(C.ServerLogVerboseEnabled) +
         ", server_log_max_size_mb=" + to_string(C.ServerLogMaxSizeMb) +
         ", server_log_max_files=" + to_string(C.ServerLogMaxFiles) +
         ", bypass_kkt_log_enabled=" + Bool(C.BypassKktLogEnabled) +
         ", registered_kkt_driver_log_enabled=" + Bool(C.RegisteredKktDriverLogEnabled) +
         ", bypass_shared_enabled=" + Bool(C.BypassSharedEnabled) +
         ", auto_register_by_connection_params=" + Bool(C.AutoRegisterByConnectionParams) +
         ", connection_tick_interval_ms=" + to_string(C.ConnectionTickIntervalMs) +
         ", metrics_read_interval_ms=" + to_string(C.MetricsReadIntervalMs) +
         ", udp_search_broadcast=" + Bool(C.UdpSearchBroadcast) +
         ", udp_search_broadcast_interval_ms=" + to_string(C.UdpSearchBroadcastIntervalMs) +
         ", bypass_idle_timeout_ms=" + to_string(C.BypassIdleTimeoutMs) +
         ", bypass_cleanup_interval_ms=" + to_string(C.BypassCleanupIntervalMs) +
         ", max_bypass_connections=" + to_string(C.MaxBypassConnections) +
         ", max_bypass_connections_per_ip=" + to_string(C.MaxBypassConnectionsPerIp) +
         ", max_bypass_connections_per_session=" + to_string(C.MaxBypassConnectionsPerSession) +
         ", max_http_body_bytes=" + to_string(C.MaxHttpBodyBytes) +
         ", max_http_requests_per_ip_per_minute=" + to_string(C.MaxHttpRequestsPerIpPerMinute) +
         ", idempotency_ttl_ms=" + to_string(C.IdempotencyTtlMs) +
         ", idempotency_max_entries=" + to_string(C.IdempotencyMaxEntries) +
         ", firmware_update_enabled=" + Bool(C.FirmwareUpdateEnabled) +
         ", firmware_update_dir=" + C.FirmwareUpdateDir +
         ", firmware_update_check_interval_ms=" + to_string(C.FirmwareUpdateCheckIntervalMs) +
         ", firmware_update_after_close_shift_delay_sec=" +
         to_string(C.FirmwareUpdateAfterCloseShiftDelaySec) +
         ", firmware_update_timeout_sec=" + to_string(C.FirmwareUpdateTimeoutSec) +
         ", firmware_cancel_timeout_sec=" + to_string(C.FirmwareCancelTimeoutSec) +
         ", driver_update_enabled=" + Bool(C.DriverUpdateEnabled) +
         ", driver_update_dir=" + C.DriverUpdateDir +
         ", driver_update_check_interval_ms=" + to_string(C.DriverUpdateCheckIntervalMs) +
         ", driver_update_time_start=" + C.DriverUpdateTimeStart +
         ", driver_update_time_end=" + C.DriverUpdateTimeEnd;
}

// The effective configuration, in the log's fixed order. The device access
// code is a secret and is never written.
void LogStartConfig(const TVessorConfig& C, const std::string& LogDir) {
  using std::to_string;
  LogInfo("Config file: " + C.ConfigFile);
  // Without its ini file the server runs on the built-in defaults, the UDP
  // search broadcast on: say so at every start, with the path looked for.
  std::error_code missing;
  if (!C.ConfigFile.empty() && !std::filesystem::exists(platform::Utf8Path(C.ConfigFile), missing))
    LogWarn("Config file not found: " + C.ConfigFile + "; the built-in defaults apply");
  LogInfo("Data directory: " + C.DataDir);
  LogDebugEvent("app.start.config", StartConfigDetail(C, LogDir));
  if (C.ServerLogEnabled) LogInfo("Log directory: " + LogDir);
  if (C.ServerLogVerboseEnabled) LogDebug("Verbose logging is enabled");
  LogInfo("Connection tick interval: " + to_string(C.ConnectionTickIntervalMs) + " ms");
  LogInfo("Metrics read interval: " + to_string(C.MetricsReadIntervalMs) + " ms");
  LogInfo("UDP search broadcast: enabled=" + Bool(C.UdpSearchBroadcast) +
          ", interval_ms=" + to_string(C.UdpSearchBroadcastIntervalMs));
  LogInfo("Registered KKT native driver log: " + Bool(C.RegisteredKktDriverLogEnabled));
  LogInfo("Bypass shared mode: " + Bool(C.BypassSharedEnabled));
  LogInfo("Bypass idle timeout: " + to_string(C.BypassIdleTimeoutMs) + " ms");
  LogInfo("Bypass cleanup interval: " + to_string(C.BypassCleanupIntervalMs) + " ms");
  LogInfo("Bypass limits: total=" + to_string(C.MaxBypassConnections) +
          ", per_ip=" + to_string(C.MaxBypassConnectionsPerIp) +
          ", per_session=" + to_string(C.MaxBypassConnectionsPerSession));
  LogInfo("HTTP limits: max_body_bytes=" + to_string(C.MaxHttpBodyBytes) +
          ", max_requests_per_ip_per_minute=" + to_string(C.MaxHttpRequestsPerIpPerMinute));
  LogInfo("Idempotency cache: ttl_ms=" + to_string(C.IdempotencyTtlMs) +
          ", max_entries=" + to_string(C.IdempotencyMaxEntries));
  LogInfo("Firmware update monitor: enabled=" + Bool(C.FirmwareUpdateEnabled) +
          ", dir=" + C.FirmwareUpdateDir +
          ", check_interval_ms=" + to_string(C.FirmwareUpdateCheckIntervalMs) +
          ", after_close_shift_delay_sec=" + to_string(C.FirmwareUpdateAfterCloseShiftDelaySec) +
          ", timeout_sec=" + to_string(C.FirmwareUpdateTimeoutSec) +
          ", cancel_timeout_sec=" + to_string(C.FirmwareCancelTimeoutSec));
  LogInfo("Driver update monitor: enabled=" + Bool(C.DriverUpdateEnabled) + ", dir=" +
          C.DriverUpdateDir + ", check_interval_ms=" + to_string(C.DriverUpdateCheckIntervalMs) +
          ", time_start=" + C.DriverUpdateTimeStart + ", time_end=" + C.DriverUpdateTimeEnd);
}

}  // namespace

TVessorApp::TVessorApp(std::string ListenAddress) : ListenAddress(std::move(ListenAddress)) {}

TVessorApp::~TVessorApp() {
  Stop();
}

void TVessorApp::EnsureDirectory(const std::string& Path, const std::string& What) {
  if (TrimText(Path).empty()) throw std::runtime_error(What + " is empty");
  // A server without its folder would run with a console-only log and refuse
  // every registration: it does not start.
  const std::string problem = platform::CreateFolders(Path);
  if (!problem.empty())
    throw std::runtime_error(What + " \"" + Path + "\" cannot be created: " + problem);
}

std::int32_t TVessorApp::Start(const TVessorConfig& Config) {
  TVessorConfig cfg = Config;
  try {
    NormalizeServerConfig(cfg);
    CheckConfigPaths(cfg);
  } catch (...) {
    TMutexLock lock(AppLock);
    if (AppServer || Starting) return 1;
    FLastError = ExceptionMessage(std::current_exception());
    return -1;
  }
  {
    TMutexLock lock(AppLock);
    if (AppServer || Starting) return 1;
    Starting = true;
    AppConfig = cfg;
    FLastError.clear();
  }

  std::unique_ptr<TKktHttpServer> server;
  bool logOpen = false;
  try {
    EnsureDirectory(cfg.DataDir, "Data directory");
    const std::string logDir = ResolveLogDirectory(cfg);
    {
      TMutexLock lock(LogStateLock);
      InitLogger(logDir, cfg.ServerLogEnabled, cfg.ServerLogVerboseEnabled, cfg.ServerLogMaxSizeMb,
                 cfg.ServerLogMaxFiles);
      logOpen = true;
    }
    LogStartConfig(cfg, logDir);

    // Every driver made from now on, and every discovery helper child, uses
    // the configured outside driver.
    TKktDriverSettings driver;
    driver.DriverClass = cfg.KktDriver;
    driver.AccessCode = cfg.KktAccessCode;
    SetDefaultKktDriverSettings(driver);
    if (!PublishKktDriverForDiscoveryHelper(cfg.KktDriver))
      LogWarn("Cannot pass the KKT driver setting to the discovery helper");

    server = std::make_unique<TKktHttpServer>(
        TKktHttpServerSettings{.Config = cfg, .ListenAddress = ListenAddress});
    server->Start();
    // Written before the server is handed over: from then on a Stop may close the log.
    LogInfo("vessor started on port " + std::to_string(server->Port()));
    TMutexLock lock(AppLock);
    AppServer = std::move(server);
    Starting = false;
    return 0;
  } catch (...) {
    const std::string message = ExceptionMessage(std::current_exception());
    // Stops what the server had started and waits for its threads, so none
    // of them logs after the log is closed.
    server.reset();
    if (logOpen) {
      TMutexLock lock(LogStateLock);
      FinalizeLogger();
    }
    TMutexLock lock(AppLock);
    FLastError = message;
    Starting = false;
    return -1;
  }
}

std::int32_t TVessorApp::Stop(IStepProgress& Progress) {
  {
    TMutexLock lock(LogStateLock);
    LogDebugEvent("app.stop.called", "");
  }
  TMutexLock lock(AppLock);
  if (!AppServer) return 1;
  try {
    LogInfo("Stopping vessor application");
    AppServer->Stop(Progress);
    AppServer.reset();
    LogInfo("vessor stopped");
    TMutexLock logLock(LogStateLock);
    FinalizeLogger();
    return 0;
  } catch (...) {
    FLastError = ExceptionMessage(std::current_exception());
    return -1;
  }
}

std::string TVessorApp::LastError() const {
  TMutexLock lock(AppLock);
  return FLastError;
}

TVessorConfig TVessorApp::Config() const {
  TMutexLock lock(AppLock);
  return AppConfig;
}

std::uint16_t TVessorApp::ServerPort() const {
  TMutexLock lock(AppLock);
  return AppServer ? AppServer->Port() : 0;
}

}  // namespace vessor
