// The command line of the real harnwick executable: what each verb prints and
// which exit code it ends with, the service installation through the systemd
// stand-in (Linux) or the real service manager (Windows, under Wine).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "server/foundation/build_info.h"
#include "server/foundation/config.h"
#include "server/platform/environment.h"
#include "server/platform/fs_path.h"
#include "server/platform/service_host.h"
#include "server/testing/files.h"
#include "server/testing/http_client.h"
#include "server/testing/temp_dir.h"
#include "server/testing/unusable_folders.h"
#include "server/testing/wait.h"
#include "server/text/utf8.h"
#include "tests/whole_server_harness.h"

namespace vessor::wholetest {
namespace {

namespace fs = std::filesystem;

// The line end of the program's console output.
std::string Eol() {
  return platform::IsServiceManagerStandIn() ? "\n" : "\r\n";
}

std::string Lines(const std::vector<std::string>& Each) {
  std::string text;
  for (const std::string& line : Each) text += line + Eol();
  return text;
}

// The same lines, whatever the line ends, and a line end after the last one.
void ExpectLines(const std::string& Actual, const std::string& Expected, const std::string& What);

std::string Visible(const std::string& Text) {
  std::string out;
  for (char c : Text) {
    if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n\n";
    else
      out += c;
  }
  return out;
}

void ExpectLines(const std::string& Actual, const std::string& Expected, const std::string& What) {
  EXPECT_EQ(SplitLines(Actual), SplitLines(Expected)) << What << "\n" << Visible(Actual);
  EXPECT_TRUE(!Actual.empty() && Actual.back() == '\n') << What << "\n" << Visible(Actual);
}

class CommandLineTest : public ::testing::Test {
 protected:
  CommandLineTest() : Dir("vessor-cmdline") {
    ConfigPath = platform::PathToUtf8(Dir.Path / "vessor.ini");
    Env.Set("VESSOR_CONFIG", ConfigPath);
    Env.Set("VESSOR_SYSTEMD_UNIT_DIR", platform::PathToUtf8(Dir.Path / "units"));
    Env.Set("VESSOR_KKT_DRIVER", "emulator");
    for (const char* name : {"NOTIFY_SOCKET", "VESSOR_DATA_DIR", "VESSOR_PORT",
                             "VESSOR_JSON_RPC_PORT", "VESSOR_LOG_DIR"})
      Env.Unset(name);
    fs::create_directories(Dir.Path / "units");
  }
  TRunResult Run(const std::vector<std::string>& Args) {
    TRunResult r = RunProgram(HarnwickPath(), Args);
    EXPECT_FALSE(r.TimedOut) << "harnwick did not end: " << r.Output;
    return r;
  }
  std::string Usage(const std::string& ConfigFile) const {
    return Lines(
        {"harnwick commands:",
         "  install | --install | /install        install Windows service vessor64",
         "  uninstall | --uninstall | /uninstall  uninstall Windows service vessor64",
         "  debug | --debug | /debug              run as console application for debugging", "",
         "When started by Service Control Manager, the application runs as service.",
         "Default config file: " + ConfigFile});
  }
  std::string Installed() const {
    return Lines({"Windows service installed: vessor64", "Display name: Tandrel: Pelliton (64-bit)",
                  "Description: JSON-RPC сервер для управления ККТ", "Config file: " + ConfigPath});
  }
  // The line of a refused service-manager call.
  static std::string Refused(std::uint32_t Code) {
    return "EOSError: System error, (OS Code " + std::to_string(Code) + "):\r\n" +
           platform::SystemErrorText(Code) + Eol();
  }
  std::vector<std::string> DebugArgs(std::uint16_t Port) const {
    return {"--port", std::to_string(Port), "--data-dir", platform::PathToUtf8(Dir.Path / "data"),
            "--no-udp-search-broadcast"};
  }
  // Run on a port picked for it: again on another when that one was taken.
  TRunResult RunOnPort(const std::function<std::vector<std::string>(std::uint16_t)>& ArgsFor) {
    TRunResult r = RunOnPickedPort(ArgsFor);
    EXPECT_FALSE(r.TimedOut) << "harnwick did not end: " << r.Output;
    return r;
  }

