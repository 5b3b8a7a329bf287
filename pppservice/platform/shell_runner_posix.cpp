/*
 * Starts the program directly, without a shell, and turns the child's result or the exception into
 * a state.
 */
#include <sstream>
#include <vector>

#include "pppservice/platform/shell_runner.h"
#include "server/platform/process.h"

namespace quellmark::platform {

TShellResult RunShellCommand(const std::string& Program, const std::string& Parameters,
                             std::uint32_t TimeoutMs) {
  TShellResult result;
  if (Program == "cmd.exe") return result;  // no Windows shell here, and never a Unix one
  std::vector<std::string> args;
  std::istringstream words(Parameters);
  // Runs of blanks count as one separator, so no argument is empty. Quotation marks have no
  // meaning here: a "b c" becomes three arguments.
  for (std::string w; words >> w;) args.push_back(w);
  try {
    vessor::platform::TChildRunResult run =
        vessor::platform::RunChildProcess(Program, args, TimeoutMs);
    if (run.TimedOut) {
      result.State = TShellResult::EState::TimedOut;
    } else {
      result.State = TShellResult::EState::Done;
      result.ExitCode = static_cast<std::uint32_t>(run.ExitCode);
    }
  } catch (const std::exception& e) {
    // A failure to start arrives as an exception and ends here, so callers need only look at the
    // state.
    result.State = TShellResult::EState::StartFailed;
    result.Error = e.what();
  }
  return result;
}

}  // namespace quellmark::platform
