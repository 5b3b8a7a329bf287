// The program vorrin: its command line ("/INSTALL", "/UNINSTALL", "/SILENT",
// as "-" or "/" switches in any letter case) and the service host that runs the
// module under the service control manager (on Linux, the systemd stand-in).
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pppservice/quellmark_module.h"
#include "server/foundation/service_progress.h"
#include "server/platform/service_host.h"
#include "server/platform/thread.h"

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
  void ServiceMain();
  // The control handler (on the dispatcher's thread).
  void Control(std::uint32_t Code);

 private:
  void Report(std::uint32_t State, std::uint32_t ExitCode, std::uint32_t WaitHint);

  vessor::platform::IServiceManager& Manager;
  Tquellmark& Module;
  std::uint32_t ProgressEveryMs;
  std::mutex Mutex;
  vessor::platform::TServiceStatusHandle Handle = 0;
  std::uint32_t State = 0;
  std::uint32_t CheckPoint = 0;
  vessor::platform::TWakeEvent StopEvent;
};

}  // namespace quellmark
