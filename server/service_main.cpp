/*
 * Picks one action from the command line and runs it: install or remove the service, run the
 * application in the console, print text, or, with no verb, hand control to the service
 * dispatcher. In that last case TServiceHost::ServiceMain creates the application, starts it on a
 * TServiceStartThread and then waits for the stop event. ServiceCtrlHandler sets that event from
 * another thread, and both sides report through ReportServiceStatus, which guards the shared
 * status record and check point with StatusMutex. The control handler has to be registered before
 * the first report, and the start thread has to end before the application is freed.
 */
#include "server/service_main.h"

#include <exception>
#include <ostream>
#include <stdexcept>

#include "server/foundation/build_info.h"
#include "server/foundation/logger.h"
#include "server/text/text_utils.h"

namespace vessor {

namespace {

// Ten slices of 100 ms put about one second between start pending reports, against a hint of 30000
// ms.
constexpr std::uint32_t kStartWaitSliceMs = 100;
// While the start runs, start pending is reported again with a new check point
// this often, well inside the wait hint, so the service manager keeps waiting.
constexpr std::uint32_t kCheckPointEverySlices = 10;
constexpr std::uint32_t kPendingWaitHintMs = 30000;
constexpr std::uint32_t kStartThreadStopWaitMs = 30000;

// Value-taking options outside the configuration: the discovery helper's time-out.
bool TakesValue(const std::string& Arg) {
  // An option missing here would have its value read as a separate argument, so a value such as
  // "debug" could be taken for a verb.
  return IsConfigValueOption(Arg) || EqualsNoCase(Arg, "--discover-timeout-ms");
}

bool HasAnyCmdParam(const std::vector<std::string>& Args,
                    std::initializer_list<const char*> Forms) {
  for (const char* f : Forms)
    if (HasCmdParam(Args, f)) return true;
  return false;
}

// The manager is borrowed, not owned: one passed in the hooks has to outlive MainProgram.
platform::IServiceManager& ManagerOf(const TMainProgramHooks& Hooks) {
  return Hooks.ServiceManager ? *Hooks.ServiceManager : platform::SystemServiceManager();
}

// A log line must never take the service host down with it.
void TryLogError(const std::string& Message) {
  try {
    LogError(Message);
  } catch (...) {
  }
}

const char* StateName(std::uint32_t State) {
  switch (State) {
    case platform::kServiceStopped:
      return "stopped";
    case platform::kServiceStartPending:
      return "start pending";
    case platform::kServiceStopPending:
      return "stop pending";
    case platform::kServiceRunning:
      return "running";
    default:
      return "unknown";
  }
}

}  // namespace

bool HasCmdParam(const std::vector<std::string>& Args, const std::string& Switch) {
  // The match is tested before the skip, so a value-taking option can itself be found. With
  // "--discover-timeout-ms debug" and Switch "debug", index 0 does not match but takes a value,
  // the index jumps past 1, and the result is false. An option that ends the list only moves the
  // index past the end.
  for (std::size_t i = 0; i < Args.size(); ++i) {
    if (EqualsNoCase(Args[i], Switch)) return true;
    if (TakesValue(Args[i])) ++i;
  }
  return false;
}

// Priority comes from the order of these tests, not from the position of the arguments: "debug
// install" gives Install.
EVerb FindVerb(const std::vector<std::string>& Args) {
  if (HasAnyCmdParam(Args, {"install", "--install", "/install"})) return EVerb::Install;
  if (HasAnyCmdParam(Args, {"uninstall", "--uninstall", "/uninstall"})) return EVerb::Uninstall;
  if (HasAnyCmdParam(Args, {"debug", "--debug", "/debug"})) return EVerb::Debug;
  if (HasAnyCmdParam(Args, {"--version", "-v", "/version", "/v"})) return EVerb::Version;
  if (HasAnyCmdParam(Args, {"--help", "-h", "/help", "/?"})) return EVerb::Help;
  return EVerb::None;
}

void PrintUsage(std::ostream& Out) {
  Out << "harnwick commands:\n"
      << "  install | --install | /install        install Windows service " << kServiceName << "\n"
      << "  uninstall | --uninstall | /uninstall  uninstall Windows service " << kServiceName
      << "\n"
      << "  debug | --debug | /debug              run as console application for debugging\n"
      << "\n"
      << "When started by Service Control Manager, the application runs as service.\n"
      << "Default config file: " << GetDefaultConfigFilePath() << "\n";
  Out.flush();
}

void PrintVersion(std::ostream& Out) {
  Out << GetBuildInfoText() << "\n";
  Out.flush();
}

void InstallService(platform::IServiceManager& Manager, std::ostream& Out) {
  // A nonzero result concerns the description alone; the service is installed by then, so it only
  // causes a warning. A refused installation throws and skips the output below.
  std::uint32_t descriptionError =
      Manager.Install({kServiceName, kServiceDisplayName, kServiceDescription});
  if (descriptionError != 0)
    Out << "Warning: failed to set service description. Error: " << descriptionError << "\n";
  Out << "Windows service installed: " << kServiceName << "\n"
      << "Display name: " << kServiceDisplayName << "\n"
      << "Description: " << kServiceDescription << "\n"
      << "Config file: " << GetDefaultConfigFilePath() << "\n";
  Out.flush();
}

void UninstallService(platform::IServiceManager& Manager, std::ostream& Out) {
  Manager.Uninstall(kServiceName);
  Out << "Windows service uninstalled: " << kServiceName << "\n";
  Out.flush();
}

void RunDebugMode(const std::vector<std::string>& Args, const TMainProgramHooks& Hooks,
                  std::ostream& Out) {
  // The configuration is loaded before the application is created, so a load that throws leaves
  // nothing to stop.
  TVessorConfig config;
  LoadServerConfig(config, "", Args);
  if (!Hooks.CreateApplication) throw std::runtime_error("Application object is not available");
  // Catch Ctrl+C from here on, so one pressed during the start is not lost.
  std::unique_ptr<platform::TConsoleStopWaiter> console;
  if (!Hooks.WaitForConsoleStop) console = std::make_unique<platform::TConsoleStopWaiter>();
  std::unique_ptr<IServiceApplication> app = Hooks.CreateApplication();
  // A failed start throws without calling Stop; unwinding destroys the application first and the
  // console waiter after it, in reverse order of declaration.
  if (app->Start(config) != 0) throw std::runtime_error(app->LastError());
  Out << "Service debug mode is running. Press Enter to stop.\n";
  Out.flush();
  if (Hooks.WaitForConsoleStop)
    Hooks.WaitForConsoleStop();
  else
    console->Wait();
  app->Stop();
}

int MainProgram(const std::vector<std::string>& Args, const TMainProgramHooks& Hooks,
                std::ostream& Out) {
  // The helper goes first, so a command line it answers is not searched for verbs. An empty
  // optional lets the normal path continue.
  if (Hooks.DiscoveryHelper) {
    if (std::optional<int> code = Hooks.DiscoveryHelper(Args)) return *code;
  }
  try {
    switch (FindVerb(Args)) {
      case EVerb::Install:
        InstallService(ManagerOf(Hooks), Out);
        return 0;
      case EVerb::Uninstall:
        UninstallService(ManagerOf(Hooks), Out);
        return 0;
      case EVerb::Debug:
        RunDebugMode(Args, Hooks, Out);
        return 0;
      case EVerb::Version:
        PrintVersion(Out);
        return 0;
      case EVerb::Help:
        PrintUsage(Out);
        return 0;
      case EVerb::None:
        break;
    }
    platform::IServiceManager& manager = ManagerOf(Hooks);
    // The dispatcher callback holds the host by reference, so the host has to stay alive until
    // ServiceMain has returned.
    TServiceHost host(manager, Hooks.CreateApplication, Args);
    std::uint32_t error = manager.RunDispatcher(kServiceName, [&host] { host.ServiceMain(); });
    // The Windows dispatcher refuses a process started from a console, hence the hint at debug. A
    // service that ran and failed does not show here: its exit code goes to the service manager in
    // the stopped status, and the process returns 0.
    if (error != 0) {
      Out << "Failed to start service dispatcher. Use \"debug\" to run in console. Error: " << error
          << "\n";
      Out.flush();
      return 1;
    }
    return 0;
  } catch (const platform::EOSError& e) {
    Out << "EOSError: " << e.what() << "\n";
  } catch (const std::exception& e) {
    Out << "Exception: " << e.what() << "\n";
  } catch (...) {
    Out << "Exception: unknown failure\n";
  }
  // Reached only from the handlers above, so a caught failure gives exit code 1.
  Out.flush();
  return 1;
}

TServiceStartThread::TServiceStartThread(IServiceApplication* App, const TVessorConfig& Config)
    : App(App), Config(Config) {}

// Execute uses this object and the borrowed App, so both must stay valid until the join returns.
TServiceStartThread::~TServiceStartThread() {
  Thread.Join();
}

void TServiceStartThread::Start() {
  // The stop token is ignored: a start in progress cannot be cancelled, and a join lasts until
  // App->Start returns.
  Thread.Start([this](std::stop_token) { Execute(); });
}

bool TServiceStartThread::WaitFor(std::uint32_t TimeoutMs) {
  return Thread.WaitFor(TimeoutMs);
}

std::string TServiceStartThread::ErrorMessage() const {
  TMutexLock lock(Mutex);
  return Error;
}

// Turns every std::exception from the start into result -1 plus a message, so ServiceMain handles
// a throw and a nonzero return alike.
void TServiceStartThread::Execute() {
  try {
    if (!App) throw std::runtime_error("Service application object is not initialized");
    std::int32_t result = App->Start(Config);
    if (result != 0) {
      // The message is stored before Result changes, so whoever reads the final nonzero code finds
      // its text ready.
      TMutexLock lock(Mutex);
      Error = App->LastError();
    }
    Result = result;
  } catch (const std::exception& e) {
    {
      TMutexLock lock(Mutex);
      Error = e.what();
    }
    Result = -1;
    TryLogError(std::string("Service server thread failed: ") + e.what());
  }
}

TServiceHost::TServiceHost(platform::IServiceManager& Manager,
                           TServiceApplicationFactory CreateApplication,
                           std::vector<std::string> Args, std::uint32_t ProgressEveryMs)
    : Manager(Manager),
      CreateApplication(std::move(CreateApplication)),
      Args(std::move(Args)),
      ProgressEveryMs(ProgressEveryMs) {}

// Fills the record under the lock, then logs and calls the manager from local copies, so
// StatusMutex is not held during either call. Until ServiceMain has stored a handle, the record is
// updated and logged but not sent.
void TServiceHost::ReportServiceStatus(std::uint32_t State, std::uint32_t ExitCode,
                                       std::uint32_t WaitHint) {
  platform::TServiceStatus status;
  platform::TServiceStatusHandle handle;
  {
    TMutexLock lock(StatusMutex);
    Status = platform::TServiceStatus{};
    Status.ServiceType = platform::kServiceWin32OwnProcess;
    Status.CurrentState = State;
    Status.Win32ExitCode = ExitCode;
    Status.WaitHint = WaitHint;
    Status.ServiceSpecificExitCode = 0;
    // Pending reports count up and the other states reset the counter. Start pending sends 1, 2,
    // 3; running sends 0; the first stop pending after it sends 1 again.
    if (State == platform::kServiceStartPending || State == platform::kServiceStopPending) {
      Status.ControlsAccepted = 0;
      Status.CheckPoint = ++CheckPoint;
    } else {
      Status.ControlsAccepted = platform::kServiceAcceptStop | platform::kServiceAcceptShutdown;
      CheckPoint = 0;
      Status.CheckPoint = 0;
    }
    status = Status;
    handle = StatusHandle;
  }
  LogDebug(std::string("Service status: ") + StateName(State) +
           ", exit_code=" + std::to_string(ExitCode));
  if (handle != 0) Manager.SetStatus(handle, status);
}

// Only announces and signals; the stop itself runs in ServiceMain, so the dispatcher's thread is
// not held up by it. Other control codes change nothing.
void TServiceHost::ServiceCtrlHandler(std::uint32_t Control) {
  if (Control != platform::kServiceControlStop && Control != platform::kServiceControlShutdown)
    return;
  // Reported before the event is set: in the reverse order ServiceMain could wake and report
  // stopped before this stop pending went out.
  ReportServiceStatus(platform::kServiceStopPending, 0, kPendingWaitHintMs);
  StopEvent.Set();
}

// Carries one service run from registration to stopped. A start that fails skips the wait and the
// application's Stop, and shares the release and final report with the normal path.
void TServiceHost::ServiceMain() {
  platform::TServiceStatusHandle handle = Manager.RegisterControlHandler(
      kServiceName, [this](std::uint32_t Control) { ServiceCtrlHandler(Control); });
  // Without a handle no status can be sent, so the run ends before an application is created.
  if (handle == 0) return;
  {
    // Stored ahead of the first report, which would otherwise see handle 0 and send nothing.
    TMutexLock lock(StatusMutex);
    StatusHandle = handle;
  }
  ReportServiceStatus(platform::kServiceStartPending, 0, kPendingWaitHintMs);

  std::uint32_t exitCode = 0;
  // Declared outside the try block so that both outlive the handler and are freed in a chosen
  // order before the last report.
  std::unique_ptr<IServiceApplication> app;
  std::unique_ptr<TServiceStartThread> startThread;
  try {
    if (!CreateApplication) throw std::runtime_error("Application object is not available");
    app = CreateApplication();
    TVessorConfig config;
    LoadServerConfig(config, "", Args);
    startThread = std::make_unique<TServiceStartThread>(app.get(), config);
    startThread->Start();
    // Running is reported only once the server has started, however long that
    // takes; until then start pending, with a rising check point.
    for (std::uint32_t slices = 1; !startThread->WaitFor(kStartWaitSliceMs); ++slices)
      if (slices % kCheckPointEverySlices == 0)
        ReportServiceStatus(platform::kServiceStartPending, 0, kPendingWaitHintMs);
    // The loop above ends only once the thread has finished, so the result and message are final
    // here.
    if (startThread->ResultCode() != 0) {
      std::string message = startThread->ErrorMessage();
      TryLogError(message.empty() ? std::string("Service failed to start")
                                  : "Service failed to start: " + message);
      exitCode = platform::kErrorServiceSpecificError;
    } else {
      // A stop that came during the start (systemd's SIGTERM) is served at once.
      if (!StopEvent.IsSet()) ReportServiceStatus(platform::kServiceRunning, 0, 0);
      // A time-out merely begins another wait. The event is manual reset, so a stop signalled
      // during the start is still set and ends the loop at once.
      while (!StopEvent.WaitFor(60000, false)) {
      }
      // Each step of the stop is announced with its bound; while it runs within
      // it, stop pending is reported again with a rising checkpoint.
      TPendingProgress progress(
          [this](std::uint32_t WaitHintMs) {
            ReportServiceStatus(platform::kServiceStopPending, 0, WaitHintMs);
          },
          ProgressEveryMs);
      progress.BeginStep(kPendingWaitHintMs);
      // Stop receives the progress object so that it can announce steps of its own with their own
      // bounds.
      app->Stop(progress);
      if (!startThread->WaitFor(0)) {
        progress.BeginStep(kStartThreadStopWaitMs);
        startThread->WaitFor(kStartThreadStopWaitMs);
      }
    }
  } catch (const std::exception& e) {
    TryLogError(std::string("Service main failed: ") + e.what());
    exitCode = platform::kErrorServiceSpecificError;
  }
  // The service manager may end the process once it hears "stopped", so that
  // comes after everything is freed.
  startThread.reset();
  // Freed after the start thread, whose destructor joins the code that uses this pointer.
  app.reset();
  // The exit code is 0 after a normal stop and the service-specific error after a failed start or
  // a caught exception.
  ReportServiceStatus(platform::kServiceStopped, exitCode, 0);
}

}  // namespace vessor
