// systemd stands in for the Windows service control manager (see the header).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "server/platform/environment.h"
#include "server/platform/mutex.h"
#include "server/platform/paths.h"
#include "server/platform/service_host.h"
#include "server/platform/thread.h"

namespace vessor::platform {

namespace {

constexpr const char* kDefaultUnitDir = "/etc/systemd/system";
constexpr int kUnitOpenFileLimit = 65536;

// The texts Windows gives for the errors the stand-in reports.
const char* WindowsErrorText(std::uint32_t Code) {
  switch (Code) {
    case kErrorAccessDenied:
      return "Access is denied";
    case kErrorServiceDoesNotExist:
      return "The specified service does not exist as an installed service";
    case kErrorFailedServiceControllerConnect:
      return "The service process could not connect to the service controller";
    case kErrorServiceSpecificError:
      return "The service has returned a service-specific error code";
    case kErrorServiceExists:
      return "The specified service already exists";
    // With nullptr SystemErrorText goes on to strerror.
    default:
      return nullptr;
  }
}

// The stand-in reports file-system failures with the Windows numbers where one
// fits, so the console shows what it would show on Windows.
[[noreturn]] void ThrowForErrno(int Err, std::uint32_t ForExisting, std::uint32_t ForMissing) {
  // Zero for ForExisting or ForMissing turns that mapping off: Install passes kErrorServiceExists
  // and 0, so a missing unit directory is reported with its plain errno number.
  if (Err == EEXIST && ForExisting) throw EOSError(ForExisting);
  if (Err == ENOENT && ForMissing) throw EOSError(ForMissing);
  if (Err == EACCES || Err == EPERM || Err == EROFS) throw EOSError(kErrorAccessDenied);
  throw EOSError(static_cast<std::uint32_t>(Err));
}

std::string UnitPath(const std::string& Name) {
  // An empty setting picks the default, so vessor64 gives /etc/systemd/system/vessor64.service;
  // the tests point the variable at a directory of their own.
  std::string dir = GetEnv("VESSOR_SYSTEMD_UNIT_DIR");
  if (dir.empty()) dir = kDefaultUnitDir;
  if (dir.back() != '/') dir += '/';
  return dir + Name + ".service";
}

// A command-line word for ExecStart: always quoted, with systemd's escapes.
std::string SystemdQuoted(const std::string& Text) {
  std::string out = "\"";
  for (char c : Text) {
    // The doubled sign comes from adding it here and again after the branches: a%b turns into
    // "a%%b".
    if (c == '\\' || c == '"')
      out += '\\';
    else if (c == '%' || c == '$')
      out += c;  // "%%" and "$$" stand for the character itself
    out += c;
  }
  return out + "\"";
}

// Single-line unit values: line breaks would start a new setting.
std::string OneLine(std::string Text) {
  for (char& c : Text)
    if (c == '\n' || c == '\r') c = ' ';
  return Text;
}

bool WriteAll(int Fd, const std::string& Data) {
  // A write may take only part of the data: if it accepts 120 of 300 bytes, the next one starts at
  // 120 with 180 left. Empty data succeeds without a write.
  std::size_t done = 0;
  while (done < Data.size()) {
    ssize_t n = ::write(Fd, Data.data() + done, Data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool NotifySystemd(const std::string& Message) {
  std::string path = GetEnv("NOTIFY_SOCKET");
  if (path.empty()) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (path[0] == '@') addr.sun_path[0] = '\0';  // abstract namespace
  // Only the used bytes count, since in an abstract name trailing zeros would be part of the name
  // and address another socket.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ssize_t sent = ::sendto(fd, Message.data(), Message.size(), MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr*>(&addr), len);
  ::close(fd);
  return sent == static_cast<ssize_t>(Message.size());
}

// SIGINT and SIGTERM become one byte in a pipe while an instance lives; the pipe
// stays open for the whole process so a late signal never writes to a closed fd.
int g_SignalPipe[2] = {-1, -1};
std::once_flag g_SignalPipeOnce;

extern "C" void OnStopSignal(int) {
  // write may change errno under the code the signal interrupted.
  int saved = errno;
  char b = 1;
  // A full pipe drops the byte, but the unread ones already make the pipe readable.
  ssize_t ignored = ::write(g_SignalPipe[1], &b, 1);
  (void)ignored;
  errno = saved;
}

// Redirects both signals from construction to destruction, then puts the former handling back.
// Instances alive together share the one pipe, so the first Drain takes the signal from the
// others.
class TStopSignals {
 public:
  TStopSignals() {
    std::call_once(g_SignalPipeOnce, [] {
      // Without O_NONBLOCK, Drain would hang on an empty pipe and the signal handler on a full
      // one.
      if (::pipe2(g_SignalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        g_SignalPipe[0] = g_SignalPipe[1] = -1;
    });
    // Bytes left from an earlier instance would stop this one at once; draining after the handlers
    // are installed could swallow a new request.
    Drain();
    struct sigaction action {};
    action.sa_handler = &OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, &OldInt);
    ::sigaction(SIGTERM, &action, &OldTerm);
  }
  ~TStopSignals() {
    ::sigaction(SIGINT, &OldInt, nullptr);
    ::sigaction(SIGTERM, &OldTerm, nullptr);
  }
  int Fd() const { return g_SignalPipe[0]; }
  // True when a signal came since the last call.
  bool Drain() {
    bool any = false;
    char buf[64];
    while (g_SignalPipe[0] >= 0 && ::read(g_SignalPipe[0], buf, sizeof(buf)) > 0) any = true;
    return any;
  }

 private:
  struct sigaction OldInt {};
  struct sigaction OldTerm {};
};

class TSystemdServiceManager : public IServiceManager {
 public:
  std::uint32_t Install(const TServiceIdentity& Service) override {
    std::string path = UnitPath(Service.Name);
    // Type=notify makes systemd pass NOTIFY_SOCKET, which RunDispatcher insists on, and hold the
    // start open until SetStatus sends READY=1 for kServiceRunning.
    std::string unit = "# " + OneLine(Service.DisplayName) +
                       "\n[Unit]\nDescription=" + OneLine(Service.Description) +
                       "\n\n[Service]\nType=notify\nExecStart=" + SystemdQuoted(ExecutablePath()) +
                       // Every client connection is a descriptor; systemd's soft default is 1024.
                       "\nLimitNOFILE=" + std::to_string(kUnitOpenFileLimit) +
                       "\n\n[Install]\nWantedBy=multi-user.target\n";
    // O_EXCL checks and creates in one step: a second Install fails with EEXIST and leaves the
    // existing unit as it was.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) ThrowForErrno(errno, kErrorServiceExists, 0);
    bool ok = WriteAll(fd, unit);
    int err = errno;
    // close can report a write error late; an earlier failure keeps its own code.
    if (::close(fd) != 0 && ok) {
      ok = false;
      err = errno;
    }
    // A half-written unit left behind would make the next Install fail with kErrorServiceExists.
    if (!ok) {
      ::unlink(path.c_str());
      ThrowForErrno(err, 0, 0);
    }
    return 0;  // the description is part of the unit
  }

  void Uninstall(const std::string& Name) override {
    if (::unlink(UnitPath(Name).c_str()) != 0) ThrowForErrno(errno, 0, kErrorServiceDoesNotExist);
  }

  // Runs ServiceMain on a thread of its own and returns 0 after it ends; meanwhile the calling
  // thread turns signals into kServiceControlStop.
  std::uint32_t RunDispatcher(const std::string& Name, TServiceMainFn ServiceMain) override {
    if (GetEnv("NOTIFY_SOCKET").empty()) return kErrorFailedServiceControllerConnect;
    TStopSignals signals;
    {
      // Set before the thread starts, because RegisterControlHandler, called from ServiceMain,
      // refuses a name that does not match.
      TMutexLock lock(Mutex);
      DispatcherName = Name;
      Handler = nullptr;
    }
    TThread serviceThread;
    serviceThread.Start([&](std::stop_token) { ServiceMain(); });
    // The 100 ms limit on poll bounds how long the end of ServiceMain goes unnoticed when no
    // signal comes.
    while (!serviceThread.WaitFor(0)) {
      pollfd p{signals.Fd(), POLLIN, 0};
      int rc = ::poll(&p, 1, 100);
      if (rc > 0 && signals.Drain()) {
        TServiceControlFn handler;
        {
          // Copied so that the handler runs without the lock, which RegisterControlHandler takes
          // too.
          TMutexLock lock(Mutex);
          handler = Handler;
        }
        if (handler) handler(kServiceControlStop);
      }
    }
    serviceThread.Join();
    // From here RegisterControlHandler refuses again, and the handler lets go of what it captured.
    TMutexLock lock(Mutex);
    DispatcherName.clear();
    Handler = nullptr;
    return 0;
  }

  TServiceStatusHandle RegisterControlHandler(const std::string& Name,
                                              TServiceControlFn ControlHandler) override {
    TMutexLock lock(Mutex);
    // The empty check keeps an empty Name from matching while nothing runs; 0 is the handle
    // SetStatus turns down.
    if (DispatcherName.empty() || DispatcherName != Name) return 0;
    Handler = std::move(ControlHandler);
    return 1;
  }

  bool SetStatus(TServiceStatusHandle Handle, const TServiceStatus& Status) override {
    if (Handle == 0) return false;
    switch (Status.CurrentState) {
      // WaitHint is in milliseconds and systemd wants microseconds: 30000 becomes 30000000. In 32
      // bits the product would overflow above 4294967 ms.
      case kServiceStartPending:
        // Each check point gives the start another wait hint, as on Windows.
        return NotifySystemd("STATUS=Start pending\nEXTEND_TIMEOUT_USEC=" +
                             std::to_string(std::uint64_t{Status.WaitHint} * 1000));
      case kServiceRunning:
        return NotifySystemd("READY=1\nSTATUS=Running");
      case kServiceStopPending:
        // So does each stop-pending report with a wait hint, for the stop.
        return NotifySystemd(Status.WaitHint == 0
                                 ? std::string("STOPPING=1\nSTATUS=Stop pending")
                                 : "STOPPING=1\nSTATUS=Stop pending\nEXTEND_TIMEOUT_USEC=" +
                                       std::to_string(std::uint64_t{Status.WaitHint} * 1000));
      case kServiceStopped:
        return NotifySystemd(Status.Win32ExitCode == 0 ? std::string("STATUS=Stopped")
                                                       : "STATUS=Stopped, exit code " +
                                                             std::to_string(Status.Win32ExitCode));
      default:
        return true;
    }
  }

 private:
  TMutex Mutex;
  std::string DispatcherName GUARDED_BY(Mutex);  // empty while no dispatcher runs
  TServiceControlFn Handler GUARDED_BY(Mutex);
};

}  // namespace

std::string SystemErrorText(std::uint32_t Code) {
  if (const char* text = WindowsErrorText(Code)) return text;
  return std::strerror(static_cast<int>(Code));
}

bool IsServiceManagerStandIn() {
  return true;
}

IServiceManager& SystemServiceManager() {
  // One instance for the process, so the RegisterControlHandler call in ServiceMain sees the name
  // and mutex that RunDispatcher used.
  static TSystemdServiceManager manager;
  return manager;
}

struct TConsoleStopWaiter::TState {
  TStopSignals Signals;
};

TConsoleStopWaiter::TConsoleStopWaiter() : State(std::make_unique<TState>()) {}

TConsoleStopWaiter::~TConsoleStopWaiter() = default;

void TConsoleStopWaiter::Wait() {
  for (;;) {
    pollfd fds[2] = {{State->Signals.Fd(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    // SA_RESTART does not cover poll, so a stop signal can show up here as EINTR; the next round
    // finds its byte in the pipe.
    if (rc < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents && State->Signals.Drain()) return;
    if (fds[1].revents & POLLNVAL) return;  // no standard input at all
    // A closed writer may raise only POLLHUP, so any event leads to the read, which then returns
    // 0.
    if (fds[1].revents) {
      char buf[256];
      ssize_t n = ::read(STDIN_FILENO, buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      // The text read is dropped: "abc" keeps the wait going, a later "\n" ends it. Testing n
      // first keeps a negative size from memchr.
      if (n <= 0 || std::memchr(buf, '\n', static_cast<std::size_t>(n))) return;
    }
  }
}

}  // namespace vessor::platform
