/*
 * Checks which verb the program picks from its arguments, what each command prints and returns,
 * and which status reports the service sends between start and stop. The command tests call
 * MainProgram directly and compare its text and exit code. The service tests run
 * TServiceHost::ServiceMain on a second thread between two fakes: TFakeManager records reports and
 * passes controls in, while TFakeApp can hold Start or Stop back until released. Each fake guards
 * what it shares with its own mutex and condition variable. Fakes are set up before the run, and
 * final results are read once the future is ready.
 */
#include "server/service_main.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <sstream>

#include "server/foundation/build_info.h"
#include "server/platform/environment.h"
#include "server/platform/fs_path.h"
#include "server/testing/env_override.h"
#include "server/testing/wait.h"

namespace vessor {
namespace {

using platform::TServiceStatus;

struct TVerbCase {
  std::vector<std::string> Args;
  EVerb Expected;
};

class VerbTest : public ::testing::TestWithParam<TVerbCase> {};

// The order of the verb table decides, not the order of the arguments: {"uninstall", "install"}
// gives Install, and debug wins over --version from either side.
TEST_P(VerbTest, FindsTheFirstVerbOfTheTable) {
  std::string line;
  // Brackets keep the arguments apart in a failure message: {"--port", "debug"} shows as
  // [--port][debug].
  for (const auto& a : GetParam().Args) line += "[" + a + "]";
  EXPECT_EQ(FindVerb(GetParam().Args), GetParam().Expected) << line;
}

// Prefixes matter as well as words: install, uninstall and debug match bare or after / or --, but
// -install is no verb, and bare version and help are none either. In {"--DATA-DIR", "install",
// "debug"} the option takes install as its value, which leaves debug as the verb.
INSTANTIATE_TEST_SUITE_P(
    Cases, VerbTest,
    ::testing::Values(
        TVerbCase{{}, EVerb::None}, TVerbCase{{"install"}, EVerb::Install},
        TVerbCase{{"INSTALL"}, EVerb::Install}, TVerbCase{{"Install"}, EVerb::Install},
        TVerbCase{{"/INSTALL"}, EVerb::Install}, TVerbCase{{"--install"}, EVerb::Install},
        TVerbCase{{"8090", "D:\\kkt", "install"}, EVerb::Install},
        TVerbCase{{"-install"}, EVerb::None}, TVerbCase{{"uninstall"}, EVerb::Uninstall},
        TVerbCase{{"/Uninstall"}, EVerb::Uninstall}, TVerbCase{{"--UNINSTALL"}, EVerb::Uninstall},
        TVerbCase{{"uninstall", "install"}, EVerb::Install}, TVerbCase{{"debug"}, EVerb::Debug},
        TVerbCase{{"/debug"}, EVerb::Debug}, TVerbCase{{"--Debug"}, EVerb::Debug},
        TVerbCase{{"debug", "--version"}, EVerb::Debug},
        TVerbCase{{"--version", "debug"}, EVerb::Debug}, TVerbCase{{"--version"}, EVerb::Version},
        TVerbCase{{"-V"}, EVerb::Version}, TVerbCase{{"/version"}, EVerb::Version},
        TVerbCase{{"/v"}, EVerb::Version}, TVerbCase{{"version"}, EVerb::None},
        TVerbCase{{"--help"}, EVerb::Help}, TVerbCase{{"-h"}, EVerb::Help},
        TVerbCase{{"/HELP"}, EVerb::Help}, TVerbCase{{"/?"}, EVerb::Help},
        TVerbCase{{"help"}, EVerb::None}, TVerbCase{{"-v", "--help"}, EVerb::Version},
        // The value of a value-taking option is no verb.
        TVerbCase{{"--data-dir", "install"}, EVerb::None},
        TVerbCase{{"--DATA-DIR", "install", "debug"}, EVerb::Debug},
        TVerbCase{{"--log-dir", "uninstall"}, EVerb::None},
        TVerbCase{{"--port", "debug"}, EVerb::None}, TVerbCase{{"--config", "/v"}, EVerb::None},
        TVerbCase{{"--driver-update-time-start", "-h"}, EVerb::None},
        TVerbCase{{"--discover-timeout-ms", "debug"}, EVerb::None},
        TVerbCase{{"install", "--data-dir"}, EVerb::Install},
        // Flags take no value.
        TVerbCase{{"--no-server-log", "install"}, EVerb::Install}));

TEST(HasCmdParamTest, MatchesWithoutRegardToCaseAndSkipsOptionValues) {
  EXPECT_TRUE(HasCmdParam({"--Discover-Helper"}, "--discover-helper"));
  // The flag stands where the value of --data-dir belongs, so it counts as a folder name and not
  // as a parameter.
  EXPECT_FALSE(HasCmdParam({"--data-dir", "--discover-helper"}, "--discover-helper"));
  EXPECT_FALSE(HasCmdParam({}, "install"));
}

// Every test runs with the config file path pinned and the units of the
// stand-in in a temporary folder.
class MainProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix gives each test a folder of its own, so units and config files left by one
    // test cannot be found by another.
    Root = std::filesystem::temp_directory_path() /
           ("vessor_service_test_" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(Root);
    Keep("VESSOR_CONFIG", platform::PathToUtf8(Root / "vessor.ini"));
    Keep("VESSOR_SYSTEMD_UNIT_DIR", platform::PathToUtf8(Root));
    // The empty value makes Keep remove the variable, so one inherited from the surrounding
    // process does not reach the code under test.
    Keep("NOTIFY_SOCKET", "");
    ConfigPath = platform::PathToUtf8(Root / "vessor.ini");
  }
  void TearDown() override {
    // The error_code overload does not throw, so a folder that cannot be removed does not fail the
    // test. The environment is put back later, when the fixture and its Env member are destroyed.
    std::error_code ec;
    std::filesystem::remove_all(Root, ec);
  }
  // Both branches go through Env, which notes the old value before changing it. An empty Value
  // means unset, so a variable cannot be set to an empty string this way.
  void Keep(const std::string& Name, const std::string& Value) {
    if (Value.empty())
      Env.Unset(Name);
    else
      Env.Set(Name, Value);
  }
  // Out is replaced and not appended to, so one string can serve several runs in a test and holds
  // the text of the latest.
  int Run(const std::vector<std::string>& Args, std::string& Out,
          const TMainProgramHooks& Hooks = {}) {
    std::ostringstream out;
    int code = MainProgram(Args, Hooks, out);
    Out = out.str();
    return code;
  }

