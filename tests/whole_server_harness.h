// What the whole-server tests share: the paths of the real programs, programs
// started as child processes with their console output collected (on a picked
// port, again on another when it was taken), a harnwick server in console mode,
// and a JSON-RPC client over loopback HTTP. Every wait is bounded; every program
// a test starts is ended when its owner goes away, also when the test fails
// half-way.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server/platform/process.h"
#include "server/testing/env_override.h"
#include "server/testing/loopback_port.h"

namespace vessor::wholetest {

using TJson = nlohmann::ordered_json;

// Generous bounds: a loaded machine, a sanitizer build or Wine may be slow, and
// only a hang should ever reach them.
inline constexpr std::uint32_t kStartWaitMs = 120000;
inline constexpr std::uint32_t kStopWaitMs = 120000;
inline constexpr std::uint32_t kCallWaitMs = 90000;

// The programs under test, found beside this test executable's build tree.
std::string HarnwickPath();
std::string EmulatorPath();

// True when the system lists a process's descriptors under /proc.
bool HasProcFileSystem();

// A program started by a test. A thread of its own reads its output as it comes,
// so a chatty program never blocks on a full pipe; the destructor kills a
// program that still runs.
class TProgram {
 public:
  TProgram(const std::string& Executable, const std::vector<std::string>& Arguments,
           platform::TChildStdio Stdio);
  ~TProgram();
  TProgram(const TProgram&) = delete;
  TProgram& operator=(const TProgram&) = delete;

  std::string Output() const;
  // True once Text is in the output; false when the program ended without it
  // or the time ran out.
  bool WaitForOutput(const std::string& Text, std::uint32_t TimeoutMs);
  // True once the program has ended.
  bool WaitForExit(std::uint32_t TimeoutMs);
  bool Exited() const;
  int ExitCode() const;
  std::uint64_t ProcessId() const { return Pid; }
  // Ends its standard input (the console debug mode stops on it).
  void CloseInput();
  // Kills the program and waits for it.
  void Kill();

 private:
  void Run();

  std::unique_ptr<platform::TChildProcess> Child;
  std::uint64_t Pid = 0;
  mutable std::mutex Mutex;
  std::condition_variable Cond;
  std::string Text;
  bool Ended = false;
  int Code = -1;
  bool CloseRequested = false;
  bool KillRequested = false;
  std::thread Reader;
};

// Runs a program to its end (standard output only) within TimeoutMs.
struct TRunResult {
  std::string Output;
  int ExitCode = -1;
  bool TimedOut = false;
};
TRunResult RunProgram(const std::string& Executable, const std::vector<std::string>& Arguments,
                      std::uint32_t TimeoutMs = kStartWaitMs);

// Runs harnwick to its end with the arguments that ArgumentsFor gives for a
// port, on a port picked for it, again on another when that one was taken.
TRunResult RunOnPickedPort(
    const std::function<std::vector<std::string>(std::uint16_t Port)>& ArgumentsFor,
    std::uint32_t TimeoutMs = kStartWaitMs);

// Lines of Text without their ends ("\n" or "\r\n").
std::vector<std::string> SplitLines(const std::string& Text);

// harnwick in console mode: "debug --port N --data-dir D --no-udp-search-broadcast"
// and the test's own arguments, on a free loopback port.
class TServer {
 public:
  explicit TServer(std::string DataDir, std::vector<std::string> ExtraArguments = {});
  ~TServer();
  TServer(const TServer&) = delete;
  TServer& operator=(const TServer&) = delete;

  // Starts it and waits until it says it runs; false (with the reason in a test
  // failure) otherwise. A port taken meanwhile by someone else gets another try
  // (StartOnPickedPort); FirstChoice, when not 0, is the port of the first.
  bool Start(std::uint16_t FirstChoice = 0);
  // Ends the console wait and waits for the process: true when it ended with
  // exit code 0 and its output shows no sanitizer report. A server that does not
  // end in time is killed.
  bool Stop(std::uint32_t TimeoutMs = kStopWaitMs);
  bool Running() const;
  std::uint16_t Port() const { return ListenPort; }
  // The ports that the last Start found taken, in order.
  const std::vector<std::uint16_t>& TakenPorts() const { return Taken; }
  std::string Output() const;
  TProgram* Program() { return Process.get(); }

 private:
  std::string DataDir;
  std::vector<std::string> ExtraArguments;
  std::uint16_t ListenPort = 0;
  std::vector<std::uint16_t> Taken;
  std::unique_ptr<TProgram> Process;
};

// True (with a test failure naming it) when Output holds a sanitizer report.
bool HasSanitizerReport(const std::string& Output);

// One client of the JSON-RPC endpoint: keeps the session the server hands out.
class TRpcClient {
 public:
  explicit TRpcClient(std::uint16_t Port) : Port(Port) {}

  // The whole reply to a request with id 1; JSON null, with a test failure,
  // when the exchange itself failed (no reply, HTTP status not 200, no JSON).
  TJson Call(const std::string& Method, const TJson& Params, std::uint32_t TimeoutMs = kCallWaitMs);
  // The "result" of a call that must succeed (a test failure otherwise).
  TJson Result(const std::string& Method, const TJson& Params);
  // The "error" of a call that must fail (a test failure otherwise).
  TJson Error(const std::string& Method, const TJson& Params);

  std::uint16_t Port;
  std::string Session;
  int LastHttpStatus = 0;
  std::string LastBody;
};

// Base64 of raw bytes, and back.
std::string ToBase64(const std::vector<std::uint8_t>& Bytes);
std::vector<std::uint8_t> FromBase64(const std::string& Text);

// {"connection_type":"tcp","ip_address":"127.0.0.1","tcp_port":Port}
TJson TcpParams(std::uint16_t Port);

// A reply on one line, for the message of a failed expectation.
inline std::string Dump(const TJson& J) { return J.dump(); }

// The environment a whole-server test's programs inherit: no ini file (one named
// in Dir that does not exist), the emulated driver, and none of the caller's
// settings, port maps or service-manager socket.
void UseCleanServerEnvironment(TEnvOverride& Env, const std::string& Dir);

}  // namespace vessor::wholetest