  TTestTempDir Dir;
  TEnvOverride Env;
  std::string ConfigPath;
};

TEST_F(CommandLineTest, VerbsOfTheRealExecutable) {
  const std::string version = GetBuildInfoText() + Eol();
  const std::string dispatcherFailure =
      "Failed to start service dispatcher. Use \"debug\" to run in console. Error: ";
  struct TCase {
    std::vector<std::string> Args;
    int ExitCode;
    std::string Output;  // exact, or the start of it when Prefix
    bool Prefix = false;
  } cases[] = {
      {{"--help"}, 0, Usage(ConfigPath)},
      {{"/?"}, 0, Usage(ConfigPath)},
      {{"-H", "8090"}, 0, Usage(ConfigPath)},
      {{"--version"}, 0, version},
      {{"/V"}, 0, version},
      {{"-v", "--help"}, 0, version},
      // Without a verb the program wants the service manager, which did not start it.
      {{}, 1, dispatcherFailure, true},
      // An option's value is no verb.
      {{"--data-dir", "install"}, 1, dispatcherFailure, true},
      {{"--log-dir", "--version"}, 1, dispatcherFailure, true},
  };
  for (const TCase& c : cases) {
    std::string line;
    for (const auto& a : c.Args) line += "[" + a + "]";
    const TRunResult r = Run(c.Args);
    EXPECT_EQ(r.ExitCode, c.ExitCode) << line << "\n" << r.Output;
    if (c.Prefix)
      EXPECT_EQ(r.Output.rfind(c.Output, 0), 0u) << line << "\n" << Visible(r.Output);
    else
      ExpectLines(r.Output, c.Output, line);
  }
  // Windows names the failure 1063; Wine has a number of its own.
  if (platform::IsServiceManagerStandIn()) {
    EXPECT_EQ(Run({}).Output, dispatcherFailure + "1063\n");
  }
  // Nothing of that installed anything.
  EXPECT_TRUE(fs::is_empty(Dir.Path / "units"));

  // The default config file follows the data directory when nothing names it.
  Env.Unset("VESSOR_CONFIG");
  Env.Set("VESSOR_DATA_DIR", platform::PathToUtf8(Dir.Path / "elsewhere"));
  EXPECT_EQ(Visible(Run({"--help"}).Output),
            Visible(Usage(platform::PathToUtf8(Dir.Path / "elsewhere" / "vessor.ini"))));
}

// A text that holds line breaks of its own (the build information) reaches the
// console with the system's line end, not a doubled one. (The refused service
// calls, whose messages hold one too, are checked byte for byte on Linux below.)
TEST_F(CommandLineTest, LineEndsAreTheSystemsOwn) {
  const std::string version = Run({"--version"}).Output;
  EXPECT_EQ(Visible(version), Visible(GetBuildInfoText() + Eol()));
}

TEST_F(CommandLineTest, DebugComesBeforeVersion) {
  // The end of standard input (the null device) ends the console wait at once.
  const TRunResult r = RunOnPort([this](std::uint16_t Port) {
    std::vector<std::string> args = {"debug", "--version"};
    for (const std::string& a : DebugArgs(Port)) args.push_back(a);
    return args;
  });
  EXPECT_EQ(r.ExitCode, 0) << r.Output;
  EXPECT_NE(r.Output.find("Service debug mode is running. Press Enter to stop." + Eol()),
            std::string::npos)
      << r.Output;
  EXPECT_EQ(r.Output.find("build_date_utc="), std::string::npos) << r.Output;
  EXPECT_FALSE(HasSanitizerReport(r.Output));

  // A debug start that fails is a failure of the program: here the port is taken
  // by a server that runs already.
  TServer first(platform::PathToUtf8(Dir.Path / "first"));
  ASSERT_TRUE(first.Start());
  const TRunResult second =
      Run({"debug", "--port", std::to_string(first.Port()), "--data-dir",
           platform::PathToUtf8(Dir.Path / "second"), "--no-udp-search-broadcast"});
  EXPECT_EQ(second.ExitCode, 1) << second.Output;
  const std::vector<std::string> lines = SplitLines(second.Output);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("Exception: ", 0), 0u) << second.Output;
  EXPECT_EQ(second.Output.find("Service debug mode is running."), std::string::npos)
      << second.Output;
  // The system's words for the refused bind (Boost.System's on Windows) reach
  // the console and the UTF-8 log as UTF-8, in whatever language they come.
  EXPECT_TRUE(IsWellFormedUtf8(second.Output)) << second.Output;
  const std::string log = ReadWholeFile(Dir.Path / "second" / "logs" / "vessor.log");
  const std::size_t failed = log.find("HTTP server thread failed: Cannot bind HTTP port ");
  ASSERT_NE(failed, std::string::npos) << log;
  std::string line = log.substr(failed, log.find('\n', failed) - failed);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  EXPECT_TRUE(IsWellFormedUtf8(line)) << line;
  EXPECT_NE(lines.back().find(line.substr(std::strlen("HTTP server thread failed: "))),
            std::string::npos)
      << line << "\n"
      << second.Output;
  EXPECT_TRUE(first.Stop());
}

// A Cyrillic data folder in the ini, saved as UTF-8 and (Windows, whose profile
// functions read a file without a byte-order mark in the ANSI code page) by a
// Russian Windows in Windows-1251: the server starts with its data there.
TEST_F(CommandLineTest, CyrillicDataDirInEitherEncodingOfTheIni) {
  const std::string sep(1, static_cast<char>(fs::path::preferred_separator));
  struct TCase {
    const char* Encoding;
    std::string IniText;
    std::string Folder;
  };
  std::vector<TCase> cases = {{"UTF-8", "Данные1", "Данные1"}};
  if (!platform::IsServiceManagerStandIn())
    cases.push_back({"Windows-1251",
                     "\xC4\xE0\xED\xED\xFB\xE5"
                     "2",
                     "Данные2"});
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Encoding);
    std::ofstream(platform::Utf8Path(ConfigPath), std::ios::binary | std::ios::trunc)
        << "[server]\r\ndata_dir=" << platform::PathToUtf8(Dir.Path) << sep << c.IniText << "\r\n";
    const TRunResult r = RunOnPort([](std::uint16_t Port) {
      return std::vector<std::string>{"debug", "--port", std::to_string(Port),
                                      "--no-udp-search-broadcast"};
    });
    EXPECT_EQ(r.ExitCode, 0) << r.Output;
    EXPECT_NE(r.Output.find("Service debug mode is running."), std::string::npos) << r.Output;
    // The server log is kept in the data folder.
    const fs::path log = Dir.Path / platform::Utf8Path(c.Folder) / "logs" / "vessor.log";
    std::error_code ec;
    EXPECT_TRUE(fs::is_regular_file(log, ec)) << platform::PathToUtf8(log);
  }
}

