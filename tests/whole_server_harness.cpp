/*
 * Runs the real programs as child processes and talks to the server over loopback HTTP. In
 * TProgram one reader thread works the child, while the test's calls only set request flags or
 * read results under a mutex, and a condition variable wakes the waiters. TServer puts a TProgram
 * on a picked port, takes the console's running message as the sign of readiness, and stops it by
 * closing its input. TRpcClient carries the session id from one reply into the next request.
 * Failures are recorded as non-fatal test failures, so callers still have to look at the returned
 * value.
 */
#include "tests/whole_server_harness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "server/foundation/json_utils.h"
#include "server/platform/environment.h"
#include "server/platform/fs_path.h"
#include "server/platform/paths.h"
#include "server/testing/http_client.h"

namespace vessor::wholetest {

namespace fs = std::filesystem;

namespace {

// lexically_normal folds ".." by text alone, without looking at the disk:
// "build/tests/../harnwick" becomes "build/harnwick".
std::string BesideTests(const char* Relative) {
  return platform::PathToUtf8(
      (platform::Utf8Path(platform::ExecutableDir()) / platform::Utf8Path(Relative))
          .lexically_normal());
}

using TClock = std::chrono::steady_clock;

// A fixed point on the steady clock: wake-ups without the wanted result do not prolong a wait, and
// changes of the system time do not shift it.
TClock::time_point DeadlineAfter(std::uint32_t Ms) {
  return TClock::now() + std::chrono::milliseconds(Ms);
}

}  // namespace

std::string HarnwickPath() {
  return BesideTests(VESSOR_HARNWICK_RELATIVE_PATH);
}

std::string EmulatorPath() {
  return BesideTests(VESSOR_EMULATOR_RELATIVE_PATH);
}

bool HasProcFileSystem() {
  std::error_code ec;
  // The separator test rules out native Windows paths. With the error_code overload a missing
  // /proc gives false instead of an exception.
  return fs::path::preferred_separator == '/' && fs::is_directory("/proc/self/fd", ec);
}

// ---- Programs ----------------------------------------------------------------------------

TProgram::TProgram(const std::string& Executable, const std::vector<std::string>& Arguments,
                   platform::TChildStdio Stdio)
    : Child(platform::TChildProcess::Start(Executable, Arguments, Stdio)), Pid(Child->ProcessId()) {
  // Started last, when Child and Pid are set. Pid is a copy, so ProcessId needs neither the lock
  // nor the child.
  Reader = std::thread([this] { Run(); });
}

TProgram::~TProgram() {
  // Kill has to come before the join, since Run returns only once the child has exited. Destroying
  // a thread that is still joinable would end the whole test program.
  Kill();
  if (Reader.joinable()) Reader.join();
}

// The only thread that touches the child after the start.
void TProgram::Run() {
  bool inputClosed = false;
  for (;;) {
    bool kill = false;
    bool close = false;
    {
      // The requests are copied under the lock and carried out after it is released, so Output and
      // the waiters are not held up while Terminate waits for the child.
      std::lock_guard<std::mutex> lock(Mutex);
      kill = KillRequested;
      close = CloseRequested && !inputClosed;
    }
    if (kill) Child->Terminate(1);
    if (close) {
      Child->CloseInput();
      inputClosed = true;
    }
    std::string chunk;
    Child->ReadAvailable(chunk);
    const bool exited = Child->HasExited();
    // The child may write between the read above and its exit, so what is left in the pipe is
    // drained once more after the exit is seen.
    if (exited) {
      while (Child->ReadAvailable(chunk) > 0) {
      }
    }
    {
      // The last output, Ended and the exit code are published under one lock: whoever sees Ended
      // also sees the complete text and the final code.
      std::lock_guard<std::mutex> lock(Mutex);
      Text += chunk;
      if (exited) {
        Ended = true;
        Code = Child->ExitCode();
      }
    }
    Cond.notify_all();
    if (exited) return;
    // CloseInput and Kill only set flags and do not wake this thread, so this short limit bounds
    // how late a request is noticed.
    Child->WaitForActivity(20);
  }
}

std::string TProgram::Output() const {
  std::lock_guard<std::mutex> lock(Mutex);
  return Text;
}

bool TProgram::WaitForOutput(const std::string& Wanted, std::uint32_t TimeoutMs) {
  std::unique_lock<std::mutex> lock(Mutex);
  // Ended also stops the wait, since no more text can come. The search is then repeated, so a
  // program that printed the text and ended at once still counts as success.
  Cond.wait_until(lock, DeadlineAfter(TimeoutMs),
                  [&] { return Ended || Text.find(Wanted) != std::string::npos; });
  return Text.find(Wanted) != std::string::npos;
}

bool TProgram::WaitForExit(std::uint32_t TimeoutMs) {
  std::unique_lock<std::mutex> lock(Mutex);
  return Cond.wait_until(lock, DeadlineAfter(TimeoutMs), [&] { return Ended; });
}

bool TProgram::Exited() const {
  std::lock_guard<std::mutex> lock(Mutex);
  return Ended;
}

// Stays -1 until Ended is set, so wait for the exit before relying on it.
int TProgram::ExitCode() const {
  std::lock_guard<std::mutex> lock(Mutex);
  return Code;
}

void TProgram::CloseInput() {
  {
    std::lock_guard<std::mutex> lock(Mutex);
    CloseRequested = true;
  }
}

void TProgram::Kill() {
  {
    std::lock_guard<std::mutex> lock(Mutex);
    // A program that has already ended needs no request, and its own exit code is kept.
    if (Ended) return;
    KillRequested = true;
  }
  // Terminate waits for the child; a killed program always ends.
  WaitForExit(kStopWaitMs);
}

TRunResult RunProgram(const std::string& Executable, const std::vector<std::string>& Arguments,
                      std::uint32_t TimeoutMs) {
  const platform::TChildRunResult run = platform::RunChildProcess(Executable, Arguments, TimeoutMs);
  TRunResult r;
  r.Output = run.Output;
  r.ExitCode = run.ExitCode;
  r.TimedOut = run.TimedOut;
  return r;
}

TRunResult RunOnPickedPort(
    const std::function<std::vector<std::string>(std::uint16_t Port)>& ArgumentsFor,
    std::uint32_t TimeoutMs) {
  TRunResult result;
  StartOnPickedPort([&](std::uint16_t Port) {
    result = RunProgram(HarnwickPath(), ArgumentsFor(Port), TimeoutMs);
    // Only an ended run with a non-zero code and a refused port is tried again. A time-out or
    // another error counts as started, so the caller gets that result to judge.
    return !result.TimedOut && result.ExitCode != 0 && HttpPortRefused(result.Output, Port)
               ? EPortStart::PortTaken
               : EPortStart::Started;
  });
  return result;
}

std::vector<std::string> SplitLines(const std::string& Text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // An end of line at the very end adds no empty line, but empty lines between others are kept:
  // "a\r\n\nb\n" gives "a", "" and "b".
  while (start < Text.size()) {
    std::size_t end = Text.find('\n', start);
    if (end == std::string::npos) end = Text.size();
    std::string line = Text.substr(start, end - start);
    while (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

bool HasSanitizerReport(const std::string& Output) {
  // The last mark is needed because UndefinedBehaviorSanitizer's messages read "runtime error:
  // ..." and may not name the tool.
  for (const char* mark : {"AddressSanitizer", "LeakSanitizer", "ThreadSanitizer",
                           "UndefinedBehaviorSanitizer", "runtime error: "}) {
    if (Output.find(mark) != std::string::npos) {
      ADD_FAILURE() << "sanitizer report (" << mark << ") in the output:\n" << Output;
      return true;
    }
  }
  return false;
}

// ---- Server ------------------------------------------------------------------------------

TServer::TServer(std::string DataDir, std::vector<std::string> ExtraArguments)
    : DataDir(std::move(DataDir)), ExtraArguments(std::move(ExtraArguments)) {}

TServer::~TServer() {
  // A test that returns early still gets the orderly stop and its checks; a server already stopped
  // is not checked twice.
  if (Running()) Stop();
}

bool TServer::Running() const {
  return Process && !Process->Exited();
}

std::string TServer::Output() const {
  return Process ? Process->Output() : std::string();
}

bool TServer::Start(std::uint16_t FirstChoice) {
  static const char* kRunning = "Service debug mode is running. Press Enter to stop.";
  const TPortStart started = StartOnPickedPort(
      [this](std::uint16_t Port) {
        std::vector<std::string> args = {"debug",      "--port", std::to_string(Port),
                                         "--data-dir", DataDir,  "--no-udp-search-broadcast"};
        args.insert(args.end(), ExtraArguments.begin(), ExtraArguments.end());
        // A further try replaces the previous TProgram, whose destructor joins its reader thread.
        Process =
            std::make_unique<TProgram>(HarnwickPath(), args, platform::TChildStdio{true, true});
        if (Process->WaitForOutput(kRunning, kStartWaitMs)) return EPortStart::Started;
        // Neither running nor ended is a hang, no taken port.
        if (Process->Exited() && HttpPortRefused(Process->Output(), Port))
          return EPortStart::PortTaken;
        return EPortStart::Failed;
      },
      FirstChoice);
  ListenPort = started.Port;
  Taken = started.TakenPorts;
  if (started.Outcome == EPortStart::Started) return true;
  ADD_FAILURE() << "harnwick did not start (exit code " << Process->ExitCode() << ", "
                << Taken.size() << " ports found taken):\n"
                << Process->Output();
  // Killed only after the message is built, so the message shows the state at the failure: exit
  // code -1 means that the server was still running.
  Process->Kill();
  return false;
}

bool TServer::Stop(std::uint32_t TimeoutMs) {
  if (!Process) return false;
  // Console mode waits on its input, so closing it asks for an orderly end. If the server has
  // already ended, the wait returns at once and its exit code and output are still checked.
  Process->CloseInput();
  if (!Process->WaitForExit(TimeoutMs)) {
    ADD_FAILURE() << "harnwick did not stop within " << TimeoutMs << " ms:\n" << Process->Output();
    Process->Kill();
    return false;
  }
  const std::string output = Process->Output();
  // Both checks run, so a sanitizer report and a bad exit code are each recorded.
  bool ok = !HasSanitizerReport(output);
  if (Process->ExitCode() != 0) {
    ADD_FAILURE() << "harnwick ended with exit code " << Process->ExitCode() << ":\n" << output;
    ok = false;
  }
  return ok;
}

// ---- JSON-RPC client ---------------------------------------------------------------------

TJson TRpcClient::Call(const std::string& Method, const TJson& Params, std::uint32_t TimeoutMs) {
  const TJson request = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", Method}, {"params", Params}};
  const std::string headers = Session.empty() ? "" : "X-Kkt-Session-Id: " + Session + "\r\n";
  const testing::TRawReply reply = testing::RawHttpExchange(
      Port, testing::PostRequest("/v1/rpc", request.dump(), headers), TimeoutMs);
  // Stored before the checks, so a test can still look at the status and body of a refused call.
  LastHttpStatus = reply.Status;
  LastBody = reply.Body;
  if (!reply.Connected || reply.TimedOut || reply.Status != 200) {
    ADD_FAILURE() << Method << ": no good HTTP reply (connected " << reply.Connected
                  << ", timed out " << reply.TimedOut << "):\n"
                  << reply.Text;
    return TJson();
  }
  // Kept for the next call; the first request goes out without the header because Session is still
  // empty.
  if (reply.HasHeader("x-kkt-session-id")) Session = reply.Header("x-kkt-session-id");
  // With exceptions turned off, bad JSON comes back as a discarded value, which is tested next.
  TJson parsed = TJson::parse(reply.Body, nullptr, false);
  if (parsed.is_discarded()) {
    ADD_FAILURE() << Method << ": reply is no JSON: " << reply.Body;
    return TJson();
  }
  return parsed;
}

TJson TRpcClient::Result(const std::string& Method, const TJson& Params) {
  const TJson reply = Call(Method, Params);
  // A failed Call returns JSON null, which is no object and ends up here too, so a broken exchange
  // records two failures.
  if (!reply.is_object() || !reply.contains("result")) {
    ADD_FAILURE() << Method << " failed: " << reply.dump();
    return TJson();
  }
  return reply["result"];
}

TJson TRpcClient::Error(const std::string& Method, const TJson& Params) {
  const TJson reply = Call(Method, Params);
  if (!reply.is_object() || !reply.contains("error")) {
    ADD_FAILURE() << Method << " did not fail: " << reply.dump();
    return TJson();
  }
  return reply["error"];
}

std::string ToBase64(const std::vector<std::uint8_t>& Bytes) {
  return BytesToBase64(Bytes);
}

std::vector<std::uint8_t> FromBase64(const std::string& Text) {
  return Base64ToBytes(Text);
}

TJson TcpParams(std::uint16_t Port) {
  return TJson{{"connection_type", "tcp"}, {"ip_address", "127.0.0.1"}, {"tcp_port", Port}};
}

void UseCleanServerEnvironment(TEnvOverride& Env, const std::string& Dir) {
  Env.Set("VESSOR_CONFIG", Dir + "/none.ini");
  Env.Set("VESSOR_KKT_DRIVER", "emulator");
  for (const char* name :
       {"VESSOR_DATA_DIR", "VESSOR_LOG_DIR", "VESSOR_PORT", "VESSOR_JSON_RPC_PORT",
        "KKTEMU_COM_PORTS", "KKTEMU_DISCOVERY", "NOTIFY_SOCKET"})
    Env.Unset(name);
}

}  // namespace vessor::wholetest
