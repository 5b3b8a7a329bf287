/*
 * Runs child programs on Windows, with their output and on request their input joined to the
 * caller by pipes. Start keeps the parent's pipe ends in TState and passes the child's ends
 * through a THandleList. The caller then alternates ReadAvailable, WaitForActivity and HasExited
 * until the child is gone; the exit, once seen, is remembered in TState. Nothing here locks, so
 * calls on one child must not overlap. StartDetachedProcess keeps no handle and shares only the
 * command line building and the retry.
 */
#include "server/platform/process.h"

#include <windows.h>

#include <algorithm>
#include <vector>

#include "server/platform/utf16.h"

namespace vessor::platform {

namespace {
constexpr std::size_t kReadChunk = 4096;
constexpr DWORD kPipeBufferSize = 64 * 1024;
constexpr DWORD kTerminateWaitMs = 10000;

std::string SystemMessage(DWORD Code) {
  wchar_t* buffer = nullptr;
  // The system allocates the text and stores its address in buffer, hence the cast and the
  // LocalFree below.
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, Code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = n > 0 && buffer ? std::wstring(buffer, n) : std::wstring();
  if (buffer) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
    text.pop_back();
  if (text.empty()) return "System error " + std::to_string(Code);
  return Utf16ToUtf8(text);
}

[[noreturn]] void ThrowStartError(DWORD Code) {
  throw EProcessStartError(static_cast<int>(Code), SystemMessage(Code));
}

// CreateProcessW, tried again after a short pause when it answers
// ERROR_INTERNAL_ERROR: Wine does when its own start of the new process fails
// for a moment on a loaded machine, before any of the program has run. Every
// other failure, and one that persists, is thrown.
void CreateProcessOrThrow(const wchar_t* Application, wchar_t* CommandLine, BOOL Inherit,
                          DWORD Flags, STARTUPINFOW* Startup, PROCESS_INFORMATION* Info) {
  // Pauses of 100, 200 and 300 ms separate the attempts, so a lasting ERROR_INTERNAL_ERROR is
  // thrown after about 600 ms of waiting.
  constexpr int kAttempts = 4;
  for (int attempt = 1;; ++attempt) {
    if (::CreateProcessW(Application, CommandLine, nullptr, nullptr, Inherit, Flags, nullptr,
                         nullptr, Startup, Info))
      return;
    const DWORD error = ::GetLastError();
    if (error != ERROR_INTERNAL_ERROR || attempt == kAttempts) ThrowStartError(error);
    ::Sleep(static_cast<DWORD>(100 * attempt));
  }
}

// Sole owner of a Windows handle. Null and INVALID_HANDLE_VALUE both mean nothing to close, as
// CreateFileW reports failure with the latter.
class THandle {
 public:
  THandle() = default;
  explicit THandle(HANDLE Value) : Value(Value) {}
  ~THandle() { Reset(); }
  THandle(const THandle&) = delete;
  THandle& operator=(const THandle&) = delete;
  HANDLE Get() const { return Value; }
  HANDLE* Out() {
    Reset();
    return &Value;
  }
  void Reset(HANDLE NewValue = nullptr) {
    if (Value && Value != INVALID_HANDLE_VALUE) ::CloseHandle(Value);
    Value = NewValue;
  }
  HANDLE Release() {
    HANDLE value = Value;
    Value = nullptr;
    return value;
  }

 private:
  HANDLE Value = nullptr;
};

// The inherit list of a start: exactly these handles reach the child, whatever
// else in the process is inheritable at the moment.
class THandleList {
 public:
  explicit THandleList(std::vector<HANDLE> Handles) : Handles(std::move(Handles)) {
    // The first call is expected to fail; it only reports the bytes needed for one attribute.
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    Buffer.resize(size);
    List = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(Buffer.data());
    if (!::InitializeProcThreadAttributeList(List, 1, 0, &size)) ThrowStartError(::GetLastError());
    // The attribute refers to the handle array without copying it, so it must point at the member,
    // which outlives the list; the parameter is already moved from.
    if (!::UpdateProcThreadAttribute(List, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                     this->Handles.data(), this->Handles.size() * sizeof(HANDLE),
                                     nullptr, nullptr)) {
      // No destructor runs when a constructor throws, so the list is deleted here, after saving
      // the error that the deletion could change.
      DWORD error = ::GetLastError();
      ::DeleteProcThreadAttributeList(List);
      ThrowStartError(error);
    }
  }
  ~THandleList() { ::DeleteProcThreadAttributeList(List); }
  THandleList(const THandleList&) = delete;
  THandleList& operator=(const THandleList&) = delete;
  LPPROC_THREAD_ATTRIBUTE_LIST Get() const { return List; }

