// The real vorrin program, copied with the stand-in link library and its
// settings into a folder of its own: its console texts and exit codes, the
// install (event-log source, description), a run as the service whose link the
// library sees, the stop, the event-log entries and the uninstall. Linux: the
// systemd stand-in (SIGTERM is the stop). Windows (under Wine): the real
// service manager driven with sc.exe; its own CTest entry runs it alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>
#include <utility>
#include <vector>

#include "pppservice/platform/ansi_code_page.h"
#include "pppservice/platform/dynamic_library.h"
#include "server/platform/environment.h"
#include "server/platform/fs_path.h"
#include "server/platform/paths.h"
#include "server/platform/process.h"
#include "server/platform/service_host.h"
#include "server/testing/env_override.h"
#include "server/testing/files.h"
#include "server/testing/temp_dir.h"
#include "server/testing/wait.h"

#ifndef _WIN32
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#endif

namespace quellmark::platform {
namespace {

namespace fs = std::filesystem;
using vessor::WaitUntil;
using vessor::platform::PathToUtf8;
using vessor::platform::Utf8Path;

// The line end that closes the program's console output. Texts with a "\r\n" inside keep it on
// both systems; only the last line end differs.
std::string Eol() {
  return vessor::platform::IsServiceManagerStandIn() ? "\n" : "\r\n";
}

// Resolves a build-relative path against the test executable's folder, so the tests don't depend
// on the current directory. lexically_normal folds ".." by text alone, without asking the file
// system.
fs::path ProgramBesideTests(const std::string& Relative) {
  return (Utf8Path(vessor::platform::ExecutableDir()) / Utf8Path(Relative)).lexically_normal();
}

// How long the waits below may take and how often they look.
constexpr std::chrono::milliseconds kWaitLimit{60000};
constexpr std::chrono::milliseconds kPollEvery{50};

bool Has(const std::string& Text, const std::string& Part) {
  return Text.find(Part) != std::string::npos;
}

// Gives each test a private installation: the program, its link library, the library's control
// file and an ini with one link, COM3, together in a temporary folder. Run starts the program and
// waits for its end; Recorded shows what the library was asked to do, and LogText what the program
// logged. Tests may replace the library or the ini between runs, since each run is a new process.
class VorrinProgramTest : public ::testing::Test {
 protected:
  VorrinProgramTest() : Dir("quellmark-program") {
    Exe = PathToUtf8(Dir.Path /
                     Utf8Path(fs::path(QUELLMARK_VORRIN_RELATIVE_PATH).filename().string()));
    fs::copy_file(ProgramBesideTests(QUELLMARK_VORRIN_RELATIVE_PATH), Utf8Path(Exe));
    UseLibrary(ProgramBesideTests(SkelbyLibraryFileName()));
    Record = Dir.File("record.txt");
    std::ofstream(Dir.Path / "skelby_fake.txt") << "record=" << Record << "\n";
    std::ofstream(Dir.Path / "vorrin.ini")
        << "[settings]\r\nLog=1\r\nAddFirewallRule=0\r\n[COM3]\r\nTCPPort=7777\r\nTCPPortKKT="
           "7778\r\n"
           "SocksPort=1080\r\nIP=192.168.1.1\r\nIPKKT=192.168.1.2\r\nDNS=8.8.8.8\r\n";
    Env.Set("VESSOR_SYSTEMD_UNIT_DIR", Dir.File("units"));
    Env.Set("QUELLMARK_REGISTRY_DIR", Dir.File("registry"));
    Env.Set("QUELLMARK_EVENT_LOG_FILE", Dir.File("events.log"));
    // A test run that is itself under systemd may have inherited this variable, and the program
    // would then take itself for a started service. Tests that want a service run set it
    // themselves.
    Env.Unset("NOTIFY_SOCKET");
    fs::create_directories(Dir.Path / "units");
  }
  void UseLibrary(const fs::path& Library) {
    // The constructor has already put a library under this name, so a later swap must overwrite
    // it.
    const fs::path target = Dir.Path / SkelbyLibraryFileName();
    fs::copy_file(Library, target, fs::copy_options::overwrite_existing);
  }
  vessor::platform::TChildRunResult Run(const std::vector<std::string>& Args) {
    // A run gets two minutes. Running out of time marks the test as failed but still returns the
    // result, so the caller's own checks report too.
    vessor::platform::TChildRunResult r = vessor::platform::RunChildProcess(Exe, Args, 120000);
    EXPECT_FALSE(r.TimedOut) << r.Output;
    return r;
  }
  std::vector<std::string> Recorded() const {
    std::vector<std::string> lines;
    // A record that doesn't exist yet gives an empty list, which lets the waits poll from before
    // the library's first call. Binary mode keeps any "\r" visible in the lines.
    std::ifstream in(Utf8Path(Record), std::ios::binary);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  std::string LogText() const {
    // The log is converted from the ANSI code page, so that its Russian lines can be compared with
    // the UTF-8 literals in the tests.
    return platform::AnsiToUtf8(vessor::ReadWholeFile(Dir.File("quellmark.log")));
  }
  // The console text of a refused request. The break after the code is "\r\n" on both systems,
  // while the end of the text follows Eol().
  static std::string Refused(std::uint32_t Code) {
    return "EOSError: System error, (OS Code " + std::to_string(Code) + "):\r\n" +
           vessor::platform::SystemErrorText(Code) + Eol();
  }

  // Declared first and so destroyed last: Env, whose variables name paths in this folder, goes
  // before it.
  vessor::TTestTempDir Dir;
  vessor::TEnvOverride Env;
  std::string Exe;
  std::string Record;
};

// Three links whose library ignores the stop for a while: each link's stop
// then takes its bounded wait.
void WriteThreeHangingLinks(const vessor::TTestTempDir& Dir, const std::string& Record) {
  // Replaces both files that the fixture wrote, so it must be called before the program starts.
  // The links get ports 7773, 7774 and 7775 and a subnet each, because the settings drop a section
  // whose COM number, TCPPort or addresses repeat; TCPPortKKT and SocksPort may be the same for
  // all three.
  std::ofstream(Dir.Path / "skelby_fake.txt") << "record=" << Record << "\nrun=hang=15000\n";
  std::ofstream ini(Dir.Path / "vorrin.ini");
  ini << "[settings]\r\nLog=1\r\nAddFirewallRule=0\r\n";
  for (int com = 3; com <= 5; ++com)
    ini << "[COM" << com << "]\r\nTCPPort=" << 7770 + com << "\r\nTCPPortKKT=7778\r\n"
        << "SocksPort=1080\r\nIP=192.168." << com << ".1\r\nIPKKT=192.168." << com
        << ".2\r\nDNS=8.8.8.8\r\n";
}

std::size_t CountOf(const std::vector<std::string>& Lines, const std::string& Line) {
  return static_cast<std::size_t>(std::count(Lines.begin(), Lines.end(), Line));
}

#ifndef _WIN32
// Where systemd would listen: a datagram socket in the test's folder.
class TNotifySocket {
 public:
  // Failures don't throw; they leave Bound false, which the test must check before it relies on
  // messages.
  explicit TNotifySocket(const std::string& Path) {
    Fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must be shorter than sun_path: the zeroed rest of the array then ends it with a
    // null byte.
    if (Fd < 0 || Path.size() >= sizeof(addr.sun_path)) return;
    std::memcpy(addr.sun_path, Path.data(), Path.size());
    Bound = ::bind(Fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~TNotifySocket() {
    if (Fd >= 0) ::close(Fd);
  }
  // The next message, or empty when none came within TimeoutMs.
  std::string Next(int TimeoutMs) {
    // A time-out, an interrupted poll and an error all come back as an empty string, so a caller
    // that needs a message has to ask again until its own deadline.
    pollfd p{Fd, POLLIN, 0};
    if (::poll(&p, 1, TimeoutMs) != 1) return "";
    char buf[512];
    // A datagram socket hands over one whole message per call, so messages never run together. One
    // longer than the buffer would be cut at 512 bytes.
    const ssize_t n = ::recv(Fd, buf, sizeof(buf), 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }
  bool Bound = false;

 private:
  int Fd = -1;
};
#endif

// Walks one installation through its whole life: install, refused second install, start by hand,
// service run with stop, failed start, uninstall, refused second uninstall. Each step relies on
// what the one before left in the folder, so the order matters.
TEST_F(VorrinProgramTest, InstallRunAndUninstallUnderTheStandIn) {
  if (!vessor::platform::IsServiceManagerStandIn()) GTEST_SKIP() << "VorrinServiceTest covers it";
  auto r = Run({"/INSTALL"});
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Output, "Windows service installed: quellmark\n");
  const std::string unit = vessor::ReadWholeFile(Dir.File("units/quellmark.service"));
  EXPECT_TRUE(Has(unit, "Description=Tandrel: Ambrel\n")) << unit;
  // The unit is expected to hold the resolved path, which differs from Exe when the temporary
  // folder is reached through a symbolic link.
  EXPECT_TRUE(Has(unit, "ExecStart=\"" + PathToUtf8(fs::canonical(Utf8Path(Exe))) + "\"\n"))
      << unit;
  const std::string source =
      "registry/SYSTEM/CurrentControlSet/Services/Eventlog/Application/quellmark/";
  EXPECT_EQ(vessor::ReadWholeFile(Dir.File(source + "EventMessageFile")),
            "sz:" + PathToUtf8(fs::canonical(Utf8Path(Exe))));
  // 7 is 1 + 2 + 4, the error, warning and information types of the Windows event log.
  EXPECT_EQ(vessor::ReadWholeFile(Dir.File(source + "TypesSupported")), "dword:7");
  EXPECT_EQ(vessor::ReadWholeFile(
                Dir.File("registry/SYSTEM/CurrentControlSet/Services/quellmark/Description")),
            "sz:Tandrel: Ambrel");
  // Also shows that a dash serves as well as a slash and that letter case doesn't matter. The
  // service exists by now, so both of these installs must be refused.
  r = Run({"-install"});
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.Output,
            "EOSError: System error, (OS Code 1073):\r\nThe specified service already exists\n");
  r = Run({"/Install", "/SILENT"});
  EXPECT_EQ(r.ExitCode, 1);
  // /SILENT drops the message but not the failure: the exit code is still 1.
  EXPECT_EQ(r.Output, "");

  // Started by hand, not by the service manager.
  r = Run({});
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.Output, "Failed to start service dispatcher. Error: 1063\n");

