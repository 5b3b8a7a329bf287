// The program vorrin: its command line ("/INSTALL", "/UNINSTALL", "/SILENT",
// as "-" or "/" switches in any letter case) and the service host that runs the
// module under the service control manager (on Linux, the systemd stand-in).
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "pppservice/quellmark_module.h"
#include "server/platform/mutex.h"
#include "server/platform/service_host.h"
#include "server/platform/service_progress.h"
#include "server/platform/thread.h"
#include "server/platform/thread_annotations.h"

namespace quellmark {

// True when an argument is "/" or "-" followed by Name, without regard to case.
bool FindCmdLineSwitch(const std::vector<std::string>& Args, const std::string& Name);

// The program: Args after the program name, console texts to Out; returns the
// exit code. The module is created first (also for installing and removing).
int VorrinMain(const std::vector<std::string>& Args, vessor::platform::IServiceManager& Manager,
               std::ostream& Out, const std::function<std::unique_ptr<Tquellmark>()>& CreateModule);

// One service run of the module: status reports, the control handler and the
// start and stop on the service thread.
class TQuellmarkServiceHost {
 public:
  // ProgressEveryMs: how often a running start or stop step is reported again.
  TQuellmarkServiceHost(vessor::platform::IServiceManager& Manager, Tquellmark& Module,
                        std::uint32_t ProgressEveryMs = vessor::TPendingProgress::kReportEveryMs);

  // The service main function (on the service manager's thread).
  void ServiceMain() EXCLUDES(Mutex);
  // The control handler (on the dispatcher's thread).
  void Control(std::uint32_t Code) EXCLUDES(Mutex);

 private:
  void Report(std::uint32_t State, std::uint32_t ExitCode, std::uint32_t WaitHint) EXCLUDES(Mutex);

  vessor::platform::IServiceManager& Manager;
  Tquellmark& Module;
  std::uint32_t ProgressEveryMs;
  vessor::TMutex Mutex;
  vessor::platform::TServiceStatusHandle Handle GUARDED_BY(Mutex) = 0;
  std::uint32_t State GUARDED_BY(Mutex) = 0;
  std::uint32_t CheckPoint GUARDED_BY(Mutex) = 0;
  vessor::platform::TWakeEvent StopEvent;
};

}  // namespace quellmark