// A data folder that cannot be made is a failed debug start: one line naming
// the folder and the reason (UTF-8 through a pipe), exit code 1, no server.
TEST_F(CommandLineTest, ADataFolderThatCannotBeMadeFailsTheDebugStart) {
  for (const TUnusableFolder& c : UnusableFolders(Dir.Path)) {
    SCOPED_TRACE(c.Why);
    // The start fails before the port is bound.
    const std::uint16_t port = PickChildPort();
    const TRunResult r = Run({"debug", "--port", std::to_string(port), "--data-dir", c.Path,
                              "--no-udp-search-broadcast"});
    EXPECT_EQ(r.ExitCode, 1) << r.Output;
    const std::vector<std::string> lines = SplitLines(r.Output);
    ASSERT_FALSE(lines.empty()) << r.Output;
    const std::string expected = "Exception: Data directory \"" + c.Path + "\" cannot be created: ";
    EXPECT_EQ(lines.back().rfind(expected, 0), 0u) << r.Output;
    EXPECT_GT(lines.back().size(), expected.size()) << r.Output;
    EXPECT_EQ(r.Output.find("Service debug mode is running."), std::string::npos) << r.Output;
    EXPECT_FALSE(HasSanitizerReport(r.Output)) << r.Output;
  }
}

// Linux: systemd stands in for the service manager, with the same console texts
// and exit codes as Windows.
TEST_F(CommandLineTest, InstallTwiceAndUninstallAMissingService) {
  if (!platform::IsServiceManagerStandIn()) GTEST_SKIP() << "the service manager test covers it";
  const fs::path unit = Dir.Path / "units" / "vessor64.service";
  TRunResult r = Run({"install"});
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(Visible(r.Output), Visible(Installed()));
  std::ifstream in(unit);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(
      text.str().find(
          "ExecStart=\"" +
          platform::PathToUtf8(fs::weakly_canonical(platform::Utf8Path(HarnwickPath()))) + "\"\n"),
      std::string::npos)
      << text.str();

  r = Run({"/INSTALL"});
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(Visible(r.Output), Visible(Refused(platform::kErrorServiceExists)));
  EXPECT_EQ(Visible(r.Output),
            Visible("EOSError: System error, (OS Code 1073):\r\nThe specified service already "
                    "exists\n"));
  EXPECT_TRUE(fs::exists(unit));

  r = Run({"8090", "Uninstall"});
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(Visible(r.Output), Visible(Lines({"Windows service uninstalled: vessor64"})));
  EXPECT_FALSE(fs::exists(unit));

  r = Run({"--uninstall"});
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(Visible(r.Output),
            Visible("EOSError: System error, (OS Code 1060):\r\nThe specified service does not "
                    "exist as an installed service\n"));
}