  // As the service: the link runs until the stop control.
  Env.Set("NOTIFY_SOCKET", "@quellmark-test-nobody-listens");
  {
    // The same command line as by hand; NOTIFY_SOCKET alone makes it a service run. The leading
    // '@' names a socket in Linux's abstract namespace that nobody listens on, so the run must
    // also survive notifications that reach no one.
    auto service = vessor::platform::TChildProcess::Start(Exe, {});
    // Two lines are "init" and "run". A signal sent earlier could arrive before the link runs, and
    // the record would differ.
    ASSERT_TRUE(WaitUntil([&] { return Recorded().size() >= 2; }, kWaitLimit, kPollEvery))
        << LogText();
#ifndef _WIN32
    ::kill(static_cast<pid_t>(service->ProcessId()), SIGTERM);
#endif
    ASSERT_TRUE(WaitUntil([&] { return service->HasExited(); }, kWaitLimit, kPollEvery));
    EXPECT_EQ(service->ExitCode(), 0);
  }
  const std::vector<std::string> record = Recorded();
  // An assertion rather than an expectation, because record[0] and begin() + 1 below need the
  // lines to be there.
  ASSERT_EQ(record.size(), 4u);
  EXPECT_EQ(
      record[0],
      "init {\"handle_signals\":false,\"resender\":{\"host\":\"127.0.0.1\",\"port\":7777,"
      "\"remote_port\":7778,\"socks_port\":1080},\"transport\":{\"type\":\"serial\",\"path\":"
      "\"COM3\"},\"ppp\":{\"our_ip\":\"192.168.1.2\",\"peer_ip\":\"192.168.1.1\",\"peer_dns\":"
      "\"8.8.8.8\"}}");
  EXPECT_EQ(std::vector<std::string>(record.begin() + 1, record.end()),
            (std::vector<std::string>{"run", "stop", "deinit"}));
  EXPECT_EQ(vessor::ReadWholeFile(Dir.File("events.log")), "quellmark\t4\t0\t1\tСлужба запущена\n");
  // The log holds lines of the install and of the service run together, so the loop looks for each
  // line anywhere and says nothing about their order.
  const std::string log = LogText();
  for (const char* line : {"[DEBUG]   Запуск службы\r\n", "[DEBUG]   Остановка службы\r\n",
                           "[DEBUG] Установка службы\r\n", "[DEBUG] Service Destroy\r\n"})
    EXPECT_TRUE(Has(log, line)) << line << log;

