// The executable's command line and its service host: the verbs (install,
// uninstall, debug, version, help), the Windows service main function with its
// control handler and status reports, the start thread, and the console debug
// mode. The application object plugs in through IServiceApplication.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/foundation/config.h"
#include "server/foundation/service_application.h"
#include "server/platform/mutex.h"
#include "server/platform/service_host.h"
#include "server/platform/service_progress.h"
#include "server/platform/thread.h"
#include "server/platform/thread_annotations.h"

namespace vessor {

inline constexpr const char* kServiceName = "vessor64";
inline constexpr const char* kServiceDisplayName = "Tandrel: Pelliton (64-bit)";
inline constexpr const char* kServiceDescription = "JSON-RPC сервер для управления ККТ";

struct TMainProgramHooks {
  TServiceApplicationFactory CreateApplication;
  // The discovery-helper mode: the exit code when the command line asks for it.
  std::function<std::optional<int>(const std::vector<std::string>& Args)> DiscoveryHelper;
  // The debug mode's wait for the console; by default Enter, the end of
  // standard input, or a stop request (Ctrl+C, SIGTERM).
  std::function<void()> WaitForConsoleStop;
  // The service manager; by default the system's.
  platform::IServiceManager* ServiceManager = nullptr;
};

enum class EVerb { None, Install, Uninstall, Debug, Version, Help };

// True when any argument equals Switch without regard to ASCII case. The value
// of a value-taking option is not an argument of its own here, so
// "--data-dir install" names a folder and asks for no install.
bool HasCmdParam(const std::vector<std::string>& Args, const std::string& Switch);
// The first verb in the order install, uninstall, debug, version, help.
EVerb FindVerb(const std::vector<std::string>& Args);

// The program: Args are the arguments after the program name; console output
// goes to Out. Returns the process exit code.
int MainProgram(const std::vector<std::string>& Args, const TMainProgramHooks& Hooks,
                std::ostream& Out);

void PrintUsage(std::ostream& Out);
void PrintVersion(std::ostream& Out);
// Throw platform::EOSError when the service manager refuses.
void InstallService(platform::IServiceManager& Manager, std::ostream& Out);
void UninstallService(platform::IServiceManager& Manager, std::ostream& Out);
// Throws std::runtime_error with the application's LastError when it cannot start.
void RunDebugMode(const std::vector<std::string>& Args, const TMainProgramHooks& Hooks,
                  std::ostream& Out);

// Runs TVessorApp.Start once on a 4 MiB thread of its own.
class TServiceStartThread {
 public:
  TServiceStartThread(IServiceApplication* App, const TVessorConfig& Config);
  ~TServiceStartThread();  // waits for the thread
  void Start();
  // True when the thread has ended within TimeoutMs.
  bool WaitFor(std::uint32_t TimeoutMs);
  std::int32_t ResultCode() const { return Result.load(); }
  // Read only after the thread ended.
  std::string ErrorMessage() const EXCLUDES(Mutex);

 private:
  void Execute() EXCLUDES(Mutex);

  IServiceApplication* App;
  TVessorConfig Config;
  std::atomic<std::int32_t> Result{-1};
  mutable TMutex Mutex;
  std::string Error GUARDED_BY(Mutex);
  platform::TThread Thread;
};

// The program-wide state of one service run: the status record, its checkpoint
// counter, the status handle and the stop event.
class TServiceHost {
 public:
  // ProgressEveryMs: how often a running stop step is reported again.
  TServiceHost(platform::IServiceManager& Manager, TServiceApplicationFactory CreateApplication,
               std::vector<std::string> Args,
               std::uint32_t ProgressEveryMs = TPendingProgress::kReportEveryMs);

  // The service main function (on the service manager's thread).
  void ServiceMain();
  // The control handler (on the dispatcher's thread).
  void ServiceCtrlHandler(std::uint32_t Control);
  void ReportServiceStatus(std::uint32_t State, std::uint32_t ExitCode, std::uint32_t WaitHint)
      EXCLUDES(StatusMutex);

 private:
  platform::IServiceManager& Manager;
  TServiceApplicationFactory CreateApplication;
  std::vector<std::string> Args;
  std::uint32_t ProgressEveryMs;
  TMutex StatusMutex;
  platform::TServiceStatus Status GUARDED_BY(StatusMutex);
  std::uint32_t CheckPoint GUARDED_BY(StatusMutex) = 0;
  platform::TServiceStatusHandle StatusHandle GUARDED_BY(StatusMutex) = 0;
  platform::TWakeEvent StopEvent;  // manual reset
};

}  // namespace vessor
