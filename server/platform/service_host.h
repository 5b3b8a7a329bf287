// The service control manager: installing and removing a service, the
// dispatcher that runs the service main function, the control handler and the
// status reports, plus the console's stop request for the debug mode.
//
// Windows: the real service control manager. Elsewhere systemd stands in:
// installing writes the unit "<name>.service" into /etc/systemd/system (or the
// folder named by VESSOR_SYSTEMD_UNIT_DIR), the dispatcher runs only under
// systemd (NOTIFY_SOCKET set), status reports become "READY=1" / "STOPPING=1"
// notifications (a pending report's wait hint "EXTEND_TIMEOUT_USEC=", so each
// checkpoint gives systemd's time-out that long again), and SIGTERM or SIGINT
// is the stop control. Failures carry the
// Windows error numbers (and, on the stand-in, the Windows texts), so callers
// report them alike on both.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace vessor::platform {

// Numbers as the Windows service control manager defines them.
inline constexpr std::uint32_t kServiceWin32OwnProcess = 16;
inline constexpr std::uint32_t kServiceStopped = 1;
inline constexpr std::uint32_t kServiceStartPending = 2;
inline constexpr std::uint32_t kServiceStopPending = 3;
inline constexpr std::uint32_t kServiceRunning = 4;
inline constexpr std::uint32_t kServiceControlStop = 1;
inline constexpr std::uint32_t kServiceControlPause = 2;
inline constexpr std::uint32_t kServiceControlInterrogate = 4;
inline constexpr std::uint32_t kServiceControlShutdown = 5;
inline constexpr std::uint32_t kServiceAcceptStop = 1;
inline constexpr std::uint32_t kServiceAcceptShutdown = 4;

inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorServiceDoesNotExist = 1060;
inline constexpr std::uint32_t kErrorFailedServiceControllerConnect = 1063;
inline constexpr std::uint32_t kErrorServiceSpecificError = 1066;
inline constexpr std::uint32_t kErrorServiceExists = 1073;

// A refused operating-system call; what() is "System error, (OS Code N):\r\n"
// followed by the system's text for N.
class EOSError : public std::runtime_error {
 public:
  explicit EOSError(std::uint32_t Code);
  std::uint32_t Code;
};

// The system's text for an error number, without the trailing blanks and dot.
std::string SystemErrorText(std::uint32_t Code);

// True where systemd stands in for the Windows service control manager.
bool IsServiceManagerStandIn();

struct TServiceIdentity {
  std::string Name;
  std::string DisplayName;
  std::string Description;  // UTF-8
};

struct TServiceStatus {
  std::uint32_t ServiceType = kServiceWin32OwnProcess;
  std::uint32_t CurrentState = 0;
  std::uint32_t ControlsAccepted = 0;
  std::uint32_t Win32ExitCode = 0;
  std::uint32_t ServiceSpecificExitCode = 0;
  std::uint32_t CheckPoint = 0;
  std::uint32_t WaitHint = 0;
};

// 0 means none: reports through it are dropped.
using TServiceStatusHandle = std::uintptr_t;
using TServiceMainFn = std::function<void()>;
using TServiceControlFn = std::function<void(std::uint32_t Control)>;

class IServiceManager {
 public:
  virtual ~IServiceManager() = default;

  // Registers the service to start automatically as its own process under
  // LocalSystem, running the current executable (its full path in quotes).
  // Blocks; throws EOSError when the manager refuses (for example kErrorServiceExists).
  // Returns 0, or the error number of setting the description, which does not
  // undo the install.
  virtual std::uint32_t Install(const TServiceIdentity& Service) = 0;
  // Removes the service (a running one goes when it stops). Throws EOSError,
  // kErrorServiceDoesNotExist when it is not installed.
  virtual void Uninstall(const std::string& Name) = 0;

  // Call on the main thread. Runs ServiceMain on a thread of its own and calls
  // the registered control handler on the calling thread; returns 0 when the
  // service main has returned, or at once the error number when the process was
  // not started by the service manager (kErrorFailedServiceControllerConnect).
  virtual std::uint32_t RunDispatcher(const std::string& Name, TServiceMainFn ServiceMain) = 0;
  // From the service main: installs the control handler; 0 when refused.
  virtual TServiceStatusHandle RegisterControlHandler(const std::string& Name,
                                                      TServiceControlFn Handler) = 0;
  // Any thread; does not block for long. False when the manager refused it.
  virtual bool SetStatus(TServiceStatusHandle Handle, const TServiceStatus& Status) = 0;
};

// The operating system's manager (or its stand-in); lives for the whole process.
IServiceManager& SystemServiceManager();

// Catches the console's stop requests from construction to destruction
// (SIGINT and SIGTERM; on Windows Ctrl+C, Ctrl+Break and closing the console),
// so one that comes during start-up is not lost. One instance at a time.
class TConsoleStopWaiter {
 public:
  TConsoleStopWaiter();
  ~TConsoleStopWaiter();
  TConsoleStopWaiter(const TConsoleStopWaiter&) = delete;
  TConsoleStopWaiter& operator=(const TConsoleStopWaiter&) = delete;

  // Blocks until a line is entered on standard input, standard input ends, or
  // a stop request came (also one before the call).
  void Wait();

  struct TState;

 private:
  std::unique_ptr<TState> State;
};

}  // namespace vessor::platform