  // A library without all four exports: the start fails and says why.
  UseLibrary(ProgramBesideTests(QUELLMARK_SKELBY_WITHOUT_RUN_RELATIVE_PATH));
  // Leaves the failed start's entry as the only text in the file, since the next check compares
  // all of it.
  fs::remove(Dir.Path / "events.log");
  r = Run({});
  // The failed start shows in the event log and the program's log, not in the exit code, which
  // stays 0. The process ends by itself, so Run can wait for it without a signal.
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(vessor::ReadWholeFile(Dir.File("events.log")),
            "quellmark\t1\t0\t1\tОшибка при запуске службы: skelby api not loaded\n");
  EXPECT_TRUE(Has(LogText(), "[ERROR] LoadLibrary error: skelby_api_run\r\n"));
  Env.Unset("NOTIFY_SOCKET");

  r = Run({"/uninstall"});
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Output, "Windows service uninstalled: quellmark\n");
  EXPECT_FALSE(fs::exists(Dir.Path / "units" / "quellmark.service"));
  // The event source must go with the unit; checking the key's folder covers both values in it.
  EXPECT_FALSE(fs::exists(Dir.Path / source));
  r = Run({"/UNINSTALL"});
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.Output, Refused(vessor::platform::kErrorServiceDoesNotExist));
}

#ifndef _WIN32
// Listens in systemd's place while three links are slow to stop, and checks that every pending
// message asks for more time. Without these extensions systemd could end the service at its own
// time-out.
TEST_F(VorrinProgramTest, AStopOfHangingLinksKeepsExtendingSystemdsTimeOut) {
  WriteThreeHangingLinks(Dir, Record);
  const std::string socketPath = Dir.File("notify");
  // Must be bound before the program starts, or the first start messages would find no listener.
  TNotifySocket notify(socketPath);
  ASSERT_TRUE(notify.Bound) << socketPath;
  Env.Set("NOTIFY_SOCKET", socketPath);
  auto service = vessor::platform::TChildProcess::Start(Exe, {});
  std::vector<std::string> messages;
  // Collects the messages until one has Part; false when none came in time.
  auto until = [&](const std::string& Part) {
    // until waits for progress in steps of at most a second, so the deadline is looked at even
    // when no message comes. Messages that don't match are kept too, because the checks at the end
    // go through all of them.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string m = notify.Next(1000);
      if (m.empty()) continue;
      messages.push_back(m);
      if (Has(m, Part)) return true;
    }
    return false;
  };
  ASSERT_TRUE(until("READY=1")) << LogText();
  // READY=1 doesn't by itself show that the library has entered "run" for all three links, and the
  // stop is meant to meet three running ones.
  ASSERT_TRUE(WaitUntil([&] { return CountOf(Recorded(), "run") == 3; }, kWaitLimit, kPollEvery));
  // Divides the list: messages up to and including READY=1 belong to the start. Whatever is read
  // afterwards is judged as part of the stop.
  const std::size_t started = messages.size();
  ::kill(static_cast<pid_t>(service->ProcessId()), SIGTERM);
  ASSERT_TRUE(until("STATUS=Stopped")) << LogText();
  ASSERT_TRUE(WaitUntil([&] { return service->HasExited(); }, kWaitLimit, kPollEvery));
  EXPECT_EQ(service->ExitCode(), 0);

