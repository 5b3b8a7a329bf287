#include <windows.h>

#include <string>

#include "server/platform/fs_path.h"
#include "server/platform/mutex.h"
#include "server/platform/paths.h"
#include "server/platform/service_host.h"

namespace vessor::platform {

namespace {

class TScHandle {
 public:
  explicit TScHandle(SC_HANDLE Handle) : Handle(Handle) {}
  ~TScHandle() {
    if (Handle) ::CloseServiceHandle(Handle);
  }
  TScHandle(const TScHandle&) = delete;
  TScHandle& operator=(const TScHandle&) = delete;
  SC_HANDLE Get() const { return Handle; }
  explicit operator bool() const { return Handle != nullptr; }

 private:
  SC_HANDLE Handle;
};

[[noreturn]] void ThrowLastError() {
  throw EOSError(static_cast<std::uint32_t>(::GetLastError()));
}

// The service manager calls plain functions; these hold what they forward to.
TMutex g_Mutex;
TServiceMainFn g_ServiceMain GUARDED_BY(g_Mutex);
TServiceControlFn g_ControlHandler GUARDED_BY(g_Mutex);

void WINAPI ServiceMainEntry(DWORD, LPWSTR*) {
  TServiceMainFn main;
  {
    TMutexLock lock(g_Mutex);
    main = g_ServiceMain;
  }
  if (main) main();
}

void WINAPI ControlHandlerEntry(DWORD Control) {
  TServiceControlFn handler;
  {
    TMutexLock lock(g_Mutex);
    handler = g_ControlHandler;
  }
  if (handler) handler(Control);
}

class TWindowsServiceManager : public IServiceManager {
 public:
  std::uint32_t Install(const TServiceIdentity& Service) override {
    std::wstring binaryPath = L"\"" + Utf8ToWide(ExecutablePath()) + L"\"";
    TScHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
    if (!manager) ThrowLastError();
    std::wstring name = Utf8ToWide(Service.Name);
    std::wstring display = Utf8ToWide(Service.DisplayName);
    TScHandle service(::CreateServiceW(manager.Get(), name.c_str(), display.c_str(),
                                       SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                       SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, binaryPath.c_str(),
                                       nullptr, nullptr, nullptr, nullptr, nullptr));
    if (!service) ThrowLastError();
    std::wstring text = Utf8ToWide(Service.Description);
    SERVICE_DESCRIPTIONW description{};
    description.lpDescription = text.data();
    if (!::ChangeServiceConfig2W(service.Get(), SERVICE_CONFIG_DESCRIPTION, &description))
      return static_cast<std::uint32_t>(::GetLastError());
    return 0;
  }

  void Uninstall(const std::string& Name) override {
    TScHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) ThrowLastError();
    TScHandle service(::OpenServiceW(manager.Get(), Utf8ToWide(Name).c_str(),
                                     DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS));
    if (!service) ThrowLastError();
    if (!::DeleteService(service.Get())) ThrowLastError();
  }

  std::uint32_t RunDispatcher(const std::string& Name, TServiceMainFn ServiceMain) override {
    std::wstring name = Utf8ToWide(Name);
    {
      TMutexLock lock(g_Mutex);
      g_ServiceMain = std::move(ServiceMain);
    }
    SERVICE_TABLE_ENTRYW table[] = {{name.data(), &ServiceMainEntry}, {nullptr, nullptr}};
    std::uint32_t result = 0;
    if (!::StartServiceCtrlDispatcherW(table))
      result = static_cast<std::uint32_t>(::GetLastError());
    TMutexLock lock(g_Mutex);
    g_ServiceMain = nullptr;
    g_ControlHandler = nullptr;
    return result;
  }

  TServiceStatusHandle RegisterControlHandler(const std::string& Name,
                                              TServiceControlFn Handler) override {
    {
      TMutexLock lock(g_Mutex);
      g_ControlHandler = std::move(Handler);
    }
    SERVICE_STATUS_HANDLE handle =
        ::RegisterServiceCtrlHandlerW(Utf8ToWide(Name).c_str(), &ControlHandlerEntry);
    return reinterpret_cast<TServiceStatusHandle>(handle);
  }

  bool SetStatus(TServiceStatusHandle Handle, const TServiceStatus& Status) override {
    if (Handle == 0) return false;
    SERVICE_STATUS s{};
    s.dwServiceType = Status.ServiceType;
    s.dwCurrentState = Status.CurrentState;
    s.dwControlsAccepted = Status.ControlsAccepted;
    s.dwWin32ExitCode = Status.Win32ExitCode;
    s.dwServiceSpecificExitCode = Status.ServiceSpecificExitCode;
    s.dwCheckPoint = Status.CheckPoint;
    s.dwWaitHint = Status.WaitHint;
    return ::SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(Handle), &s) != 0;
  }
};

// Console stop requests set this event while a waiter lives.
HANDLE g_ConsoleStopEvent = nullptr;

BOOL WINAPI ConsoleCtrlEntry(DWORD Type) {
  switch (Type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      if (g_ConsoleStopEvent) ::SetEvent(g_ConsoleStopEvent);
      return TRUE;
    default:
      return FALSE;
  }
}

bool HasLineEnd(const char* Buffer, DWORD Size) {
  for (DWORD i = 0; i < Size; ++i)
    if (Buffer[i] == '\n' || Buffer[i] == '\r') return true;
  return false;
}