  std::filesystem::path Root;
  std::string ConfigPath;
  TEnvOverride Env;
};

// The path in the last line is the one SetUp put into VESSOR_CONFIG, so the help text must follow
// that variable.
TEST_F(MainProgramTest, HelpPrintsTheExactUsage) {
  std::string out;
  EXPECT_EQ(Run({"/?"}, out), 0);
  EXPECT_EQ(out,
            "harnwick commands:\n"
            "  install | --install | /install        install Windows service vessor64\n"
            "  uninstall | --uninstall | /uninstall  uninstall Windows service vessor64\n"
            "  debug | --debug | /debug              run as console application for debugging\n"
            "\n"
            "When started by Service Control Manager, the application runs as service.\n"
            "Default config file: " +
                ConfigPath + "\n");
}

TEST_F(MainProgramTest, VersionPrintsTheBuildInformation) {
  std::string out;
  EXPECT_EQ(Run({"-v"}, out), 0);
  EXPECT_EQ(out, GetBuildInfoText() + "\n");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // first line of the build text ends in CR LF, although MainProgram closes its output with a bare
  // LF.
  EXPECT_EQ(out.rfind("vessor 15.21.1.1295\r\n", 0), 0u);
}

// The four runs build on each other: the second install fails because the first succeeded, and the
// second uninstall fails because the service is already gone. Changing their order changes the
// expected codes.
TEST_F(MainProgramTest, InstallTwiceAndUninstallAMissingService) {
  // Removed directly and not through Env: SetUp has already saved the value from before the test,
  // so it is still restored at the end. The path on the next line must be read after this, or it
  // would be the pinned one.
  platform::UnsetEnv("VESSOR_CONFIG");
  const std::string configPath = GetDefaultConfigFilePath();
  std::string out;
  ASSERT_EQ(Run({"install"}, out), 0) << out;
  EXPECT_EQ(out,
            "Windows service installed: vessor64\n"
            "Display name: Tandrel: Pelliton (64-bit)\n"
            "Description: JSON-RPC сервер для управления ККТ\n"
            "Config file: " +
                configPath + "\n");

  EXPECT_EQ(Run({"/INSTALL"}, out), 1);
  EXPECT_EQ(out,
            "EOSError: System error, (OS Code 1073):\r\n" + platform::SystemErrorText(1073) + "\n");

  EXPECT_EQ(Run({"Uninstall"}, out), 0) << out;
  EXPECT_EQ(out, "Windows service uninstalled: vessor64\n");

  EXPECT_EQ(Run({"--uninstall"}, out), 1);
  EXPECT_EQ(out,
            "EOSError: System error, (OS Code 1060):\r\n" + platform::SystemErrorText(1060) + "\n");

  if (platform::IsServiceManagerStandIn()) {
    EXPECT_EQ(platform::SystemErrorText(1073), "The specified service already exists");
    EXPECT_EQ(platform::SystemErrorText(1060),
              "The specified service does not exist as an installed service");
  }
}

// Since install is swallowed as the value of --data-dir, no verb is left and MainProgram takes the
// service path. Started from a test and not by a service manager, the dispatcher refuses and the
// exit code is 1.
TEST_F(MainProgramTest, WithoutAVerbOutsideTheServiceManagerTheDispatcherFails) {
  std::string out;
  EXPECT_EQ(Run({"--data-dir", "install"}, out), 1);  // the value is no verb
  const std::string prefix =
      "Failed to start service dispatcher. Use \"debug\" to run in console. Error: ";
  ASSERT_EQ(out.rfind(prefix, 0), 0u) << out;
  // Windows says 1063; Wine's own number differs.
  if (platform::IsServiceManagerStandIn()) {
    EXPECT_EQ(out, prefix + "1063\n");
  }
}

// The hook is asked before any verb is acted on. Were it asked later, install would print its
// lines and the output would not be empty.
TEST_F(MainProgramTest, DiscoveryHelperComesFirst) {
  TMainProgramHooks hooks;
  // A value ends the program with that exit code; nullopt lets MainProgram go on to the verbs.
  hooks.DiscoveryHelper = [](const std::vector<std::string>& Args) -> std::optional<int> {
    if (HasCmdParam(Args, "--discover-helper")) return 0;
    return std::nullopt;
  };
  std::string out;
  EXPECT_EQ(Run({"install", "--discover-helper"}, out, hooks), 0);
  EXPECT_EQ(out, "");
}

// An application whose Start and Stop the test controls.
class TFakeApp : public IServiceApplication {
 public:
  // Held by shared_ptr in both the test and the application, so the counters and Destroyed can
  // still be read after the host has deleted the application. The defaults describe a start and a
  // stop that succeed at once; a test changes them before the run.
  struct TShared {
    std::mutex Mutex;
    std::condition_variable Cond;
    bool ReleaseStart = true;
    std::int32_t StartResult = 0;
    std::string Error = "boom";
    int Starts = 0;
    int Stops = 0;
    bool Destroyed = false;
    std::string StartedWithDataDir;
    // The steps the stop announces, in turn, before it waits for ReleaseStop.
    std::vector<std::uint32_t> StopSteps;
    bool ReleaseStop = true;
  };
  explicit TFakeApp(std::shared_ptr<TShared> Shared) : Shared(std::move(Shared)) {}
  // Takes the mutex, so a test that held it while waiting for the service to end would block this
  // destructor and with it the service thread.
  ~TFakeApp() override {
    std::lock_guard<std::mutex> lock(Shared->Mutex);
    Shared->Destroyed = true;
  }
  // Counts the call and wakes the test before it waits, so a test can tell that the start is under
  // way. The wait gives up the mutex, which lets the test set ReleaseStart. After 60 seconds it
  // returns StartResult even if nobody released it.
  std::int32_t Start(const TVessorConfig& Config) override {
    std::unique_lock<std::mutex> lock(Shared->Mutex);
    ++Shared->Starts;
    Shared->StartedWithDataDir = Config.DataDir;
    Shared->Cond.notify_all();
    Shared->Cond.wait_for(lock, std::chrono::seconds(60), [&] { return Shared->ReleaseStart; });
    return Shared->StartResult;
  }
  std::int32_t Stop(IStepProgress& Progress) override {
    std::unique_lock<std::mutex> lock(Shared->Mutex);
    ++Shared->Stops;
    Shared->Cond.notify_all();
    // BeginStep is called with Shared->Mutex held, so nothing it reaches on this thread may lock
    // that mutex again. The steps follow one another without a pause; only the last one lasts
    // until ReleaseStop.
    for (std::uint32_t bound : Shared->StopSteps) Progress.BeginStep(bound);
    Shared->Cond.wait_for(lock, std::chrono::seconds(60), [&] { return Shared->ReleaseStop; });
    // Reports success only if Start was called before, so a stop without a start shows up as a
    // failure.
    return Shared->Starts > 0 ? 0 : 1;
  }
  // Reads Error without the lock, so a test sets the text before the service runs and leaves it
  // alone afterwards.
  std::string LastError() const override { return Shared->Error; }

