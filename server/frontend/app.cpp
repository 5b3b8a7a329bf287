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

// The effective configuration, in the log's fixed order. The device access
// code is a secret and is never written.
void LogStartConfig(const TVessorConfig& C, const std::string& LogDir) {
  LogInfo("Config file: " + C.ConfigFile);
  // Without its ini file the server runs on the built-in defaults, the UDP
  // search broadcast on: say so at every start, with the path looked for.
  std::error_code missing;
  if (!C.ConfigFile.empty() && !std::filesystem::exists(platform::Utf8Path(C.ConfigFile), missing))
    LogWarn("Config file not found: " + C.ConfigFile + "; the built-in defaults apply");
  LogInfo("Data directory: " + C.DataDir);
  // The log folder as resolved, not as configured.
  TVessorConfig shown = C;
  shown.LogDir = LogDir;
  LogDebugEvent("app.start.config", ConfigLogDetail(shown, EConfigLog::StartDetail));
  if (C.ServerLogEnabled) LogInfo("Log directory: " + LogDir);
  if (C.ServerLogVerboseEnabled) LogDebug("Verbose logging is enabled");
  for (const std::string& line : ConfigLogLines(C)) LogInfo(line);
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