  // Each start step extended the start; each stop step, and every half second
  // of one, the stop: by that step's bound (a link's 10 s wait and its pause).
  const std::string linkStop = "STOPPING=1\nSTATUS=Stop pending\nEXTEND_TIMEOUT_USEC=15500000";
  std::size_t linkStops = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i < started) {
      EXPECT_TRUE(Has(messages[i], "READY=1") ||
                  Has(messages[i], "STATUS=Start pending\nEXTEND_TIMEOUT_USEC="))
          << messages[i];
    } else if (i + 1 < messages.size()) {
      EXPECT_TRUE(Has(messages[i], "STOPPING=1\nSTATUS=Stop pending\nEXTEND_TIMEOUT_USEC="))
          << messages[i];
      linkStops += messages[i] == linkStop ? 1 : 0;
    }
  }
  EXPECT_EQ(messages.back(), "STATUS=Stopped");
  // Three steps, and more while the first link ignores its stop.
  EXPECT_GE(linkStops, 4u);
  std::cout << "systemd messages of the stop: " << messages.size() - started << ", of them "
            << linkStops << " extending by a link's stop bound\n";
}
#endif

// Windows: the service manager (Wine's here) and the system's own tools.
std::string SystemTool(const std::string& Name) {
  // The full path keeps a tool of the same name elsewhere on PATH from being run instead.
  return vessor::platform::GetEnv("SystemRoot") + "\\system32\\" + Name;
}