 private:
  std::shared_ptr<TShared> Shared;
};

// Records status reports and hands the control handler to the test.
class TFakeManager : public platform::IServiceManager {
 public:
  std::uint32_t Install(const platform::TServiceIdentity&) override { return 0; }
  void Uninstall(const std::string&) override {}
  // Runs the service main on the calling thread and returns when it has ended.
  std::uint32_t RunDispatcher(const std::string&, platform::TServiceMainFn Main) override {
    Main();
    return 0;
  }
  platform::TServiceStatusHandle RegisterControlHandler(const std::string& Name,
                                                        platform::TServiceControlFn H) override {
    std::lock_guard<std::mutex> lock(Mutex);
    RegisteredName = Name;
    Handler = std::move(H);
    // A zero handle tells the host that the registration was refused. 42 is an arbitrary mark that
    // SetStatus looks for, which shows that the host reports with the handle it was given.
    return RefuseHandler ? 0 : 42;
  }
  bool SetStatus(platform::TServiceStatusHandle Handle, const TServiceStatus& S) override {
    std::lock_guard<std::mutex> lock(Mutex);
    EXPECT_EQ(Handle, 42u);
    Statuses.push_back(S);
    Cond.notify_all();
    return true;
  }
  // Counts over the whole history and not just the latest report, so a state that has come and
  // gone still satisfies the wait. False means that 60 seconds passed with fewer than Count such
  // reports.
  bool WaitForState(std::uint32_t State, std::size_t Count = 1) {
    std::unique_lock<std::mutex> lock(Mutex);
    return Cond.wait_for(lock, std::chrono::seconds(60), [&] {
      std::size_t n = 0;
      for (const auto& s : Statuses)
        if (s.CurrentState == State) ++n;
      return n >= Count;
    });
  }
  void Control(std::uint32_t Code) {
    platform::TServiceControlFn h;
    {
      std::lock_guard<std::mutex> lock(Mutex);
      // Copied under the lock but called after it is released: the handler may report a status at
      // once, and SetStatus locks the same mutex. Control needs a registered handler, so tests
      // call it only after the service is seen running or starting.
      h = Handler;
    }
    h(Code);
  }
  // Returns a copy, so the caller can walk it while the service thread goes on adding reports.
  std::vector<TServiceStatus> Reports() {
    std::lock_guard<std::mutex> lock(Mutex);
    return Statuses;
  }

