#include "server/platform/process.h"

#include <algorithm>

#include "server/platform/clock.h"

namespace vessor::platform {

namespace {
constexpr std::uint32_t kPollStepMs = 20;

bool NeedsQuotes(const std::string& Argument) {
  return Argument.empty() || Argument.find_first_of(" \t\n\v\"") != std::string::npos;
}

// The quoting the C runtime's argument splitter undoes: backslashes are literal
// unless they precede a quotation mark, so those (and the closing quote's) are
// doubled.
void AppendQuoted(std::string& Line, const std::string& Argument) {
  Line += '"';
  std::size_t backslashes = 0;
  for (char c : Argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      Line.append(backslashes * 2 + 1, '\\');
    } else {
      Line.append(backslashes, '\\');
    }
    backslashes = 0;
    Line += c;
  }
  Line.append(backslashes * 2, '\\');
  Line += '"';
}
}  // namespace

std::string BuildWindowsCommandLine(const std::string& Executable,
                                    const std::vector<std::string>& Arguments) {
  // A Windows path holds no quotation mark, so plain quotes around it suffice.
  std::string line = "\"" + Executable + "\"";
  for (const std::string& argument : Arguments) {
    line += ' ';
    if (NeedsQuotes(argument))
      AppendQuoted(line, argument);
    else
      line += argument;
  }
  return line;
}

TChildRunResult RunChildProcess(const std::string& Executable,
                                const std::vector<std::string>& Arguments,
                                std::uint32_t TimeoutMs) {
  std::unique_ptr<TChildProcess> child = TChildProcess::Start(Executable, Arguments);
  TChildRunResult result;
  const std::uint64_t deadline = MonotonicMs() + TimeoutMs;
  for (;;) {
    child->ReadAvailable(result.Output);
    if (child->HasExited()) break;
    const std::uint64_t now = MonotonicMs();
    if (now >= deadline) {
      child->Terminate(1);
      result.TimedOut = true;
      result.ExitCode = child->ExitCode();
      return result;
    }
    child->WaitForActivity(
        static_cast<std::uint32_t>(std::min<std::uint64_t>(kPollStepMs, deadline - now)));
  }
  // Whatever the child wrote before it ended is in the pipe by now.
  while (child->ReadAvailable(result.Output) > 0) {
  }
  result.ExitCode = child->ExitCode();
  return result;
}

}  // namespace vessor::platform
