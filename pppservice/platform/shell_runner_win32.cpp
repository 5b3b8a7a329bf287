/*
 * Hands the program to the Windows shell, waits for the process it gets back and turns the outcome
 * into a state.
 */
#include <windows.h>

#include <shellapi.h>

#include "pppservice/platform/shell_runner.h"
#include "server/platform/fs_path.h"
#include "server/platform/service_host.h"

namespace quellmark::platform {

TShellResult RunShellCommand(const std::string& Program, const std::string& Parameters,
                             std::uint32_t TimeoutMs) {
  TShellResult result;
  std::wstring file = vessor::platform::Utf8Path(Program).wstring();
  std::wstring params = vessor::platform::Utf8Path(Parameters).wstring();
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof(info);
  // The flags ask for a process handle to wait on, make the call finish the launch before it
  // returns, and keep the shell from showing an error box.
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = file.c_str();
  info.lpParameters = params.c_str();
  info.lpDirectory = nullptr;
  info.nShow = SW_HIDE;
  if (!::ShellExecuteExW(&info)) {
    result.State = TShellResult::EState::StartFailed;
    result.Error = vessor::platform::SystemErrorText(::GetLastError());
    return result;
  }
  if (!info.hProcess) {
    // The shell handed the request on without a process of its own to wait for.
    result.State = TShellResult::EState::Done;
    return result;
  }
  DWORD wait = ::WaitForSingleObject(info.hProcess, TimeoutMs);
  DWORD code = 0;
  if (wait == WAIT_OBJECT_0 && ::GetExitCodeProcess(info.hProcess, &code)) {
    result.State = TShellResult::EState::Done;
    result.ExitCode = code;
  } else {
    // A failed wait or an unreadable exit code ends here too. Closing the handle afterwards does
    // not stop the program.
    result.State = TShellResult::EState::TimedOut;
  }
  ::CloseHandle(info.hProcess);
  return result;
}

}  // namespace quellmark::platform