  bool RefuseHandler = false;
  std::mutex Mutex;
  std::condition_variable Cond;
  std::string RegisteredName;
  platform::TServiceControlFn Handler;
  std::vector<TServiceStatus> Statuses;
};

// The field order is the column order of the rows in the tests: {2, 0, 30000, 1, 0} is start
// pending, exit code 0, wait hint 30000, check point 1 and no controls accepted.
struct TExpectedReport {
  std::uint32_t State;
  std::uint32_t ExitCode;
  std::uint32_t WaitHint;
  std::uint32_t CheckPoint;
  std::uint32_t ControlsAccepted;
};

void ExpectReports(const std::vector<TServiceStatus>& Got,
                   const std::vector<TExpectedReport>& Expected) {
  // Guards the indexing below. A mismatch leaves only this function; the calling test carries on
  // with its remaining checks.
  ASSERT_EQ(Got.size(), Expected.size());
  for (std::size_t i = 0; i < Got.size(); ++i) {
    SCOPED_TRACE("report " + std::to_string(i));
    EXPECT_EQ(Got[i].ServiceType, 16u);
    EXPECT_EQ(Got[i].CurrentState, Expected[i].State);
    EXPECT_EQ(Got[i].Win32ExitCode, Expected[i].ExitCode);
    EXPECT_EQ(Got[i].WaitHint, Expected[i].WaitHint);
    EXPECT_EQ(Got[i].CheckPoint, Expected[i].CheckPoint);
    EXPECT_EQ(Got[i].ControlsAccepted, Expected[i].ControlsAccepted);
    EXPECT_EQ(Got[i].ServiceSpecificExitCode, 0u);
  }
}

class ServiceMainTest : public MainProgramTest {
 protected:
  std::shared_ptr<TFakeApp::TShared> Shared = std::make_shared<TFakeApp::TShared>();
  // Declared before Host, so it is destroyed after it and the reference given to the host stays
  // valid for the host's whole life.
  TFakeManager Manager;

