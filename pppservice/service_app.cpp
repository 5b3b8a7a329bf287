/*
 * Turns the command line into an install, an uninstall or a service run of one module. In a run
 * the dispatcher enters ServiceMain, which starts the module, waits and stops it, while Control
 * answers the manager and wakes that wait. Both go through Report, where Mutex guards the handle,
 * state and checkpoint they share. The module is created before any action and destroyed before
 * the log file is released.
 */
#include "pppservice/service_app.h"

#include <exception>
#include <ostream>

#include "pppservice/log_file.h"
#include "server/text/text_utils.h"

namespace quellmark {

namespace {

namespace sp = vessor::platform;

// Numbers of the service manager that the server's service host has no use for.
constexpr std::uint32_t kServiceContinuePending = 5;
constexpr std::uint32_t kServicePaused = 7;
constexpr std::uint32_t kServiceControlContinue = 3;
constexpr std::uint32_t kServiceAcceptPauseContinue = 2;

}  // namespace

// The size test rejects an empty argument before its first character is read, and a lone "-" too.
// One character is stripped, so "/install" matches INSTALL but "--INSTALL" does not.
bool FindCmdLineSwitch(const std::vector<std::string>& Args, const std::string& Name) {
  for (const std::string& a : Args)
    if (a.size() > 1 && (a[0] == '/' || a[0] == '-') &&
        vessor::EqualsNoCase(std::string_view(a).substr(1), Name))
      return true;
  return false;
}

int VorrinMain(const std::vector<std::string>& Args, sp::IServiceManager& Manager,
               std::ostream& Out,
               const std::function<std::unique_ptr<Tquellmark>()>& CreateModule) {
  const bool install = FindCmdLineSwitch(Args, "INSTALL");
  const bool uninstall = FindCmdLineSwitch(Args, "UNINSTALL");
  const bool silent = FindCmdLineSwitch(Args, "SILENT");
  std::unique_ptr<Tquellmark> module = CreateModule();
  int code = 0;
  try {
    // Install wins when both switches are given. The silent switch mutes the texts here except a
    // dispatcher failure, and does not change the exit code.
    if (install) {
      const std::uint32_t descriptionError =
          Manager.Install({kServiceName, kServiceDisplayName, kServiceDescription});
      if (descriptionError != 0 && !silent)
        Out << "Warning: failed to set service description. Error: " << descriptionError << "\n";
      // Caught here so that a refused event-log source stays a warning: the service is already
      // installed and the exit code remains 0.
      try {
        module->ServiceAfterInstall();
      } catch (const sp::EOSError& e) {
        if (!silent)
          Out << "Warning: failed to register the event-log source. Error: " << e.Code << "\n";
      }
      if (!silent) Out << "Windows service installed: " << kServiceName << "\n";
    } else if (uninstall) {
      Manager.Uninstall(kServiceName);
      module->ServiceAfterUninstall();
      if (!silent) Out << "Windows service uninstalled: " << kServiceName << "\n";
    } else {
      // The host keeps references to Manager and the module and ends with this branch, before the
      // module is reset.
      TQuellmarkServiceHost host(Manager, *module);
      const std::uint32_t error =
          Manager.RunDispatcher(kServiceName, [&host] { host.ServiceMain(); });
      if (error != 0) {
        Out << "Failed to start service dispatcher. Error: " << error << "\n";
        code = 1;
      }
    }
  } catch (const sp::EOSError& e) {
    if (!silent) Out << "EOSError: " << e.what() << "\n";
    code = 1;
  } catch (const std::exception& e) {
    if (!silent) Out << "Exception: " << e.what() << "\n";
    code = 1;
  }
  Out.flush();
  // This order keeps the log file available while the module's destructor stops its links.
  module.reset();
  ReleaseLogFile();
  return code;
}

TQuellmarkServiceHost::TQuellmarkServiceHost(sp::IServiceManager& Manager, Tquellmark& Module,
                                             std::uint32_t ProgressEveryMs)
    : Manager(Manager), Module(Module), ProgressEveryMs(ProgressEveryMs) {}

void TQuellmarkServiceHost::Report(std::uint32_t NewState, std::uint32_t ExitCode,
                                   std::uint32_t WaitHint) {
  sp::TServiceStatus status;
  sp::TServiceStatusHandle handle;
  {
    vessor::TMutexLock lock(Mutex);
    State = NewState;
    status.CurrentState = NewState;
    status.Win32ExitCode = ExitCode;
    status.WaitHint = WaitHint;
    const bool pending = NewState == sp::kServiceStartPending ||
                         NewState == sp::kServiceStopPending || NewState == kServiceContinuePending;
    // The checkpoint rises with each pending report and returns to 0 in a settled state: start
    // pending 1, 2, 3, running 0, then stop pending 1.
    status.CheckPoint = pending ? ++CheckPoint : (CheckPoint = 0);
    // Controls are accepted when running or paused; in pending and stopped states the mask keeps
    // its default.
    if (!pending && NewState != sp::kServiceStopped)
      status.ControlsAccepted =
          sp::kServiceAcceptStop | kServiceAcceptPauseContinue | sp::kServiceAcceptShutdown;
    handle = Handle;
  }
  // Called after the lock is released, so the manager is not entered with Mutex held. Until
  // ServiceMain has stored a handle, the state is recorded but not sent.
  if (handle != 0) Manager.SetStatus(handle, status);
}

void TQuellmarkServiceHost::Control(std::uint32_t Code) {
  std::uint32_t state;
  {
    vessor::TMutexLock lock(Mutex);
    state = State;
  }
  switch (Code) {
    case sp::kServiceControlStop:
    case sp::kServiceControlShutdown:
      // Stop pending is reported before the event is set. The other way round, ServiceMain could
      // wake and report stopped first, and this report would then overwrite the final state.
      Report(sp::kServiceStopPending, 0, kServiceWaitHintMs);
      StopEvent.Set();
      break;
    // No pause handler: a paused service keeps its links, as a running one.
    case sp::kServiceControlPause:
      // Pause counts only while running and continue only while paused, so neither can replace a
      // pending state.
      if (state == sp::kServiceRunning) Report(kServicePaused, 0, 0);
      break;
    case kServiceControlContinue:
      if (state == kServicePaused) Report(sp::kServiceRunning, 0, 0);
      break;
    case sp::kServiceControlInterrogate:
      Report(state, 0, 0);
      break;
    default:
      break;
  }
}

void TQuellmarkServiceHost::ServiceMain() {
  const sp::TServiceStatusHandle handle =
      Manager.RegisterControlHandler(kServiceName, [this](std::uint32_t Code) { Control(Code); });
  if (handle == 0) return;
  {
    vessor::TMutexLock lock(Mutex);
    Handle = handle;
  }
  bool started;
  {
    // Each bounded step of the start is announced with its bound; while it
    // runs within it, start pending is reported again with a rising checkpoint.
    vessor::TPendingProgress progress(
        [this](std::uint32_t WaitHintMs) { Report(sp::kServiceStartPending, 0, WaitHintMs); },
        ProgressEveryMs);
    // Gives the manager a first hint before the module announces its own steps. The block ends the
    // progress object before the outcome is reported.
    progress.BeginStep(kServiceWaitHintMs);
    started = Module.ServiceStart(progress);
  }
  if (!started) {
    // No ServiceStop is needed here, because a failed ServiceStart has already stopped its links
    // and deleted its rules.
    Report(sp::kServiceStopped, sp::kErrorServiceSpecificError, 0);
    return;
  }
  Report(sp::kServiceRunning, 0, 0);
  // A wait that ends without the event simply begins again, so only a stop or shutdown control
  // leads on.
  while (!StopEvent.WaitFor(60000, false)) {
  }
  {
    vessor::TPendingProgress progress(
        [this](std::uint32_t WaitHintMs) { Report(sp::kServiceStopPending, 0, WaitHintMs); },
        ProgressEveryMs);
    progress.BeginStep(kServiceWaitHintMs);
    Module.ServiceStop(progress);
  }
  Report(sp::kServiceStopped, 0, 0);
}

}  // namespace quellmark