// Returns the tool's output whatever its exit code; a caller that cares about success passes Code.
std::string Tool(const std::string& Name, const std::vector<std::string>& Args,
                 int* Code = nullptr) {
  vessor::platform::TChildRunResult r =
      vessor::platform::RunChildProcess(SystemTool(Name), Args, 60000);
  if (Code) *Code = r.ExitCode;
  return r.Output;
}

// Empty when the output names none of the four states, as after an uninstall; the fixture's
// destructor counts that as stopped.
std::string ServiceState() {
  const std::string q = Tool("sc.exe", {"query", "quellmark"});
  for (const char* state : {"STOP_PENDING", "START_PENDING", "RUNNING", "STOPPED"})
    if (Has(q, state)) return state;
  return "";
}

// Uses the real service manager, whose state outlives the test's folder, so this fixture adds a
// cleanup that the base class doesn't need.
class VorrinServiceTest : public VorrinProgramTest {
 protected:
  // Runs even when an assertion ended the test early, and before the base class's Dir is
  // destroyed, so the service is stopped while its program file still exists. After a proper
  // uninstall the state is empty and the wait ends at once.
  ~VorrinServiceTest() override {
    if (vessor::platform::IsServiceManagerStandIn()) return;
    Tool("sc.exe", {"stop", "quellmark"});
    WaitUntil(
        [] {
          const std::string s = ServiceState();
          return s == "STOPPED" || s.empty();
        },
        kWaitLimit, kPollEvery);
    // Comes after the wait because Windows only marks a running service for deletion, and the name
    // would stay taken for the next test.
    Tool("sc.exe", {"delete", "quellmark"});
    // The service manager names the control pipe of the service it started last
    // here; programs started later outside it must find no pipe there.
    Tool("reg.exe", {"add", "HKLM\\System\\CurrentControlSet\\Control\\ServiceCurrent", "/ve", "/t",
                     "REG_DWORD", "/d", "4000000000", "/f"});
  }
};