 private:
  std::vector<HANDLE> Handles;
  std::vector<char> Buffer;
  LPPROC_THREAD_ATTRIBUTE_LIST List = nullptr;
};
}  // namespace

// Output and Input are the parent's pipe ends; Input stays null without an input pipe. OutputEnded
// and Exited never go back to false.
struct TChildProcess::TState {
  THandle Process;
  THandle Output;
  THandle Input;
  DWORD Id = 0;
  bool OutputEnded = false;
  bool Exited = false;
  int ExitCode = -1;
};

TChildProcess::TChildProcess(std::unique_ptr<TState> State) : State(std::move(State)) {}

std::unique_ptr<TChildProcess> TChildProcess::Start(const std::string& Executable,
                                                    const std::vector<std::string>& Arguments,
                                                    const TChildStdio& Stdio) {
  // Inheritable, but only through the explicit list below.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  THandle readEnd;
  THandle writeEnd;
  {
    HANDLE r = nullptr;
    HANDLE w = nullptr;
    if (!::CreatePipe(&r, &w, &inheritable, kPipeBufferSize)) ThrowStartError(::GetLastError());
    readEnd.Reset(r);
    writeEnd.Reset(w);
  }
  // The handle list guards this start only; clearing the flag keeps the read end from children
  // started elsewhere with plain inheritance.
  if (!::SetHandleInformation(readEnd.Get(), HANDLE_FLAG_INHERIT, 0))
    ThrowStartError(::GetLastError());
  THandle null(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0,
                             nullptr));
  if (null.Get() == INVALID_HANDLE_VALUE) ThrowStartError(::GetLastError());
  THandle inputRead;
  THandle inputWrite;
  if (Stdio.InputPipe) {
    HANDLE r = nullptr;
    HANDLE w = nullptr;
    if (!::CreatePipe(&r, &w, &inheritable, kPipeBufferSize)) ThrowStartError(::GetLastError());
    inputRead.Reset(r);
    inputWrite.Reset(w);
    if (!::SetHandleInformation(inputWrite.Get(), HANDLE_FLAG_INHERIT, 0))
      ThrowStartError(::GetLastError());
  }

  std::vector<HANDLE> handles = {writeEnd.Get(), null.Get()};
  if (Stdio.InputPipe) handles.push_back(inputRead.Get());
  THandleList inherit(handles);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = Stdio.InputPipe ? inputRead.Get() : null.Get();
  startup.StartupInfo.hStdOutput = writeEnd.Get();
  startup.StartupInfo.hStdError = Stdio.ErrorToOutput ? writeEnd.Get() : null.Get();
  startup.lpAttributeList = inherit.Get();

  std::wstring application = Utf8ToUtf16(Executable);
  std::wstring commandLine = Utf8ToUtf16(BuildWindowsCommandLine(Executable, Arguments));
  PROCESS_INFORMATION info{};
  // Inheritance must be TRUE for the handle list to take effect; the list then narrows it.
  // CreateProcessW may write into the command line, hence the mutable data().
  CreateProcessOrThrow(application.c_str(), commandLine.data(), TRUE, EXTENDED_STARTUPINFO_PRESENT,
                       &startup.StartupInfo, &info);
  ::CloseHandle(info.hThread);

  auto state = std::make_unique<TState>();
  state->Process.Reset(info.hProcess);
  state->Id = info.dwProcessId;
  // Only the parent's ends move into the state. The child's ends close when Start returns; a write
  // end left open here would hide the end of the output from ReadAvailable.
  state->Output.Reset(readEnd.Release());
  state->Input.Reset(inputWrite.Release());
  return std::unique_ptr<TChildProcess>(new TChildProcess(std::move(state)));
}

