// The service module with a recording shell and event log and the stand-in
// link library: firewall commands at start and stop, the started event, the
// roll-back of a failed start, the settings reload and the log file's place,
// and the event-log source of an install.
#include "pppservice/quellmark_module.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "pppservice/platform/registry.h"
#include "pppservice/testing/link_fixture.h"
#include "server/platform/paths.h"
#include "server/platform/service_host.h"
#include "server/testing/env_override.h"

namespace quellmark {
namespace {

namespace fs = std::filesystem;
using vessor::WaitUntil;

// One recorded ReportEvent call. The defaulted comparison lets a test check whole event vectors at
// once, so an extra, missing or reordered entry fails it.
struct TEvent {
  std::uint16_t Type;
  std::uint32_t Id;
  std::string Text;
  bool operator==(const TEvent&) const = default;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// TEvent for a failed comparison to show fields instead of raw bytes.
void PrintTo(const TEvent& E, std::ostream* Os) {
  *Os << "{" << E.Type << ", " << E.Id << ", " << E.Text << "}";
}

// Tquellmark takes System by value, so a test must change System before it constructs the module.
// The two callbacks capture this fixture, however, so their copies still read the current
// ShellExitCode and append to Shell and Events after construction.
class QuellmarkModuleTest : public testing::TLinkFixture {
 protected:
  QuellmarkModuleTest() {
    System.ExecutableDir = Dir.Utf8();
    System.RunShell = [this](const std::string& Program, const std::string& Parameters,
                             std::uint32_t TimeoutMs) {
      // Checked on each command, so a firewall call with another time-out than
      // kFirewallCommandTimeoutMs fails whichever test runs it.
      EXPECT_EQ(TimeoutMs, 10000u);
      Shell.push_back(Program + " " + Parameters);
      platform::TShellResult r;
      r.State = platform::TShellResult::EState::Done;
      r.ExitCode = ShellExitCode;
      return r;
    };
    System.ReportEvent = [this](std::uint16_t Type, std::uint32_t Id, const std::string& Text) {
      Events.push_back({Type, Id, Text});
      return true;
    };
    // Short pauses keep the tests fast; a test that measures the real start pause puts the
    // defaults back.
    System.Timings.StartPauseMs = 50;
    System.Timings.AfterStopPauseMs = 10;
  }
  // Replaces the whole file. The temporary stream closes at the end of the statement, so the text
  // is on disk before a module reads it, and binary mode keeps the line ends as given.
  void Ini(const std::string& Text) {
    std::ofstream(vessor::platform::Utf8Path(Dir.File("vorrin.ini")), std::ios::binary) << Text;
  }
  // The port comes from the fixture's Device, which gives COM4 port 7004; the rule checks depend
  // on that pairing.
  static std::string DeviceSection(std::int32_t Com) {
    const TPPPDevice d = Device(Com);
    return "[COM" + std::to_string(Com) + "]\nTCPPort=" + std::to_string(d.TCPPort) +
           "\nTCPPortKKT=7778\nSocksPort=1080\nIP=" + d.IP + "\nIPKKT=" + d.IPKKT +
           "\nDNS=8.8.8.8\n";
  }
  // Builds the expected text apart from FirewallCommandParameters, so a change there shows up. A
  // delete names just the rule, which works because port and direction are both part of the name:
  // 7004 and IN give quellmark_7004_IN.
  static std::string Rule(const std::string& Verb, std::int32_t Port, const std::string& Dir) {
    const std::string p = std::to_string(Port);
    if (Verb == "add")
      return "cmd.exe /C netsh advfirewall firewall add rule name=quellmark_" + p + "_" + Dir +
             " protocol=TCP localport=" + p + " action=allow dir=" + Dir;
    return "cmd.exe /C netsh advfirewall firewall delete rule name=quellmark_" + p + "_" + Dir;
  }