  // The stop's repeated reports come every ProgressEveryMs; by default too
  // seldom to come within a test, so the reports listed are all there are.
  std::future<void> RunServiceMain(const std::vector<std::string>& Args = {},
                                   std::uint32_t ProgressEveryMs = 3600000) {
    // Host is a member and not a local because the other thread uses it until ServiceMain returns.
    Host = std::make_unique<TServiceHost>(
        Manager, [this] { return std::make_unique<TFakeApp>(Shared); }, Args, ProgressEveryMs);
    // The future of std::async waits in its destructor, so a test that leaves early on a failed
    // assertion still joins the service thread before the fixture goes away. The 60-second limits
    // in TFakeApp keep that wait finite.
    return std::async(std::launch::async, [this] { Host->ServiceMain(); });
  }
  std::unique_ptr<TServiceHost> Host;
};

TEST_F(ServiceMainTest, StartRunStopAndStopped) {
  auto done = RunServiceMain({"--data-dir", "/srv/kkt"});
  // The controls may be sent only from here on: this state shows that the handler is registered
  // and the start has succeeded.
  ASSERT_TRUE(Manager.WaitForState(platform::kServiceRunning));
  EXPECT_EQ(Manager.RegisteredName, "vessor64");
  Manager.Control(platform::kServiceControlInterrogate);  // ignored, no report
  Manager.Control(platform::kServiceControlPause);
  Manager.Control(platform::kServiceControlStop);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // Interrogate and pause add no row. StopSteps is empty, so both stop-pending rows come without a
  // step from the application, and the check point starts again at 1 for the stop. The 5 in the
  // last column is the Windows bits for stop (1) and shutdown (4); pause (2) is not offered.
  ExpectReports(Manager.Reports(), {{2, 0, 30000, 1, 0},
                                    {4, 0, 0, 0, 5},
                                    {3, 0, 30000, 1, 0},
                                    {3, 0, 30000, 2, 0},
                                    {1, 0, 0, 0, 5}});
  std::lock_guard<std::mutex> lock(Shared->Mutex);
  EXPECT_EQ(Shared->Starts, 1);
  EXPECT_EQ(Shared->Stops, 1);
  EXPECT_TRUE(Shared->Destroyed);
  // Shows that the service's arguments reach the configuration handed to Start.
  EXPECT_EQ(Shared->StartedWithDataDir, "/srv/kkt");
}

TEST_F(ServiceMainTest, ALongStopKeepsReportingStopPendingWithEachStepsBound) {
  Shared->StopSteps = {45000, 70000};
  Shared->ReleaseStop = false;
  // With 20 ms between reports the repeats come quickly enough to be counted within the test.
  auto done = RunServiceMain({}, 20);
  ASSERT_TRUE(Manager.WaitForState(platform::kServiceRunning));
  Manager.Control(platform::kServiceControlStop);
  // The last step's own report and more while it runs.
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::size_t n = 0;
        for (const TServiceStatus& r : Manager.Reports())
          if (r.CurrentState == platform::kServiceStopPending && r.WaitHint == 70000u) ++n;
        // One report announces the step and at least three repeat it. Waiting for them before the
        // release proves that reporting goes on while Stop is blocked.
        return n >= 4;
      },
      std::chrono::seconds(60)));
  {
    // Stop has let go of the mutex while it waits, so it can be taken here. Changing the flag
    // under it means the waiting thread cannot miss the change.
    std::lock_guard<std::mutex> lock(Shared->Mutex);
    Shared->ReleaseStop = true;
  }
  Shared->Cond.notify_all();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const std::vector<TServiceStatus> reports = Manager.Reports();
  std::vector<TServiceStatus> stopping;
  for (const TServiceStatus& r : reports)
    if (r.CurrentState == platform::kServiceStopPending) stopping.push_back(r);
  // Seven is the least possible sum: two reports with the 30000 hint, one for the 45000 step and
  // four for the 70000 step.
  ASSERT_GE(stopping.size(), 7u);
  for (std::size_t i = 0; i < stopping.size(); ++i) {
    SCOPED_TRACE("stop pending " + std::to_string(i));
    // The check point rises by one with each report, across step changes and repeats alike, so the
    // numbers run 1, 2, 3 without a gap.
    EXPECT_EQ(stopping[i].CheckPoint, i + 1);
    EXPECT_EQ(stopping[i].ControlsAccepted, 0u);
  }
  EXPECT_EQ(stopping[0].WaitHint, 30000u);
  EXPECT_EQ(stopping[1].WaitHint, 30000u);
  // The first step may be repeated before the second begins; the rest is the second's.
  std::size_t i = 2;
  while (i < stopping.size() && stopping[i].WaitHint == 45000u) ++i;
  // Reaching 3 means that at least one report carried 45000, so a short step is announced even
  // when the next follows at once.
  EXPECT_GE(i, 3u);
  EXPECT_GE(stopping.size() - i, 4u);
  for (; i < stopping.size(); ++i) EXPECT_EQ(stopping[i].WaitHint, 70000u) << i;
  EXPECT_EQ(reports.back().CurrentState, platform::kServiceStopped);
  EXPECT_EQ(reports.back().Win32ExitCode, 0u);
  // Together with the checks above this shows that the repeats end before stopped is reported; a
  // late one would take the last place.
  EXPECT_EQ(reports[reports.size() - 2].CurrentState, platform::kServiceStopPending);
}