TEST_F(VorrinServiceTest, InstallStartStopAndUninstall) {
  if (vessor::platform::IsServiceManagerStandIn())
    GTEST_SKIP() << "systemd stands in here: VorrinProgramTest";
  auto r = Run({"/INSTALL"});
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
  EXPECT_EQ(r.Output, "Windows service installed: quellmark\r\n");
  r = Run({"/install"});
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.Output, Refused(vessor::platform::kErrorServiceExists));

  const std::string sourceKey =
      "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application\\quellmark";
  const std::string source = Tool("reg.exe", {"query", sourceKey});
  EXPECT_TRUE(Has(source, "EventMessageFile")) << source;
  EXPECT_TRUE(Has(source, Exe)) << source;
  EXPECT_TRUE(Has(source, "TypesSupported")) << source;
  EXPECT_TRUE(Has(source, "0x7")) << source;
  const std::string service =
      Tool("reg.exe", {"query", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\quellmark"});
  // The display text must be there both with two spaces and with one, and the program's path must
  // be in quotes, without which a path with spaces would be ambiguous.
  for (const std::string& part : {std::string("Tandrel:  Ambrel"), std::string("Tandrel: Ambrel"),
                                  std::string("LocalSystem"), "\"" + Exe + "\""})
    EXPECT_TRUE(Has(service, part)) << part << " in\n" << service;
  EXPECT_TRUE(Has(service, "Description")) << service;
  EXPECT_EQ(ServiceState(), "STOPPED");

  int code = -1;
  // sc.exe returns once the start is accepted, not when it is finished, so its exit code of 0 is
  // followed by a wait for RUNNING.
  Tool("sc.exe", {"start", "quellmark"}, &code);
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(WaitUntil([] { return ServiceState() == "RUNNING"; }, kWaitLimit, kPollEvery));
  // RUNNING speaks for the service, not for the link, so the stop waits until the library has
  // recorded "init" and "run".
  ASSERT_TRUE(WaitUntil([&] { return Recorded().size() >= 2; }, kWaitLimit, kPollEvery))
      << LogText();
  Tool("sc.exe", {"stop", "quellmark"}, &code);
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(WaitUntil([] { return ServiceState() == "STOPPED"; }, kWaitLimit, kPollEvery));
  const std::string stopped = Tool("sc.exe", {"query", "quellmark"});
  // The exit code comes from the service manager's record, as the test has no handle to the
  // process it started.
  EXPECT_TRUE(Has(stopped, "WIN32_EXIT_CODE    : 0")) << stopped;
  const std::vector<std::string> record = Recorded();
  ASSERT_EQ(record.size(), 4u);
  EXPECT_TRUE(Has(record[0], "\"path\":\"COM3\""));
  EXPECT_EQ(std::vector<std::string>(record.begin() + 1, record.end()),
            (std::vector<std::string>{"run", "stop", "deinit"}));
  const std::string log = LogText();
  for (const char* line : {"[DEBUG]   Запуск службы\r\n", "[DEBUG]   Остановка службы\r\n",
                           "[DEBUG] Установка службы\r\n"})
    EXPECT_TRUE(Has(log, line)) << line << log;
  // The started entry reached the event log (Wine keeps none to read back).
  EXPECT_FALSE(Has(log, "event-log entry")) << log;

  r = Run({"/UNINSTALL"});
  EXPECT_EQ(r.ExitCode, 0) << r.Output;
  EXPECT_EQ(r.Output, "Windows service uninstalled: quellmark\r\n");
  // reg.exe fails when the key doesn't exist, so a nonzero code is the proof of removal.
  Tool("reg.exe", {"query", sourceKey}, &code);
  EXPECT_NE(code, 0);
  r = Run({"-uninstall"});
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.Output, Refused(vessor::platform::kErrorServiceDoesNotExist));
}