  TQuellmarkSystem System;
  std::vector<std::string> Shell;
  std::vector<TEvent> Events;
  std::uint32_t ShellExitCode = 0;
};

TEST_F(QuellmarkModuleTest, TheFirewallCommandLines) {
  EXPECT_EQ(FirewallCommandParameters(EFirewallAction::AddIn, 7777),
            "/C netsh advfirewall firewall add rule name=quellmark_7777_IN protocol=TCP "
            "localport=7777 action=allow dir=IN");
  EXPECT_EQ(FirewallCommandParameters(EFirewallAction::AddOut, 7777),
            "/C netsh advfirewall firewall add rule name=quellmark_7777_OUT protocol=TCP "
            "localport=7777 action=allow dir=OUT");
  EXPECT_EQ(FirewallCommandParameters(EFirewallAction::DeleteIn, 7777),
            "/C netsh advfirewall firewall delete rule name=quellmark_7777_IN");
  EXPECT_EQ(FirewallCommandParameters(EFirewallAction::DeleteOut, 7777),
            "/C netsh advfirewall firewall delete rule name=quellmark_7777_OUT");
}

TEST_F(QuellmarkModuleTest, StartAndStopAddAndDeleteTheRulesInSettingsOrder) {
  // COM4 is written before COM3 so that file order and numeric order differ; sorting the devices
  // by number would fail the checks below.
  Ini("[settings]\nLog=1\nLogFile=" + LogPath + "\n" + DeviceSection(4) + DeviceSection(3));
  Tquellmark module(System);
  ShellExitCode = 1;  // a failing command is logged and does not stop the start
  ASSERT_TRUE(module.ServiceStart());
  EXPECT_EQ(module.LinkCount(), 2u);
  EXPECT_EQ(Shell, (std::vector<std::string>{Rule("add", 7004, "IN"), Rule("add", 7004, "OUT"),
                                             Rule("add", 7003, "IN"), Rule("add", 7003, "OUT")}));
  EXPECT_EQ(Events, (std::vector<TEvent>{{4, 1, "Служба запущена"}}));
  // The run calls are awaited because ServiceStart may return before the links have made them.
  ASSERT_TRUE(WaitUntil([&] { return Count(Record(), "run") == 2; }, kWaitLimit, kPollEvery));
  // Emptied so that the next comparison sees the commands of the stop alone.
  Shell.clear();
  ShellExitCode = 0;
  module.ServiceStop();
  EXPECT_EQ(module.LinkCount(), 0u);
  EXPECT_EQ(Shell,
            (std::vector<std::string>{Rule("delete", 7004, "IN"), Rule("delete", 7004, "OUT"),
                                      Rule("delete", 7003, "IN"), Rule("delete", 7003, "OUT")}));
  // Read without waiting: ServiceStop must have released both links by the time it returns.
  EXPECT_EQ(Count(Record(), "deinit"), 2u);
  const std::vector<std::string> log = LogTexts();
  // The exit code picks the level of a command's log line: 1 during the start gives ERROR, 0
  // during the stop gives DEBUG.
  for (const std::string& line :
       {std::string("[DEBUG] Service Create"), "[DEBUG] " + std::string(61, '='),
        std::string("[DEBUG]   Запуск службы"), std::string("[DEBUG]   Остановка службы"),
        "[ERROR] " + Rule("add", 7004, "IN") + ": exit code 1",
        "[DEBUG] " + Rule("delete", 7003, "OUT") + ": exit code 0"})
    EXPECT_TRUE(Contains(log, line)) << line;
}

TEST_F(QuellmarkModuleTest, NoCommandsWhenTheRulesAreSwitchedOff) {
  Ini("[settings]\nAddFirewallRule=0\n" + DeviceSection(3));
  Tquellmark module(System);
  ASSERT_TRUE(module.ServiceStart());
  module.ServiceStop();
  EXPECT_TRUE(Shell.empty());
}

// An empty device list still counts as a successful start and writes the same started event.
TEST_F(QuellmarkModuleTest, NoDeviceIsAStartWithoutLinksOrRules) {
  Ini("[settings]\nLog=1\n");
  Tquellmark module(System);
  ASSERT_TRUE(module.ServiceStart());
  EXPECT_EQ(module.LinkCount(), 0u);
  module.ServiceStop();
  EXPECT_TRUE(Shell.empty());
  EXPECT_EQ(Events, (std::vector<TEvent>{{4, 1, "Служба запущена"}}));
}

TEST_F(QuellmarkModuleTest, EachDeviceTakesASecondToStart) {
  Ini("[settings]\nAddFirewallRule=0\n" + DeviceSection(3) + DeviceSection(4) + DeviceSection(5));
  // Restores the default pauses in place of the fixture's 50 ms. Links start one after another, so
  // three devices add up to at least three seconds; there is no upper limit, as a busy machine may
  // take longer.
  System.Timings = TLinkTimings{};
  Tquellmark module(System);
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(module.ServiceStart());
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
  EXPECT_EQ(Events, (std::vector<TEvent>{{4, 1, "Служба запущена"}}));
  module.ServiceStop();
}

TEST_F(QuellmarkModuleTest, AFailedStartStopsItsLinksAndDeletesItsRules) {
  // AddFirewallRule is left out here and rules are still expected, so the setting counts as on
  // when absent.
  Ini(DeviceSection(3) + DeviceSection(4) + DeviceSection(5));
  int made = 0;
  System.NewLink = [&]() -> std::unique_ptr<TPPPServiceV2> {
    // The first link is made, the second throws and the third is never asked for. This must be set
    // before the module copies System.
    if (++made == 2) throw std::runtime_error("Thread creation failed");
    return std::make_unique<TPPPServiceV2>(nullptr, System.Timings);
  };
  Tquellmark module(System);
  EXPECT_FALSE(module.ServiceStart());
  EXPECT_EQ(module.LinkCount(), 0u);
  // The rules of 7004 are added before its link is made, so the roll-back must delete them
  // although that link never existed. Port 7005 was not reached and must not appear, and deletion
  // follows the order of adding.
  EXPECT_EQ(Shell,
            (std::vector<std::string>{Rule("add", 7003, "IN"), Rule("add", 7003, "OUT"),
                                      Rule("add", 7004, "IN"), Rule("add", 7004, "OUT"),
                                      Rule("delete", 7003, "IN"), Rule("delete", 7003, "OUT"),
                                      Rule("delete", 7004, "IN"), Rule("delete", 7004, "OUT")}));
  // Type 1 is an error entry and type 4 an information entry. The exception text ends up in the
  // entry, and no started event may accompany it.
  EXPECT_EQ(Events,
            (std::vector<TEvent>{{1, 1, "Ошибка при запуске службы: Thread creation failed"}}));
  // One deinit, for the one link that had started.
  EXPECT_EQ(Count(Record(), "deinit"), 1u);
}

TEST_F(QuellmarkModuleTest, AnUnboundLibraryFailsTheStart) {
  Ini("[settings]\nAddFirewallRule=0\n" + DeviceSection(3));
  // Load is not called on this binding. It is declared before the module, which keeps a pointer to
  // it, and so outlives it.
  TSkelbyApi unbound;
  System.Api = &unbound;
  Tquellmark module(System);
  EXPECT_FALSE(module.ServiceStart());
  EXPECT_EQ(Events,
            (std::vector<TEvent>{{1, 1, "Ошибка при запуске службы: skelby api not loaded"}}));
}

TEST_F(QuellmarkModuleTest, AnUnreadableFileKeepsTheSettingsHeld) {
  Ini("[settings]\nLog=1\nLogFile=" + LogPath + "\n" + DeviceSection(3));
  Tquellmark module(System);
  // The constructor has already read the settings; no ServiceStart is needed.
  ASSERT_EQ(module.Params().Devices.size(), 1u);
  fs::remove(Dir.Path / "vorrin.ini");
  // A folder under the file's name exists but cannot be read as a file, which separates a read
  // failure from a missing file.
  fs::create_directory(Dir.Path / "vorrin.ini");
  module.LoadSettings();
  EXPECT_EQ(module.Params().Devices.size(), 1u);
  EXPECT_TRUE(module.Params().Log);
  const std::vector<std::string> log = LogTexts();
  // rfind with position 0 tests for a prefix; the rest of the line is left open because it varies
  // by platform.
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& l) {
    return l.rfind("[ERROR] Settings not read: ", 0) == 0;
  }));
  // A missing file is no error: it reads as empty.
  fs::remove(Dir.Path / "vorrin.ini");
  module.LoadSettings();
  EXPECT_TRUE(module.Params().Devices.empty());
}