TEST_F(ServiceMainTest, ShutdownStopsLikeStop) {
  auto done = RunServiceMain();
  ASSERT_TRUE(Manager.WaitForState(platform::kServiceRunning));
  Manager.Control(platform::kServiceControlShutdown);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(Manager.Reports().back().CurrentState, platform::kServiceStopped);
  EXPECT_EQ(Manager.Reports().back().Win32ExitCode, 0u);
}

// The start fails at once, so start pending is reported a single time and running is left out. The
// reason goes to the log, since the status carries only the code 1066. Stop is not called after a
// failed start, yet the application is still destroyed.
TEST_F(ServiceMainTest, StartFailingWithinTwoSecondsStopsWith1066) {
  Shared->StartResult = 1;
  Shared->Error = "Port 48088 cannot be bound";
  ::testing::internal::CaptureStdout();
  auto done = RunServiceMain();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("[ERROR] "), std::string::npos) << log;
  EXPECT_NE(log.find("Service failed to start: Port 48088 cannot be bound"), std::string::npos)
      << log;
  ExpectReports(Manager.Reports(), {{2, 0, 30000, 1, 0}, {1, 1066, 0, 0, 5}});
  std::lock_guard<std::mutex> lock(Shared->Mutex);
  EXPECT_EQ(Shared->Stops, 0);
  EXPECT_TRUE(Shared->Destroyed);
}