// Ends a child that is still running, with exit code 1, and may wait up to 10 seconds for it to
// go.
TChildProcess::~TChildProcess() {
  if (!HasExited()) Terminate(1);
}

// Appends what the pipe holds now and returns the number of bytes added; 0 means nothing is
// waiting or the output has ended. ReadFile would block on an empty pipe, so PeekNamedPipe asks
// first. With 10000 bytes waiting, the loop reads 4096, 4096 and 1808.
std::size_t TChildProcess::ReadAvailable(std::string& Output) {
  std::size_t total = 0;
  char buffer[kReadChunk];
  while (!State->OutputEnded) {
    DWORD available = 0;
    if (!::PeekNamedPipe(State->Output.Get(), nullptr, 0, nullptr, &available, nullptr)) {
      State->OutputEnded = true;  // broken pipe: every writer has closed it
      break;
    }
    if (available == 0) break;
    DWORD read = 0;
    DWORD wanted = std::min<DWORD>(available, static_cast<DWORD>(sizeof buffer));
    if (!::ReadFile(State->Output.Get(), buffer, wanted, &read, nullptr) || read == 0) {
      State->OutputEnded = true;
      break;
    }
    Output.append(buffer, read);
    total += read;
  }
  return total;
}

// Polls without waiting. Output can still lie in the pipe when this turns true, so a caller that
// wants all of it must read once more.
bool TChildProcess::HasExited() {
  if (State->Exited) return true;
  if (::WaitForSingleObject(State->Process.Get(), 0) != WAIT_TIMEOUT) {
    State->Exited = true;
    DWORD code = 0;
    if (::GetExitCodeProcess(State->Process.Get(), &code)) State->ExitCode = static_cast<int>(code);
  }
  return State->Exited;
}

void TChildProcess::WaitForActivity(std::uint32_t TimeoutMs) {
  if (State->Exited) return;
  // A pipe gives no waitable signal for new data; the caller's polling step is
  // short, so waiting for the exit alone is enough.
  ::WaitForSingleObject(State->Process.Get(), TimeoutMs);
}

void TChildProcess::Terminate(int ExitCode) {
  if (State->Exited) return;
  ::TerminateProcess(State->Process.Get(), static_cast<UINT>(ExitCode));
  ::WaitForSingleObject(State->Process.Get(), kTerminateWaitMs);
  // Collects the exit code. If the wait above ran out, the code stays -1, and Exited is set all
  // the same, so no later call waits again.
  HasExited();
  State->Exited = true;
}

// Gives -1 until HasExited or Terminate has collected the code. Large codes turn negative:
// 0xC0000005 reads as -1073741819.
int TChildProcess::ExitCode() const {
  return State->ExitCode;
}

std::uint64_t TChildProcess::ProcessId() const {
  return State->Id;
}

// Blocks while the pipe is full. False without an input pipe, after CloseInput or when a write
// fails, by which time part of the text may have gone out. 150000 bytes are written as 65536,
// 65536 and 18928.
bool TChildProcess::WriteInput(const std::string& Text) {
  if (!State->Input.Get()) return false;
  std::size_t done = 0;
  while (done < Text.size()) {
    DWORD written = 0;
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(Text.size() - done, kPipeBufferSize));
    if (!::WriteFile(State->Input.Get(), Text.data() + done, chunk, &written, nullptr) ||
        written == 0)
      return false;
    done += written;
  }
  return true;
}

// The child meets end of file once it has read what is left. The handle is null afterwards, so
// WriteInput returns false and a second close does nothing.
void TChildProcess::CloseInput() {
  State->Input.Reset();
}

void StartDetachedProcess(const std::string& Executable,
                          const std::vector<std::string>& Arguments) {
  // No application name: the quoted path opens the command line, as a shell
  // would start it. Nothing is inherited; the program is never waited for.
  std::wstring commandLine = Utf8ToUtf16(BuildWindowsCommandLine(Executable, Arguments));
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  CreateProcessOrThrow(nullptr, commandLine.data(), FALSE, 0, &startup, &info);
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
}

}  // namespace vessor::platform