// One "sc query": the state's name, the checkpoint and the wait hint.
struct TQueried {
  std::string State;
  unsigned long CheckPoint = 0;
  unsigned long WaitHint = 0;
};

// Finds the first colon after Key and reads the number behind it. Base 0 lets the prefix decide:
// "CHECKPOINT : 0x3" gives 3. A missing key or colon gives 0, the same as a reported zero.
unsigned long QueriedNumber(const std::string& Text, const std::string& Key) {
  const std::size_t at = Text.find(Key);
  if (at == std::string::npos) return 0;
  const std::size_t colon = Text.find(':', at);
  return colon == std::string::npos ? 0 : std::strtoul(Text.c_str() + colon + 1, nullptr, 0);
}

// All three values come from one call, so the checkpoint and the hint belong to the state beside
// them.
TQueried QueryService() {
  const std::string q = Tool("sc.exe", {"query", "quellmark"});
  TQueried r;
  for (const char* state : {"STOP_PENDING", "START_PENDING", "RUNNING", "STOPPED"})
    if (Has(q, state)) {
      r.State = state;
      break;
    }
  r.CheckPoint = QueriedNumber(q, "CHECKPOINT");
  r.WaitHint = QueriedNumber(q, "WAIT_HINT");
  return r;
}

TEST_F(VorrinServiceTest, AStopOfHangingLinksShowsAGrowingCheckpointUntilStopped) {
  if (vessor::platform::IsServiceManagerStandIn())
    GTEST_SKIP() << "systemd stands in here: VorrinProgramTest";
  WriteThreeHangingLinks(Dir, Record);
  auto r = Run({"/INSTALL"});
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
  int code = -1;
  Tool("sc.exe", {"start", "quellmark"}, &code);
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(WaitUntil([] { return ServiceState() == "RUNNING"; }, kWaitLimit, kPollEvery));
  ASSERT_TRUE(WaitUntil([&] { return CountOf(Recorded(), "run") == 3; }, kWaitLimit, kPollEvery))
      << LogText();
  Tool("sc.exe", {"stop", "quellmark"}, &code);
  EXPECT_EQ(code, 0);
  // Each link ignores its stop for a while and is waited for up to 10 s: the
  // stop lasts seconds, and every look must find it pending with a checkpoint
  // no lower than before, or stopped.
  std::vector<TQueried> pending;
  TQueried last;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  while (std::chrono::steady_clock::now() < deadline) {
    last = QueryService();
    // Any other state ends the sampling; the assertion after the loop then tells a finished stop
    // from an unexpected state or a deadline that ran out.
    if (last.State != "STOP_PENDING") break;
    if (!pending.empty()) {
      // Equal is allowed because two looks can fall between two reports of progress. That the
      // value grew at all is checked once, between the first and the last sample.
      EXPECT_GE(last.CheckPoint, pending.back().CheckPoint);
    }
    pending.push_back(last);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_EQ(last.State, "STOPPED");
  // Guards front() and back() below: with fewer than two samples there would be no growth to
  // compare.
  ASSERT_GE(pending.size(), 2u);
  EXPECT_GT(pending.back().CheckPoint, pending.front().CheckPoint);
  std::cout << "sc query while stopping (checkpoint/wait hint ms):";
  for (const TQueried& q : pending) std::cout << " " << q.CheckPoint << "/" << q.WaitHint;
  std::cout << "\n";
  // The wait hint covers a link's bounded stop.
  bool linkStep = false;
  // One sample with 15500 ms is enough, as other steps of the stop may report other hints.
  for (const TQueried& q : pending) linkStep = linkStep || q.WaitHint == 15500;
  EXPECT_TRUE(linkStep);
  const std::string stopped = Tool("sc.exe", {"query", "quellmark"});
  EXPECT_TRUE(Has(stopped, "WIN32_EXIT_CODE    : 0")) << stopped;
  EXPECT_GE(CountOf(Recorded(), "stop"), 3u) << LogText();
}

// A LogFile in Cyrillic in an ini saved by a Russian Windows (Windows-1251, its
// ANSI code page) and by a current Notepad (UTF-8): either way the service
// installs, starts and logs under that name.
TEST_F(VorrinServiceTest, CyrillicLogFileInEitherEncodingOfTheIni) {
  if (vessor::platform::IsServiceManagerStandIn())
    GTEST_SKIP() << "Windows reads an ini file in its ANSI code page";
  const std::pair<const char*, std::string> encodings[] = {
      {"Windows-1251", "\xC6\xF3\xF0\xED\xE0\xEB.log"}, {"UTF-8", "Журнал.log"}};
  for (const auto& [encoding, logFile] : encodings) {
    SCOPED_TRACE(encoding);
    // Binary mode writes the name's bytes and the line ends exactly as given, and trunc removes
    // the ini of the round before. The file is closed at the end of the statement, before the
    // install reads it.
    std::ofstream(Dir.Path / "vorrin.ini", std::ios::binary | std::ios::trunc)
        << "[settings]\r\nLog=1\r\nLogFile=" << logFile
        << "\r\nAddFirewallRule=0\r\n[COM3]\r\nTCPPort=7777\r\nTCPPortKKT=7778\r\nSocksPort="
           "1080\r\n"
           "IP=192.168.1.1\r\nIPKKT=192.168.1.2\r\nDNS=8.8.8.8\r\n";
    // Without this, the second round's wait for two lines would be met by the first round's
    // record, and its log checks by the old log. In the first round there may be nothing to
    // remove, which is no error.
    fs::remove(Utf8Path(Record));
    fs::remove(Utf8Path(Dir.File("Журнал.log")));
    auto r = Run({"/INSTALL"});
    ASSERT_EQ(r.ExitCode, 0) << r.Output;
    int code = -1;
    Tool("sc.exe", {"start", "quellmark"}, &code);
    EXPECT_EQ(code, 0);
    ASSERT_TRUE(WaitUntil([] { return ServiceState() == "RUNNING"; }, kWaitLimit, kPollEvery));
    ASSERT_TRUE(WaitUntil([&] { return Recorded().size() >= 2; }, kWaitLimit, kPollEvery));
    Tool("sc.exe", {"stop", "quellmark"}, &code);
    EXPECT_EQ(code, 0);
    ASSERT_TRUE(WaitUntil([] { return ServiceState() == "STOPPED"; }, kWaitLimit, kPollEvery));
    // Both rounds read the same file name, so the two encodings must lead to one and the same log.
    const std::string log = AnsiToUtf8(vessor::ReadWholeFile(Dir.File("Журнал.log")));
    for (const char* line : {"[DEBUG] Установка службы\r\n", "[DEBUG]   Запуск службы\r\n",
                             "[DEBUG]   Остановка службы\r\n"})
      EXPECT_TRUE(Has(log, line)) << line << log;
    EXPECT_FALSE(Has(log, "[ERROR]")) << log;
    // The default log must not appear: it would mean that LogFile was not taken from the ini.
    EXPECT_FALSE(fs::exists(Dir.Path / "quellmark.log"));
    // The next round installs again under the same name and would be refused if this service were
    // still there.
    r = Run({"/UNINSTALL"});
    ASSERT_EQ(r.ExitCode, 0) << r.Output;
  }
}

}  // namespace
}  // namespace quellmark::platform