TEST_F(QuellmarkModuleTest, WhereTheLogFileGoes) {
  vessor::TTestTempDir cwd("quellmark-cwd");
  const fs::path saved = fs::current_path();
  // The working directory belongs to the whole process, so it is restored at the end. The checks
  // between use EXPECT, since a failing ASSERT would return before that.
  fs::current_path(cwd.Path);
  {
    // A LogFile with a folder part is taken relative to the working directory, and the missing
    // folder is created. A bare name, as in the next step, goes beside the executable.
    Ini("[settings]\nLog=1\nLogFile=sub/q.log\n");
    Tquellmark module(System);
    EXPECT_EQ(GetLogFile().FileName(), "sub/q.log");
    EXPECT_TRUE(fs::exists(cwd.Path / "sub" / "q.log"));
    EXPECT_FALSE(fs::exists(Dir.Path / "sub"));
    Ini("[settings]\nLog=1\nLogFile=plain.log\n");
    module.LoadSettings();
    GetLogFile().Debug("here");
    EXPECT_TRUE(fs::exists(Dir.Path / "plain.log"));
    // Without Log the file is disabled, and the name falls back to the default instead of keeping
    // plain.log.
    Ini("[settings]\n");
    module.LoadSettings();
    EXPECT_FALSE(GetLogFile().Enabled());
    EXPECT_EQ(GetLogFile().FileName(), Dir.File("quellmark.log"));
  }
  fs::current_path(saved);
}