// A start slower than the old two-second window: start pending goes on with
// rising check points, and what is reported at the end is the start's outcome.
class SlowStartTest : public ServiceMainTest {
 protected:
  // Sets the flag under the mutex and notifies after releasing it, so the woken Start does not run
  // straight into a held lock.
  void ReleaseStart() {
    {
      std::lock_guard<std::mutex> lock(Shared->Mutex);
      Shared->ReleaseStart = true;
    }
    Shared->Cond.notify_all();
  }
  static bool AnyRunning(const std::vector<TServiceStatus>& Reports) {
    for (const auto& r : Reports)
      if (r.CurrentState == platform::kServiceRunning) return true;
    return false;
  }
  // The start-pending reports come first, their check points 1, 2, 3, ...
  static void ExpectRisingStartPending(const std::vector<TServiceStatus>& Reports,
                                       std::size_t AtLeast) {
    // Covers only the unbroken run at the front: it ends at the first report of another state, and
    // n is then the number of start-pending reports.
    std::size_t n = 0;
    while (n < Reports.size() && Reports[n].CurrentState == platform::kServiceStartPending) {
      EXPECT_EQ(Reports[n].CheckPoint, n + 1);
      EXPECT_EQ(Reports[n].WaitHint, 30000u);
      EXPECT_EQ(Reports[n].ControlsAccepted, 0u);
      ++n;
    }
    EXPECT_GE(n, AtLeast);
  }
};

TEST_F(SlowStartTest, RunningIsReportedOnlyAfterTheStartSucceeded) {
  Shared->ReleaseStart = false;
  auto done = RunServiceMain();
  // Four start-pending reports: more than three seconds into the start.
  ASSERT_TRUE(Manager.WaitForState(platform::kServiceStartPending, 4));
  EXPECT_FALSE(AnyRunning(Manager.Reports()));
  ReleaseStart();
  ASSERT_TRUE(Manager.WaitForState(platform::kServiceRunning));
  Manager.Control(platform::kServiceControlStop);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const auto reports = Manager.Reports();
  ExpectRisingStartPending(reports, 4);
  // Keeps end - 4 from wrapping around, as size_t has no negative values.
  ASSERT_GE(reports.size(), 4u);
  const std::size_t end = reports.size();
  // Counted from the end because the number of start-pending reports depends on timing. The last
  // four are running, two stop-pending reports and stopped.
  EXPECT_EQ(reports[end - 4].CurrentState, platform::kServiceRunning);
  EXPECT_EQ(reports[end - 4].CheckPoint, 0u);
  EXPECT_EQ(reports[end - 1].CurrentState, platform::kServiceStopped);
  EXPECT_EQ(reports[end - 1].Win32ExitCode, 0u);
  std::lock_guard<std::mutex> lock(Shared->Mutex);
  EXPECT_EQ(Shared->Stops, 1);
  EXPECT_TRUE(Shared->Destroyed);
}

TEST_F(SlowStartTest, AStartFailingLateStopsTheServiceWithItsReason) {
  Shared->ReleaseStart = false;
  // A negative result counts as a failure just as the 1 in the quick failure does.
  Shared->StartResult = -1;
  Shared->Error = "Cannot bind HTTP port 48088: Address already in use";
  ::testing::internal::CaptureStdout();
  auto done = RunServiceMain();
  ASSERT_TRUE(Manager.WaitForState(platform::kServiceStartPending, 4));
  ReleaseStart();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("Service failed to start: Cannot bind HTTP port 48088: Address already "
                     "in use"),
            std::string::npos)
      << log;
  const auto reports = Manager.Reports();
  EXPECT_FALSE(AnyRunning(reports));
  ExpectRisingStartPending(reports, 4);
  EXPECT_EQ(reports.back().CurrentState, platform::kServiceStopped);
  EXPECT_EQ(reports.back().Win32ExitCode, 1066u);
  std::lock_guard<std::mutex> lock(Shared->Mutex);
  EXPECT_EQ(Shared->Stops, 0);
  EXPECT_TRUE(Shared->Destroyed);
}

