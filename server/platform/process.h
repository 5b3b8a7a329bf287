// Child processes: a short-lived child whose standard output we read, and a
// detached start that we never wait for.
//
// Children get only what this facility hands them: the child with a pipe gets
// the pipe as standard output and the null device as standard input and
// standard error (unless TChildStdio asks for an input pipe, or for standard
// error in the output pipe); a detached program gets the null device for all
// three. No
// other descriptor or handle of the server reaches a child. Both inherit the
// server's environment and current directory. Executable is a full path
// (UTF-8); it is not looked up on the search path. The server's own path comes
// from server/platform/paths.h.
//
// Every function may be called from any thread; one TChildProcess is used by
// one thread at a time. Start failures raise EProcessStartError; nothing else
// here raises after a successful start. A start the system refuses only for a
// moment (Wine's "Internal error." under load) is tried again a few times,
// blocking the caller for at most about a second.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vessor::platform {

// A program that could not be started. what() is the system's message, Code the
// operating-system error code (errno / GetLastError).
class EProcessStartError : public std::runtime_error {
 public:
  EProcessStartError(int Code, const std::string& Message)
      : std::runtime_error(Message), ErrorCode(Code) {}
  int Code() const { return ErrorCode; }

 private:
  int ErrorCode;
};

// How a child's standard input and standard error are connected; its standard
// output is always the pipe that ReadAvailable reads.
struct TChildStdio {
  // Standard input is a pipe that WriteInput feeds and CloseInput ends;
  // otherwise the null device.
  bool InputPipe = false;
  // Standard error goes into the output pipe as well; otherwise the null device.
  bool ErrorToOutput = false;
};

class TChildProcess {
 public:
  // Starts Executable with Arguments (without the program name) and returns at
  // once. Raises EProcessStartError.
  static std::unique_ptr<TChildProcess> Start(const std::string& Executable,
                                              const std::vector<std::string>& Arguments,
                                              const TChildStdio& Stdio = {});
  // A child that still runs is terminated (exit code 1) and waited for.
  ~TChildProcess();
  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;

  // Appends what the standard-output pipe holds now, in reads of at most
  // 4096 bytes; never blocks. Returns the number of bytes appended.
  std::size_t ReadAvailable(std::string& Output);
  // True once the child has ended (never blocks).
  bool HasExited();
  // Blocks up to TimeoutMs, returning earlier when output arrives or the
  // child ends.
  void WaitForActivity(std::uint32_t TimeoutMs);
  // Ends the child with ExitCode where the system allows it (on POSIX a kill
  // signal) and waits for it; failures are ignored.
  void Terminate(int ExitCode);
  // The exit code once HasExited() is true: the program's own, or on POSIX
  // 128 + the signal number when a signal ended it; -1 before that.
  int ExitCode() const;
  // The system's id of the child process.
  std::uint64_t ProcessId() const;

  // With TChildStdio::InputPipe: writes Text to the child's standard input,
  // blocking until the pipe has taken all of it. False without an input pipe,
  // after CloseInput, or when the child no longer reads it (never a signal).
  bool WriteInput(const std::string& Text);
  // Ends the child's standard input (it reads the end of input); idempotent.
  void CloseInput();

 public:
  struct TState;  // platform-specific

 private:
  explicit TChildProcess(std::unique_ptr<TState> State);
  std::unique_ptr<TState> State;
};

struct TChildRunResult {
  std::string Output;     // everything read from standard output
  bool TimedOut = false;  // still running at the deadline: terminated
  int ExitCode = -1;      // see TChildProcess::ExitCode; not meaningful after a time-out
};

// Starts the child and reads its standard output while it runs (so a long
// output never blocks it on a full pipe), polling at least every 20 ms. A child
// still running TimeoutMs after the start is terminated with exit code 1.
// Blocks the calling thread; raises EProcessStartError.
TChildRunResult RunChildProcess(const std::string& Executable,
                                const std::vector<std::string>& Arguments, std::uint32_t TimeoutMs);

// Starts Executable and returns without waiting for it; its exit code is never
// read. On POSIX it runs in a new session; on Windows the command line is the
// quoted path (with the quoted arguments, if any). Raises EProcessStartError.
void StartDetachedProcess(const std::string& Executable,
                          const std::vector<std::string>& Arguments = {});

// The Windows command line for a program and its arguments: the program path
// in double quotation marks, then each argument, quoted where it needs it so
// that the C runtime splits the line back into exactly these arguments.
std::string BuildWindowsCommandLine(const std::string& Executable,
                                    const std::vector<std::string>& Arguments);

}  // namespace vessor::platform