// A LogFile that cannot become a file: an ERROR line naming it and vorrin.ini,
// in quellmark.log beside the executable, where the log then goes.
TEST_F(QuellmarkModuleTest, ALogFileThatCannotBeOpenedLogsBesideTheExecutable) {
  // A regular file used as a folder makes the path impossible on every platform. The two names
  // added below are invalid on Windows only; elsewhere their characters are legal in a file name.
  std::ofstream(Dir.Path / "a-file") << "not a folder";
  std::vector<std::string> names = {Dir.File("a-file") + "/Журнал.log"};
  if (!vessor::platform::IsServiceManagerStandIn()) {
    names.push_back("Жур|нал.log");
    names.push_back("Q:\\Нет\\журнал.log");
  }
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // The log is closed before its file is removed, as Windows may refuse to delete an open file.
    // Each name then starts with an empty log, so lines of the previous pass cannot satisfy the
    // checks.
    GetLogFile().Close();
    fs::remove(vessor::platform::Utf8Path(LogPath));
    Ini("[settings]\nLog=1\nLogFile=" + name + "\n");
    Tquellmark module(System);
    EXPECT_EQ(GetLogFile().FileName(), LogPath);
    const std::string head = "[ERROR] LogFile \"" + name + "\" of " + Dir.File("vorrin.ini") +
                             " cannot be a file name: ";
    const std::string tail = "; the log goes to " + LogPath;
    const std::vector<std::string> log = LogTexts();
    // The system's reason stands between head and tail and differs by platform. The strict size
    // comparison demands that it is not empty.
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& l) {
      return l.rfind(head, 0) == 0 && l.size() > head.size() + tail.size() &&
             l.compare(l.size() - tail.size(), tail.size(), tail) == 0;
    })) << ::testing::PrintToString(log);
    EXPECT_TRUE(Contains(log, "[DEBUG] Service Create")) << ::testing::PrintToString(log);
  }
}

TEST_F(QuellmarkModuleTest, InstallRegistersTheEventLogSource) {
  if (!vessor::platform::IsServiceManagerStandIn())
    GTEST_SKIP() << "the service test installs the real service";
  vessor::TEnvOverride env;
  // Sends the registry to files under the test folder, so that keys and values can be checked as
  // paths.
  env.Set("QUELLMARK_REGISTRY_DIR", Dir.File("registry"));
  Tquellmark module(System);
  module.ServiceAfterInstall();
  const std::string source =
      "\\SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application\\quellmark";
  EXPECT_EQ(platform::RegistryReadString(source, "EventMessageFile"),
            vessor::platform::ExecutablePath());
  // TypesSupported is a bit mask: 1 for errors, 2 for warnings and 4 for information give 7, which
  // covers both types the module reports.
  EXPECT_EQ(vessor::ReadWholeFile(Dir.File(
                "registry/SYSTEM/CurrentControlSet/Services/Eventlog/Application/quellmark/"
                "TypesSupported")),
            "dword:7");
  // No service manager installs anything here, so the description must come from
  // ServiceAfterInstall itself.
  EXPECT_EQ(platform::RegistryReadString("\\SYSTEM\\CurrentControlSet\\Services\\quellmark",
                                         "Description"),
            "Tandrel: Ambrel");
  module.ServiceAfterUninstall();
  EXPECT_FALSE(platform::RegistryReadString(source, "EventMessageFile"));
  // Uninstalling takes away the event-log source but leaves the service's own key.
  EXPECT_TRUE(fs::exists(Dir.Path / "registry/SYSTEM/CurrentControlSet/Services/quellmark"));
}

}  // namespace
}  // namespace quellmark