// Windows: the real service manager (Wine's in the test trees), driven with the
// system's own tools beside our program. Its own CTest entry runs it alone: the
// service name is one per machine.
std::string SystemTool(const std::string& Name) {
  return platform::GetEnv("SystemRoot") + "\\system32\\" + Name;
}

// "sc query": the state's name ("RUNNING", "STOPPED"), empty when unknown.
std::string ServiceState(const std::string& Output) {
  for (const std::string& line : SplitLines(Output)) {
    const auto key = line.find("STATE");
    if (key == std::string::npos) continue;
    for (const char* state : {"STOP_PENDING", "START_PENDING", "RUNNING", "STOPPED"})
      if (line.find(state) != std::string::npos) return state;
  }
  return "";
}

class ServiceManagerTest : public CommandLineTest {
 protected:
  ~ServiceManagerTest() override {
    if (platform::IsServiceManagerStandIn()) return;
    // Whatever happened above: nothing of the service stays behind.
    RunProgram(SystemTool("sc.exe"), {"stop", "vessor64"}, 60000);
    for (int waited = 0; waited < 60000; waited += 250) {
      const std::string state = ServiceState(Query());
      if (state == "STOPPED" || state.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    RunProgram(SystemTool("sc.exe"), {"delete", "vessor64"}, 60000);
    // The service manager names the control pipe of the service it started last
    // here; a program started later outside it must find no pipe there (and
    // the manager must still be able to name the next one: the key stays).
    RunProgram(SystemTool("reg.exe"),
               {"add", "HKLM\\System\\CurrentControlSet\\Control\\ServiceCurrent", "/ve", "/t",
                "REG_DWORD", "/d", "4000000000", "/f"},
               60000);
  }
  std::string Query() {
    return RunProgram(SystemTool("sc.exe"), {"query", "vessor64"}, 60000).Output;
  }
  bool WaitForState(const std::string& State, int TimeoutMs) {
    return WaitUntil([&] { return ServiceState(Query()) == State; },
                     std::chrono::milliseconds(TimeoutMs), std::chrono::milliseconds(250));
  }
};

TEST_F(ServiceManagerTest, InstallStartStopAndUninstallTheService) {
  if (platform::IsServiceManagerStandIn())
    GTEST_SKIP() << "systemd stands in here: InstallTwiceAndUninstallAMissingService";
  Env.Unset("VESSOR_CONFIG");
  TRunResult r = Run({"install"});
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
  const std::vector<std::string> lines = SplitLines(r.Output);
  ASSERT_EQ(lines.size(), 4u) << r.Output;
  EXPECT_EQ(lines[0], "Windows service installed: vessor64");
  EXPECT_EQ(lines[1], "Display name: Tandrel: Pelliton (64-bit)");
  EXPECT_EQ(lines[2], "Description: JSON-RPC сервер для управления ККТ");
  EXPECT_EQ(lines[3], "Config file: " + GetDefaultConfigFilePath());

  r = Run({"--install"});
  EXPECT_EQ(r.ExitCode, 1);
  ExpectLines(r.Output, Refused(platform::kErrorServiceExists), "--install");

  // What the service manager keeps of it.
  const std::string key = "HKLM\\System\\CurrentControlSet\\Services\\vessor64";
  const std::string config = RunProgram(SystemTool("reg.exe"), {"query", key}, 60000).Output;
  for (const std::string& part :
       {std::string("Tandrel: Pelliton (64-bit)"), "\"" + HarnwickPath() + "\"",
        std::string("LocalSystem"), std::string("0x2"), std::string("0x10")})
    EXPECT_NE(config.find(part), std::string::npos) << part << " in\n" << config;
  EXPECT_NE(config.find("Description"), std::string::npos) << config;
  EXPECT_EQ(ServiceState(Query()), "STOPPED") << Query();

  // The service's own settings would come from the service manager's
  // environment; its tool here cannot change a command line, so the same
  // program is registered again under the same name with the test's own: a port
  // picked for it, a data folder of this test, no broadcast.
  std::uint16_t port = PickChildPort();
  const fs::path dataDir = Dir.Path / "service-data";
  // First on a data folder on a drive that does not exist: the start fails (before
  // its port is bound) and the service manager hears why (a service-specific error).
  const auto registerWith = [&](const std::string& DataDir) {
    TRunResult created =
        RunProgram(SystemTool("sc.exe"),
                   {"create", "vessor64", "binpath=",
                    "\"" + HarnwickPath() + "\" --port " + std::to_string(port) + " --data-dir \"" +
                        DataDir + "\" --no-udp-search-broadcast",
                    "start=", "demand"},
                   60000);
    ASSERT_EQ(created.ExitCode, 0) << created.Output;
  };
  r = RunProgram(SystemTool("sc.exe"), {"delete", "vessor64"}, 60000);
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
  registerWith("Q:\\Nowhere\\data");
  RunProgram(SystemTool("sc.exe"), {"start", "vessor64"}, 60000);
  ASSERT_TRUE(WaitForState("STOPPED", 60000)) << Query();
  const std::string failed = Query();
  EXPECT_NE(failed.find("WIN32_EXIT_CODE    : 1066"), std::string::npos) << failed;
  // A port taken before the service bound it stops the service: registered
  // again on another.
  const TPortStart started = StartOnPickedPort([&](std::uint16_t Port) {
    port = Port;
    r = RunProgram(SystemTool("sc.exe"), {"delete", "vessor64"}, 60000);
    if (r.ExitCode != 0) return EPortStart::Failed;
    registerWith(platform::PathToUtf8(dataDir));
    r = RunProgram(SystemTool("sc.exe"), {"start", "vessor64"}, 60000);
    if (WaitForState("RUNNING", 60000)) return EPortStart::Started;
    const bool taken = WaitForState("STOPPED", 60000) &&
                       HttpPortRefused(ReadWholeFile(dataDir / "logs" / "vessor.log"), Port);
    return taken ? EPortStart::PortTaken : EPortStart::Failed;
  });
  EXPECT_EQ(r.ExitCode, 0) << r.Output;
  ASSERT_EQ(started.Outcome, EPortStart::Started) << Query();
  // The running service answers on its port.
  TJson reply;
  for (int i = 0; i < 100 && reply.is_null(); ++i) {
    const testing::TRawReply probe = testing::RawHttpExchange(
        port,
        testing::PostRequest("/v1/rpc", R"({"jsonrpc":"2.0","id":1,"method":"kkt.getDeviceList"})"),
        10000);
    if (probe.Status == 200)
      reply = TJson::parse(probe.Body, nullptr, false);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(reply.dump(), R"({"jsonrpc":"2.0","result":[],"id":1})");

  r = RunProgram(SystemTool("sc.exe"), {"stop", "vessor64"}, 60000);
  EXPECT_EQ(r.ExitCode, 0) << r.Output;
  ASSERT_TRUE(WaitForState("STOPPED", 60000)) << Query();
  const std::string stopped = Query();
  EXPECT_NE(stopped.find("WIN32_EXIT_CODE    : 0"), std::string::npos) << stopped;
  EXPECT_TRUE(fs::exists(dataDir / "logs" / "vessor.log"));

  r = Run({"uninstall"});
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(Visible(r.Output), Visible(Lines({"Windows service uninstalled: vessor64"})));
  r = Run({"/UNINSTALL"});
  EXPECT_EQ(r.ExitCode, 1);
  ExpectLines(r.Output, Refused(platform::kErrorServiceDoesNotExist), "/UNINSTALL");
}

}  // namespace
}  // namespace vessor::wholetest
