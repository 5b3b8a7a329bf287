// Runs a firewall command: a program with one parameter text, waited for.
//
// Windows: the shell opens Program ("cmd.exe") with Parameters, no working
// folder, a hidden window (ShellExecuteExW with SW_HIDE), and the call waits up
// to TimeoutMs for its exit code; a program still running then is left to run.
// Elsewhere no shell is ever invoked: "cmd.exe" is not run at all (ENotRun), and
// any other program is started directly with Parameters split at blanks as its
// arguments (tests point it at a program of their own).
// Any thread; blocks up to TimeoutMs; never raises.
#pragma once

#include <cstdint>
#include <string>

namespace quellmark::platform {

struct TShellResult {
  enum class EState { Done, NotRun, StartFailed, TimedOut };
  EState State = EState::NotRun;
  std::uint32_t ExitCode = 0;  // with Done
  std::string Error;           // with StartFailed: the system's reason
};

TShellResult RunShellCommand(const std::string& Program, const std::string& Parameters,
                             std::uint32_t TimeoutMs);

}  // namespace quellmark::platform