TEST_F(SlowStartTest, AStopDuringTheStartIsServedOnceTheStartEnds) {
  Shared->ReleaseStart = false;
  auto done = RunServiceMain();
  {
    std::unique_lock<std::mutex> lock(Shared->Mutex);
    // Start holds the mutex from its count until it waits, so once Starts is seen as 1 the start
    // is blocked. The stop sent next therefore falls inside the start.
    ASSERT_TRUE(
        Shared->Cond.wait_for(lock, std::chrono::seconds(60), [&] { return Shared->Starts == 1; }));
  }
  Manager.Control(platform::kServiceControlStop);  // as systemd's SIGTERM comes
  ReleaseStart();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const auto reports = Manager.Reports();
  // The start succeeds here, but with a stop already requested the service goes on to stopping
  // without reporting running. The application was started, so it is stopped once and the exit
  // code stays 0.
  EXPECT_FALSE(AnyRunning(reports));
  EXPECT_EQ(reports.back().CurrentState, platform::kServiceStopped);
  EXPECT_EQ(reports.back().Win32ExitCode, 0u);
  std::lock_guard<std::mutex> lock(Shared->Mutex);
  EXPECT_EQ(Shared->Stops, 1);
}

// Without a handle there is nothing to report with, so ServiceMain returns before it starts the
// application.
TEST_F(ServiceMainTest, RefusedHandlerRegistrationReportsNothing) {
  Manager.RefuseHandler = true;
  auto done = RunServiceMain();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(Manager.Reports().empty());
  std::lock_guard<std::mutex> lock(Shared->Mutex);
  EXPECT_EQ(Shared->Starts, 0);
}

// A folder in place of the file makes loading fail after start pending was reported, so the
// service must still end with a stopped report. The log line differs from that of a failed Start,
// which tells the two causes apart.
TEST_F(ServiceMainTest, BrokenConfigFileStopsWith1066) {
  std::filesystem::create_directories(Root / "vessor.ini");  // exists, cannot be read
  ::testing::internal::CaptureStdout();
  auto done = RunServiceMain();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("Service main failed: "), std::string::npos) << log;
  ExpectReports(Manager.Reports(), {{2, 0, 30000, 1, 0}, {1, 1066, 0, 0, 5}});
}

TEST_F(MainProgramTest, DebugModeStartsWaitsAndStops) {
  auto shared = std::make_shared<TFakeApp::TShared>();
  TMainProgramHooks hooks;
  hooks.CreateApplication = [&] { return std::make_unique<TFakeApp>(shared); };
  bool waited = false;
  hooks.WaitForConsoleStop = [&] {
    std::lock_guard<std::mutex> lock(shared->Mutex);
    // True only if the hook runs between the start and the stop, which fixes the order of the
    // three calls.
    waited = shared->Starts == 1 && shared->Stops == 0;
  };
  std::string out;
  EXPECT_EQ(Run({"debug", "--version"}, out, hooks), 0);
  EXPECT_EQ(out, "Service debug mode is running. Press Enter to stop.\n");
  EXPECT_TRUE(waited);
  EXPECT_EQ(shared->Stops, 1);
  EXPECT_TRUE(shared->Destroyed);
}

TEST_F(MainProgramTest, DebugModeStartFailureEndsWithExitCode1) {
  auto shared = std::make_shared<TFakeApp::TShared>();
  shared->StartResult = 1;
  shared->Error = "HTTP server failed to listen on port 48088";
  TMainProgramHooks hooks;
  hooks.CreateApplication = [&] { return std::make_unique<TFakeApp>(shared); };
  // Reaching this hook is itself the failure: after a failed start MainProgram has to return
  // without waiting for the console.
  hooks.WaitForConsoleStop = [] { ADD_FAILURE() << "no wait after a failed start"; };
  std::string out;
  EXPECT_EQ(Run({"--debug"}, out, hooks), 1);
  EXPECT_EQ(out, "Exception: HTTP server failed to listen on port 48088\n");
  EXPECT_EQ(shared->Stops, 0);
  EXPECT_TRUE(shared->Destroyed);
}

}  // namespace
}  // namespace vessor