// Standard input that cannot be looked at before reading (a pipe from a Linux
// parent under Wine fails PeekNamedPipe; a character device that is no
// console) is read by a thread of its own with blocking reads; it sets this
// event at a line end, the end of input or a failed read. One such thread per
// process: a read cannot be interrupted, so it may stay blocked after the wait
// ended, and it is the only reader of standard input.
HANDLE g_StdinEnded = nullptr;
std::once_flag g_StdinReaderOnce;
constexpr SIZE_T kReaderStackSize = 4u * 1024u * 1024u;

DWORD WINAPI StdinReaderEntry(LPVOID Input) {
  HANDLE in = static_cast<HANDLE>(Input);
  char buffer[256];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(in, buffer, sizeof(buffer), &got, nullptr) || got == 0) break;
    if (HasLineEnd(buffer, got)) break;
  }
  ::SetEvent(g_StdinEnded);
  return 0;
}

// The event of the reader thread, started on first use; none when it cannot start.
HANDLE StdinReaderEvent(HANDLE Input) {
  std::call_once(g_StdinReaderOnce, [Input] {
    HANDLE ended = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (ended == nullptr) return;
    g_StdinEnded = ended;
    HANDLE thread = ::CreateThread(nullptr, kReaderStackSize, &StdinReaderEntry, Input,
                                   STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == nullptr) {
      ::CloseHandle(ended);
      g_StdinEnded = nullptr;
      return;
    }
    ::CloseHandle(thread);
  });
  return g_StdinEnded;
}

// Waits for a line, the end of input or a stop request through the reader thread.
void WaitWithReaderThread(HANDLE Stop, HANDLE Input) {
  HANDLE ended = StdinReaderEvent(Input);
  if (ended == nullptr) return;
  HANDLE handles[2] = {ended, Stop};
  ::WaitForMultipleObjects(Stop ? 2 : 1, handles, FALSE, INFINITE);
}

}  // namespace

std::string SystemErrorText(std::uint32_t Code) {
  wchar_t* buffer = nullptr;
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
      nullptr, Code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  std::wstring text = n && buffer ? std::wstring(buffer, n) : std::wstring();
  if (buffer) ::LocalFree(buffer);
  while (!text.empty() && (text.back() <= L' ' || text.back() == L'.')) text.pop_back();
  return WideToUtf8(text);
}

bool IsServiceManagerStandIn() {
  return false;
}

IServiceManager& SystemServiceManager() {
  static TWindowsServiceManager manager;
  return manager;
}

struct TConsoleStopWaiter::TState {
  HANDLE Event = nullptr;
};

TConsoleStopWaiter::TConsoleStopWaiter() : State(std::make_unique<TState>()) {
  State->Event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  g_ConsoleStopEvent = State->Event;
  ::SetConsoleCtrlHandler(&ConsoleCtrlEntry, TRUE);
}

TConsoleStopWaiter::~TConsoleStopWaiter() {
  ::SetConsoleCtrlHandler(&ConsoleCtrlEntry, FALSE);
  g_ConsoleStopEvent = nullptr;
  if (State->Event) ::CloseHandle(State->Event);
}

void TConsoleStopWaiter::Wait() {
  HANDLE stop = State->Event;
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  if (in == nullptr || in == INVALID_HANDLE_VALUE) return;  // no standard input at all
  DWORD mode = 0;
  DWORD type = ::GetFileType(in);
  if (type == FILE_TYPE_CHAR && ::GetConsoleMode(in, &mode)) {
    // A console handle is signalled by every input event; only Enter ends the wait.
    for (;;) {
      HANDLE handles[2] = {stop, in};
      DWORD rc = ::WaitForMultipleObjects(2, handles, FALSE, INFINITE);
      if (rc != WAIT_OBJECT_0 + 1) return;
      INPUT_RECORD records[16];
      DWORD got = 0;
      if (!::ReadConsoleInputW(in, records, 16, &got)) return;
      for (DWORD i = 0; i < got; ++i)
        if (records[i].EventType == KEY_EVENT && records[i].Event.KeyEvent.bKeyDown &&
            records[i].Event.KeyEvent.wVirtualKeyCode == VK_RETURN)
          return;
    }
  }
  char buffer[256];
  if (type == FILE_TYPE_PIPE) {
    // A pipe read cannot be interrupted; look before reading.
    for (;;) {
      if (stop && ::WaitForSingleObject(stop, 100) == WAIT_OBJECT_0) return;
      DWORD available = 0;
      if (!::PeekNamedPipe(in, nullptr, 0, nullptr, &available, nullptr)) {
        if (::GetLastError() == ERROR_BROKEN_PIPE) return;  // the writer is gone
        // Not a pipe that can be looked into: read it on a thread of its own.
        // Ending the wait here instead stopped debug mode at once under Wine.
        WaitWithReaderThread(stop, in);
        return;
      }
      if (available == 0) continue;
      DWORD got = 0;
      DWORD want = available < sizeof(buffer) ? available : sizeof(buffer);
      if (!::ReadFile(in, buffer, want, &got, nullptr) || got == 0) return;
      if (HasLineEnd(buffer, got)) return;
    }
  }
  if (type == FILE_TYPE_DISK) {
    // Files answer at once.
    for (;;) {
      if (stop && ::WaitForSingleObject(stop, 0) == WAIT_OBJECT_0) return;
      DWORD got = 0;
      if (!::ReadFile(in, buffer, sizeof(buffer), &got, nullptr) || got == 0) return;
      if (HasLineEnd(buffer, got)) return;
    }
  }
  // Devices and whatever else may block in a read.
  WaitWithReaderThread(stop, in);
}

}  // namespace vessor::platform
