/*
 * Tests the runtime that owns one device's driver, connection state, locks and tasks, together
 * with a few free functions beside it. The fixture builds a runtime over a private folder, a fake
 * clock and one of two back ends: an emulator reached over TCP, which can also be made to hang, or
 * a scripted driver that takes its answers from a shared record and counts the calls. The worker's
 * own tick is spaced an hour apart, so tests call the tick by hand and move the clock themselves.
 * The driver class, log capture and stored metrics must be in place before the runtime is made,
 * since its worker may start at once. The runtime must be destroyed before its logs are read,
 * because its threads write them until then.
 */
#include "server/runtime/kkt_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <sstream>
#include <thread>

#include "emulator/kktemu.h"
#include "server/foundation/errors.h"
#include "server/foundation/logger.h"
#include "server/foundation/path_utils.h"
#include "server/foundation/storage.h"
#include "server/runtime/kkt_driver.h"
#include "server/testing/error_code.h"
#include "server/testing/files.h"
#include "server/testing/wait.h"
#include "server/text/text_utils.h"

namespace vessor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- Helpers ---------------------------------------------------------------------------------

// How long the waits below may take and how often they look.
constexpr auto kRuntimeWaitLimit = 10s;
constexpr auto kRuntimePollEvery = 2ms;

// Waits up to TimeoutMs for each of Workers; one that does not end is a deadlock,
// and the program stops at once rather than hang the run in the futures' waits.
void FinishWithin(std::vector<std::future<void>>& Workers, int TimeoutMs) {
  // The limit applies to each future in turn, not to the group: six workers at 60000 ms may take
  // up to six minutes in total before the last one is judged.
  for (std::future<void>& w : Workers) {
    if (IsReady(w, std::chrono::milliseconds(TimeoutMs))) continue;
    ADD_FAILURE() << "a thread did not end within " << TimeoutMs << " ms";
    // abort does not flush the C streams, so the failure text just recorded could be lost without
    // this call.
    std::fflush(stdout);
    std::abort();
  }
  // Each worker has ended by now, so get returns at once. It is called to rethrow an exception
  // that left a worker, which would otherwise disappear with the future.
  for (std::future<void>& w : Workers) w.get();
}

// A driver object that accepts everything: the scripted driver below never
// reaches a device through it.
class TNullDriverObject : public platform::IKktDriverObject {
 public:
  void Put(const std::string&, const platform::TKktDriverValue&) override {}
  platform::TKktDriverValue Get(const std::string&) override { return std::int32_t{0}; }
  std::int32_t Call(const std::string&) override { return 0; }
};

// What the scripted driver answers, shared by the test and every driver made.
struct TDriverScript {
  // Guards the other fields while a runtime exists, because its worker thread and the test both
  // use them. Tests write without it only before Make or after Runtime.reset(), when no driver is
  // running.
  std::mutex Mutex;
  std::deque<std::int32_t> ConnectResults;  // then 0
  std::deque<std::int32_t> CheckResults;    // then 0
  std::deque<std::int32_t> MetricsResults;  // then 0
  // Unlike the queues this is not used up by a call: the check keeps raising until the test clears
  // the text.
  std::string CheckThrows;                  // not empty: the check raises this
  bool MetricsThrow = false;
  std::int32_t SendResult = 0;
  std::string Serial = "0012345678901234";
  int Connects = 0;
  int Checks = 0;
  int MetricsReads = 0;
  int Sends = 0;
  std::int32_t LastSendTimeoutMs = 0;
  // One entry for each Connect, in call order, so a test can tell which PIoT flag the runtime
  // chose.
  std::vector<bool> ConnectPiot;

  // Takes the next scripted answer, or 0 once the queue is empty. The queue {0, 3, -1} yields 0,
  // 3, -1 and then 0 from there on. The caller must hold Mutex, as this function does not lock.
  static std::int32_t Next(std::deque<std::int32_t>& Q) {
    if (Q.empty()) return 0;
    const std::int32_t v = Q.front();
    Q.pop_front();
    return v;
  }
  // Reads one counter, chosen by a member pointer, under the lock. Mutex is not recursive, so this
  // must not be called while the caller holds it; tests close their lock_guard block first.
  // LastSendTimeoutMs is read this way too, which relies on std::int32_t being int.
  int Count(int TDriverScript::*Counter) {
    std::lock_guard<std::mutex> lock(Mutex);
    return this->*Counter;
  }
};

// Stands in for the device at the level of the driver's virtual methods and sets the base's result
// fields as a driver would. The script is held by shared_ptr, so its counters and remaining
// answers carry over when the runtime drops one driver and creates another.
class TScriptedDriver : public TKktDriver {
 public:
  // The base is initialised before the Script member, whatever the list says, so the base argument
  // may not depend on it. Inside the initialiser Script(std::move(Script)) the inner name is the
  // parameter, the outer one the member.
  TScriptedDriver(const TKktDriverSettings& Settings, std::shared_ptr<TDriverScript> Script)
      : TKktDriver(WithNullObject(Settings)), Script(std::move(Script)) {}

  std::int32_t Connect(const TConnectionParams& P, bool PiotFlag, const std::string&) override {
    std::lock_guard<std::mutex> lock(Script->Mutex);
    ++Script->Connects;
    Script->ConnectPiot.push_back(PiotFlag);
    Params = P;
    const std::int32_t rc = TDriverScript::Next(Script->ConnectResults);
    // Only code 0 makes a link; a refusal such as 7 leaves the driver unconnected with the code
    // kept for the status.
    Connected = rc == 0;
    LastResultCode = rc;
    LastResultDescription = rc == 0 ? "Connected" : "Connect refused";
    return rc;
  }
  // Takes no lock and leaves no count, since it touches only the driver's own fields and not the
  // script.
  std::int32_t Disconnect() override {
    Connected = false;
    LastResultCode = 0;
    LastResultDescription = "Disconnected";
    return 0;
  }
  std::int32_t CheckConnection() override {
    std::lock_guard<std::mutex> lock(Script->Mutex);
    ++Script->Checks;
    // The raise comes after the count and before any result field is set. The driver therefore
    // still says it is connected with its old code, and the runtime has to work out the lost link
    // from the exception itself.
    if (!Script->CheckThrows.empty()) throw std::runtime_error(Script->CheckThrows);
    const std::int32_t rc = TDriverScript::Next(Script->CheckResults);
    LastResultCode = rc;
    LastResultDescription = "Status " + std::to_string(rc);
    // Only -1 means that the link is gone. Another non-zero code, such as 3, is an answer that
    // came over a link that still stands.
    Connected = rc != -1;
    return rc;
  }
  // The outcome travels in the record, not in a return value: a scripted 9 ends up in
  // M.LastResultCode. With MetricsThrow set, M is left as the caller passed it and no scripted
  // result is used up.
  void ReadMetrics(TKKTMetrics& M) override {
    std::lock_guard<std::mutex> lock(Script->Mutex);
    ++Script->MetricsReads;
    if (Script->MetricsThrow) throw std::runtime_error("metrics link broken");
    InitKKTMetrics(M);
    M.KktSerialNumber = Script->Serial;
    M.LastResultCode = TDriverScript::Next(Script->MetricsResults);
    M.LastResultDescription = M.LastResultCode == 0 ? "OK" : "Metrics refused";
  }
  // Echoes the request as the response, even with an error code. Connected is deliberately left
  // alone also for -1, so a test that then sees the status disconnected knows that the runtime
  // drew that conclusion from the code.
  std::int32_t SendCommand(const TBytes& Request, TBytes& Response,
                           std::int32_t TimeoutMs) override {
    std::lock_guard<std::mutex> lock(Script->Mutex);
    ++Script->Sends;
    Script->LastSendTimeoutMs = TimeoutMs;
    Response = Request;
    LastResultCode = Script->SendResult;
    LastResultDescription = Script->SendResult == 0 ? "OK" : "Device error";
    return Script->SendResult;
  }

 private:
  // Static because it runs while the base's constructor argument is being built, when no
  // TScriptedDriver object exists yet. It works on a copy, so the caller's settings keep their own
  // object factory.
  static TKktDriverSettings WithNullObject(TKktDriverSettings S) {
    S.ObjectFactory = [] { return std::make_unique<TNullDriverObject>(); };
    return S;
  }
  std::shared_ptr<TDriverScript> Script;
};

// ---- Module operations --------------------------------------------------------------------------

// The numbers' defaults are the configuration's normalisation's (see
// KktServiceOptionsTest.RuntimeNumbersAreTheNormalisedConfiguration).
TEST(KktRuntimeOptionsTest, NormalizationCleansFoldersAndKeepsNumbers) {
  // Each case edits the defaults with Set, normalises them, and then tests the result with Check.
  // The numbers 1 and 0 are there to show that small values are not raised to some minimum.
  struct TCase {
    const char* Name;
    std::function<void(TKktRuntimeOptions&)> Set;
    std::function<bool(const TKktRuntimeOptions&)> Check;
  };
  const std::string sep(1, static_cast<char>(fs::path::preferred_separator));
  const std::vector<TCase> cases = {
      {"tick 1 stays", [](auto& o) { o.ConnectionTickIntervalMs = 1; },
       [](auto& o) { return o.ConnectionTickIntervalMs == 1; }},
      {"close-shift 0 stays", [](auto& o) { o.FirmwareUpdateAfterCloseShiftDelaySec = 0; },
       [](auto& o) { return o.FirmwareUpdateAfterCloseShiftDelaySec == 0; }},
      {"folders",
       [](auto& o) {
         o.KktLogDir = "  /var/log/KKT/ ";
         o.DataDir = "data\\";
         o.FirmwareUpdateDir = " fw ";
       },
       [](auto& o) {
         // Surrounding blanks and one trailing separator are dropped, with either kind of slash: "
         // /var/log/KKT/ " becomes "/var/log/KKT" and "data\\" becomes "data".
         return o.KktLogDir == "/var/log/KKT" && o.DataDir == "data" && o.FirmwareUpdateDir == "fw";
       }},
  };
  for (const TCase& c : cases) {
    TKktRuntimeOptions o = DefaultKktRuntimeOptions();
    c.Set(o);
    NormalizeKktRuntimeOptions(o);
    EXPECT_TRUE(c.Check(o)) << c.Name;
  }
  TKktRuntimeOptions d = DefaultKktRuntimeOptions();
  TKktRuntimeOptions n = d;
  NormalizeKktRuntimeOptions(n);
  // The defaults must already be in normal form, so normalising them changes nothing.
  EXPECT_EQ(d, n);
}

TEST(KktRuntimeModuleTest, LogFolderAndFileNameSanitiser) {
  const std::string sep(1, static_cast<char>(fs::path::preferred_separator));
  // A path whose last folder is KKT, in upper or lower case, is taken as the log folder itself;
  // otherwise logs and KKT are appended. "/data/KKTX" shows that the whole folder name has to
  // match, not just its beginning.
  EXPECT_EQ(ResolveKktLogDir("/data/logs/KKT"), "/data/logs/KKT");
  EXPECT_EQ(ResolveKktLogDir(" /data/logs/kkt/ "), "/data/logs/kkt");
  EXPECT_EQ(ResolveKktLogDir("/data"), "/data" + sep + "logs" + sep + "KKT");
  EXPECT_EQ(ResolveKktLogDir("/data/KKTX"), "/data/KKTX" + sep + "logs" + sep + "KKT");
  // An empty argument falls back to the data folder. Its trailing slashes are removed here so that
  // the expected path has one separator before "logs".
  std::string dataDir = GetDataDir();
  while (!dataDir.empty() && (dataDir.back() == '/' || dataDir.back() == '\\')) dataDir.pop_back();
  EXPECT_EQ(ResolveKktLogDir(""), dataDir + sep + "logs" + sep + "KKT");

  struct TCase {
    std::string In;
    std::string Out;
  };
  // Letters, digits, '-' and '_' stay; a run of other characters becomes one underscore, and
  // underscores at the ends are trimmed. So "a  b" gives "a_b" and "../x" gives "x". When nothing
  // is left the name is "unknown", which keeps the file name from being empty.
  const std::vector<TCase> cases = {
      {"abc-DEF_09", "abc-DEF_09"},
      {"\xD0\x9A\xD0\x9A\xD0\xA2 #1 (main)", "1_main"},
      {"a  b", "a_b"},
      {"__a__", "a"},
      {"../x", "x"},
      {"\xD0\x9A\xD0\x9A", "unknown"},
      {"", "unknown"},
      {"___", "unknown"},
  };
  for (const TCase& c : cases) EXPECT_EQ(SanitizeFileNamePart(c.In), c.Out) << c.In;

  // A TDateTime counts days, so 1.0 is 24 * 3600 * 1000 = 86400000 ms. The second value is two
  // days plus half a millisecond, 172800000.5, and must round up to 172800001 rather than be cut
  // off.
  EXPECT_EQ(DateTimeToMilliseconds(1.0), 86400000);
  EXPECT_EQ(DateTimeToMilliseconds(0.5 / 86400000.0 + 2.0), 172800001);
  const std::string details = FormatExceptionDetails(EVessorException(-32021, "busy"));
  // rfind with position 0 can match only at the start, which makes this a prefix test. The
  // operating system's error number after the prefix varies from run to run, so only the text
  // before it and the last 12 characters are compared.
  EXPECT_EQ(details.rfind(", exception_class=vessor::EVessorException, last_os_error=", 0), 0u)
      << details;
  EXPECT_EQ(details.substr(details.size() - 12), ", error=busy");
  EXPECT_TRUE(IsServerTaskLockOwner("server:abc"));
  // The owner prefix is case-sensitive: a client id that begins with "Server:" is an ordinary
  // client.
  EXPECT_FALSE(IsServerTaskLockOwner("Server:abc"));
  // A client's session id is shortened to its first eight characters in the log, while a server
  // task's owner is written in full because it is no client's session.
  EXPECT_EQ(LockOwnerForLog("abcdef01-2345-6789"), "abcdef01...");
  EXPECT_EQ(LockOwnerForLog("server:task-1234567"), "server:task-1234567");
}

// ---- Runtime fixture
// -------------------------------------------------------------------------------

class KktRuntimeTest : public ::testing::Test {
 protected:
  // The random folder name keeps parallel runs apart. The driver class is a process-wide setting,
  // so it is reset here in case an earlier test left its own factory in place.
  void SetUp() override {
    Dir = fs::temp_directory_path() /
          ("vessor-runtime-test-" + std::to_string(std::random_device{}()));
    fs::remove_all(Dir);
    fs::create_directories(Dir);
    Emu.Start(0);
    SetKktDriverClass({});
  }
  // The order matters: TakeLog destroys the runtime first, so no thread of it still uses the
  // driver class, the emulator or the folder when these go. The error_code overload keeps a failed
  // delete from throwing out of the teardown.
  void TearDown() override {
    TakeLog();
    SetKktDriverClass({});
    Emu.Stop();
    std::error_code ec;
    fs::remove_all(Dir, ec);
  }

  // Has to be called before Make, as a managed runtime may create its driver at once. The lambda
  // captures a local copy of the shared_ptr, not the fixture, so a driver never depends on this
  // object's lifetime.
  void UseScriptedDriver() {
    auto script = Script;
    SetKktDriverClass([script](const TKktDriverSettings& S) -> std::unique_ptr<TKktDriver> {
      return std::make_unique<TScriptedDriver>(S, script);
    });
  }

  // Valid only after SetUp, because the port is read from the running emulator.
  TConnectionParams EmulatorParams() const {
    TConnectionParams p;
    p.ConnectionType = "tcp";
    p.ProtocolType.SetValue(0);
    p.IpAddress.SetValue("127.0.0.1");
    p.TcpPort.SetValue(Emu.Port());
    p.PlainTransfer.SetValue(true);
    p.ConnectionTimeoutMs = 3000;
    return p;
  }

  TKKTRegister Registration(bool LogEnabled = false) const {
    TKKTRegister r;
    r.Name = "Test KKT";
    r.ConnectionParams = EmulatorParams();
    // PIoT is on in the registration, so tests can tell a managed connection, which uses the flag,
    // from a manual one, which connects with it off.
    r.PiotParams.Enabled = true;
    r.LogParams.LogEnabled = LogEnabled;
    return r;
  }

  TKktRuntimeOptions Options() const {
    TKktRuntimeOptions o = DefaultKktRuntimeOptions();
    o.DataDir = Dir.string();
    o.KktLogDir = (Dir / "logs" / "KKT").string();
    // Only the worker's first tick runs by itself; tests tick by hand.
    o.ConnectionTickIntervalMs = 3600000;
    // One minute on the fake clock. MetricsAreReadWhenDueOnTheFakeClock repeats the number as its
    // interval, so the two must change together.
    o.MetricsReadIntervalMs = 60000;
    return o;
  }

  // The assignment builds the new runtime before it destroys the old one. Since both would use the
  // same Id and files, a test that makes a second runtime calls Runtime.reset() first. The
  // returned reference is valid until the next Make, reset or TakeLog.
  TKktRuntime& Make(bool Managed, TKKTRegister Reg, TKktRuntimeOptions Opt) {
    Runtime = std::make_unique<TKktRuntime>(Id, Reg, Opt, Managed, &Clock);
    return *Runtime;
  }
  TKktRuntime& Make(bool Managed, bool LogEnabled = false) {
    return Make(Managed, Registration(LogEnabled), Options());
  }
  // A managed runtime after its first tick has connected and read metrics.
  TKktRuntime& MakeManagedConnected(bool LogEnabled = false) {
    TKktRuntime& r = Make(true, LogEnabled);
    // Waits for the metrics as well as the link, because the first tick reads them after it
    // connects; a test that went on at Connected could still race with that read and miscount.
    // EXPECT is used since ASSERT cannot return from a function with a result.
    EXPECT_TRUE(WaitUntil(
        [&] {
          TKKTStatus s = r.GetStatus();
          return s.Connected && s.MetricsStatus.LastAttemptSuccess;
        },
        kRuntimeWaitLimit, kRuntimePollEvery));
    return r;
  }

  // The server log goes to a captured console from now until TakeLog, which frees
  // the runtime first so that no thread of it writes any more.
  void CaptureLog(bool Verbose) {
    InitLogger("", true, Verbose, 0, 0);
    ::testing::internal::CaptureStdout();
    Capturing = true;
  }
  // Destroys the runtime even when nothing is being captured, which TearDown relies on. References
  // to the runtime are dangling afterwards. A second call finds Capturing false and returns an
  // empty text.
  std::string TakeLog() {
    Runtime.reset();
    if (!Capturing) return "";
    Capturing = false;
    std::string out = ::testing::internal::GetCapturedStdout();
    FinalizeLogger();
    return out;
  }

  // Call this after Runtime.reset(), when the log has been written out; earlier, the last lines
  // may not be in the file yet.
  std::string TrafficLogText() const {
    return ReadWholeFile(Dir / "logs" / "KKT" / (SanitizeFileNamePart(Id) + ".log"));
  }

  fs::path Dir;
  kktemu::TEmulator Emu;
  TFakeClock Clock;
  std::shared_ptr<TDriverScript> Script = std::make_shared<TDriverScript>();
  std::string Id = "0c6f0a3e-1111-4222-8333-944445555666";
  // Declared after Clock, Script and Emu because members are destroyed in reverse order: the
  // runtime holds a pointer to Clock and its threads use the other two, so it has to go first.
  std::unique_ptr<TKktRuntime> Runtime;
  bool Capturing = false;
};

// ---- Construction, names, stop ------------------------------------------------------------------

TEST_F(KktRuntimeTest, NewRuntimeReportsItsRegistrationAndNames) {
  TKktRuntimeOptions opt = Options();
  opt.RegisteredKktDriverLogEnabled = true;
  TKktRuntime& r = Make(false, Registration(true), opt);
  const TKKTStatus s = r.GetStatus();
  EXPECT_EQ(s.Id, Id);
  EXPECT_EQ(s.Name, "Test KKT");
  EXPECT_EQ(s.ConnectionScope, "registered");
  EXPECT_EQ(s.RuntimeMode, "manual");
  EXPECT_FALSE(s.ManagedStatus.Managed);
  EXPECT_FALSE(s.Connected);
  EXPECT_EQ(s.LastResultDescription, "Created");
  EXPECT_EQ(s.MetricsStatus.Source, "none");
  EXPECT_FALSE(s.Busy);
  EXPECT_EQ(r.GetRegistration(), Registration(true));
  const fs::path logDir = Dir / "logs" / "KKT";
  // The Id consists only of characters that the file name sanitiser keeps, so it appears unchanged
  // in both log names.
  EXPECT_EQ(r.GetKktTrafficLogFileName(), (logDir / (Id + ".log")).string());
  EXPECT_EQ(r.GetKktDriverLogFileName(), (logDir / ("Mavrel-" + Id + ".log")).string());
  EXPECT_TRUE(r.HasTrafficLog());
  Runtime.reset();

  // The driver log needs both switches; no logging means no traffic log.
  TKktRuntime& q = Make(false, Registration(false), opt);
  EXPECT_EQ(q.GetKktDriverLogFileName(), "");
  EXPECT_FALSE(q.HasTrafficLog());
  Runtime.reset();
  opt.RegisteredKktDriverLogEnabled = false;
  TKktRuntime& p = Make(false, Registration(true), opt);
  EXPECT_EQ(p.GetKktDriverLogFileName(), "");
}

TEST_F(KktRuntimeTest, StatusWrittenOverAUsedRecordIsTheStatusOfANewOne) {
  TKktRuntime& r = MakeManagedConnected();
  // Every field off its initial value, the texts past the small-string room.
  TKKTStatus used;
  used.Id = used.Name = "another device with a name longer than a short string";
  used.Connected = true;
  used.ConnectionScope = "bypass";
  used.RuntimeMode = "bypass_shared";
  used.ConnectionParams.ConnectionType = "serial";
  used.ConnectionParams.ComPort.SetValue("COM7");
  used.PiotParams.Enabled = true;
  used.LogParams.LogEnabled = true;
  used.ManagedStatus.Managed = false;
  used.Metrics.KktSerialNumber = used.Metrics.License = "a long serial number and licence text";
  used.MetricsStatus.Source = "cache";
  used.MetricsStatus.LastErrorDescription = "old error";
  used.LockStatus = {true, "someone", "10.0.0.1", "held long ago", 3.5, 99};
  used.CurrentTask.Active = true;
  used.CurrentTask.TaskId = used.CurrentTask.TaskName = used.CurrentTask.Stage = "old task";
  used.CurrentTask.DriverStatus = 4;
  used.CurrentTask.FinishedAt = 2;
  used.Busy = true;
  used.BusyReason = "firmware_quarantine";
  used.LastResultCode = 7;
  used.LastResultDescription = "old result";
  auto check = [&](const char* What) {
    SCOPED_TRACE(What);
    // The copy starts with foreign values in its fields. A field that GetStatus left unwritten, or
    // an old text it appended to, would differ from the status returned by value.
    TKKTStatus written = used;
    r.GetStatus(written);
    // Comparing separate reads works because nothing moves between them: the worker's next tick is
    // an hour away and the fake clock stands still, so even the lock's remaining time stays at
    // 30000.
    EXPECT_EQ(written, r.GetStatus());
    TKKTStatus fresh;
    r.GetStatus(fresh);
    EXPECT_EQ(fresh, written);
  };
  check("idle");
  r.LockForClient("session-a", "127.0.0.1", "ops", 30000, "held by ops");
  check("locked");
  TTaskStatus task;
  task.Active = true;
  // The quarantine is recognised by the task's name in any letter case, which is why this spelling
  // differs from the "firmware_quarantine" used elsewhere.
  task.TaskId = "task-1";
  task.TaskName = "Firmware_Quarantine";
  task.Stage = "waiting";
  r.PublishTaskStatus(task);
  check("quarantine");
  task.TaskName = "write_tables";
  r.PublishTaskStatus(task);
  check("task");
  task.Active = false;
  r.PublishTaskStatus(task);
  check("task ended");
}

TEST_F(KktRuntimeTest, StoredMetricsMakeACacheSnapshotAndTheFirstReadIsDue) {
  UseScriptedDriver();
  TMetricsStorage storage(Dir.string());
  TKKTMetrics stored;
  InitKKTMetrics(stored);
  stored.KktSerialNumber = "STORED-1";
  const TDateTime savedAt = EncodeDateTime(2026, 1, 2, 3, 4, 5, 6);
  // Saved under the runtime's own Id and before Make, so the constructor finds it on disk.
  storage.SaveMetrics(Id, stored, savedAt);

  Script->MetricsThrow = true;
  TKktRuntime& r = Make(false);
  TKKTStatus s = r.GetStatus();
  EXPECT_TRUE(s.MetricsStatus.HasMetrics);
  EXPECT_EQ(s.MetricsStatus.Source, "cache");
  EXPECT_DOUBLE_EQ(s.MetricsStatus.LastSuccessAt, savedAt);
  // Loading a snapshot is not an attempt to read the device, so this stays 0 while LastSuccessAt
  // shows when the snapshot was saved.
  EXPECT_DOUBLE_EQ(s.MetricsStatus.LastAttemptAt, 0);
  EXPECT_EQ(s.Metrics.KktSerialNumber, "STORED-1");

  // A read that raises keeps the snapshot and reports -1 with the message.
  EXPECT_TRUE(r.SetManagedMode(true) == -1);
  s = r.GetStatus();
  EXPECT_EQ(s.MetricsStatus.Source, "cache");
  EXPECT_EQ(s.MetricsStatus.LastErrorCode, -1);
  EXPECT_EQ(s.MetricsStatus.LastErrorDescription, "metrics link broken");
  EXPECT_FALSE(s.MetricsStatus.LastAttemptSuccess);
  EXPECT_EQ(s.Metrics.KktSerialNumber, "STORED-1");
  // A snapshot alone is not announced.
  TUdpSearchBroadcastInfo info;
  EXPECT_FALSE(r.GetUdpSearchBroadcastInfo(info));
}

TEST_F(KktRuntimeTest, StopIsOnceAndRefusesDeviceOperationsAfterwards) {
  CaptureLog(true);
  TKktRuntime& r = MakeManagedConnected();
  r.Stop();
  // The repeat must return without doing the work again; TakeLog below adds a third stop through
  // the destructor.
  r.Stop();
  const TKKTStatus s = r.GetStatus();
  EXPECT_FALSE(s.Connected);
  EXPECT_EQ(s.LastResultCode, 0);
  EXPECT_EQ(s.LastResultDescription, "Runtime stopped");
  EXPECT_FALSE(r.IsDriverCreated());
  EXPECT_TRUE(r.IsTerminating());
  TBytes rx;
  std::optional<TJson> data;
  std::string message;
  // After a stop the call is refused before it can reach a device, and the error data carries a
  // reason that callers can test without parsing the message.
  EXPECT_EQ(CodeOf([&] { r.SendCommand("A", {0x10}, rx, 0); }, &message, &data), kRpcNoConnection);
  EXPECT_EQ(message, "KKT runtime is terminating");
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ((*data)["reason"], "runtime_terminating");
  EXPECT_EQ(CodeOf([&] { r.Connect("A", "127.0.0.1"); }), kRpcNoConnection);
  EXPECT_EQ(r.GetStatus().CurrentTask.Active, false);
  const std::string log = TakeLog();
  // The second stop (and the destructor's) only reports itself.
  EXPECT_NE(log.find("runtime.stop.perf: kkt_id=" + Id + ", already_stopped=true"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("runtime.stop.perf: kkt_id=" + Id + ", request_stop_ms="),
            log.rfind("runtime.stop.perf: kkt_id=" + Id + ", request_stop_ms="))
      << "the stop's work runs once";
}

TEST_F(KktRuntimeTest, AHeldRuntimeTalksToNobodyUntilItStarts) {
  for (const bool started : {true, false}) {
    SCOPED_TRACE(started ? "started" : "stopped while held");
    // Counted anew in each round, because the same emulator serves both and its count goes on
    // growing.
    const std::uint64_t connections = Emu.ConnectionCount();
    Runtime = std::make_unique<TKktRuntime>(Id, Registration(), Options(), true, &Clock, true);
    TKktRuntime& r = *Runtime;
    Emu.AddAnswer({{0x10}, {0x10, 0x00}, 0, "OK", 0});
    // Runs on its own thread because the call blocks until the runtime starts or stops; this
    // thread has to stay free to do either.
    auto command = std::async(std::launch::async, [&] {
      TBytes rx;
      return r.SendCommand("A", {0x10}, rx, 0);
    });
    EXPECT_FALSE(IsReady(command, 200ms));
    EXPECT_EQ(Emu.ConnectionCount(), connections) << "neither the worker nor the command talked";
    EXPECT_FALSE(r.GetStatus().Connected);
    if (started) {
      r.Start();
      r.Start();  // once
      ASSERT_TRUE(IsReady(command, 10000ms));
      EXPECT_NO_THROW(command.get());
      EXPECT_TRUE(WaitUntil([&] { return r.GetStatus().Connected; }, kRuntimeWaitLimit, kRuntimePollEvery));
    } else {
      // A stop wakes the waiting command at once.
      r.RequestStop();
      ASSERT_TRUE(IsReady(command, 10000ms));
      std::string message;
      // The exception was raised on the other thread and stored in the future; get rethrows it
      // here, where its code can be read.
      EXPECT_EQ(CodeOf([&] { command.get(); }, &message), kRpcNoConnection);
      EXPECT_EQ(message, "KKT runtime is terminating");
      r.Start();  // too late: nothing starts
      EXPECT_EQ(Emu.ConnectionCount(), connections);
    }
    Runtime.reset();
  }
}

// ---- Uses
// ------------------------------------------------------------------------------------------

TEST_F(KktRuntimeTest, UsesDeniedThenWaited) {
  CaptureLog(true);
  TKktRuntime& r = Make(false);
  r.ReleaseUse("stray");  // warns, the count stays 0
  EXPECT_EQ(r.GetActiveUses(), 0);
  std::vector<std::future<void>> none;
  // A wait that wrongly blocked would hang the test if called directly. On a thread of its own it
  // is caught by FinishWithin instead.
  none.push_back(std::async(std::launch::async, [&] { r.WaitForActiveUses("none active"); }));
  FinishWithin(none, 10000);  // returns at once

  ASSERT_TRUE(r.TryAcquireUse("a"));
  ASSERT_TRUE(r.TryAcquireUse("b"));
  // Denial stops new uses only. The two already held still count, and the wait below ends when the
  // count has gone from 2 through 1 to 0.
  r.DenyNewUses("unregister");
  EXPECT_FALSE(r.TryAcquireUse("c"));
  EXPECT_EQ(r.GetActiveUses(), 2);

  auto waited = std::async(std::launch::async, [&] { r.WaitForActiveUses("unregister"); });
  EXPECT_FALSE(IsReady(waited, 50ms));
  r.ReleaseUse("a");
  EXPECT_FALSE(IsReady(waited, 50ms));
  r.ReleaseUse("b");
  EXPECT_TRUE(IsReady(waited, 10000ms));
  // The end of the wait does not lift the denial: the runtime is about to be removed and must not
  // be picked up again.
  EXPECT_FALSE(r.TryAcquireUse("d"));
  const std::string log = TakeLog();
  EXPECT_NE(log.find("[WARN] [tid="), std::string::npos) << log;
  EXPECT_NE(log.find("runtime.use.release_without_acquire: kkt_id=" + Id + ", context=stray"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("runtime.use.acquire.denied: kkt_id=" + Id + ", context=c, reason=unregister"),
            std::string::npos)
      << log;
}

// ---- Connection tick
// ---------------------------------------------------------------------------------

TEST_F(KktRuntimeTest, TickTableDrivesConnectedStateLinkAndMarkers) {
  UseScriptedDriver();
  TKktRuntime& r = MakeManagedConnected(true);
  EXPECT_EQ(Script->Count(&TDriverScript::Connects), 1);
  EXPECT_EQ(Script->Count(&TDriverScript::MetricsReads), 1);  // "first_connect"
  {
    std::lock_guard<std::mutex> lock(Script->Mutex);
    EXPECT_EQ(Script->ConnectPiot, std::vector<bool>{true});  // managed with PIoT on
    // Set only now, when the worker's first tick is over, so the three ticks by hand take these
    // values in order. The fourth tick finds no link and connects instead of checking, which is
    // why Checks stays at 3 while Connects goes to 2.
    Script->CheckResults = {0, 3, -1};
  }

  struct TStep {
    const char* Name;
    bool Connected;
    std::int32_t LastCode;
    int Connects;
    int Checks;
  };
  const std::vector<TStep> steps = {
      {"check 0", true, 0, 1, 1},
      {"check 3 keeps the link", true, 3, 1, 2},
      {"check -1 loses it", false, -1, 1, 3},
      {"connect again", true, 0, 2, 3},
  };
  for (const TStep& step : steps) {
    r.ConnectionTick();
    const TKKTStatus s = r.GetStatus();
    EXPECT_EQ(s.Connected, step.Connected) << step.Name;
    EXPECT_EQ(s.LastResultCode, step.LastCode) << step.Name;
    EXPECT_EQ(Script->Count(&TDriverScript::Connects), step.Connects) << step.Name;
    EXPECT_EQ(Script->Count(&TDriverScript::Checks), step.Checks) << step.Name;
  }
  // The reconnect read metrics again ("first_connect").
  EXPECT_EQ(Script->Count(&TDriverScript::MetricsReads), 2);

  Runtime.reset();  // the traffic log drains into its file
  const std::string log = TrafficLogText();
  // A marker is written only when the state changes: one for the -1 answer and one for the connect
  // after it, in that order.
  const std::size_t lost = log.find("[E] [VESSOR] CONNECTION LOST");
  const std::size_t restored = log.find("[I] [VESSOR] CONNECTION RESTORED");
  ASSERT_NE(lost, std::string::npos) << log;
  ASSERT_NE(restored, std::string::npos) << log;
  EXPECT_LT(lost, restored);
  EXPECT_NE(log.find("REGISTRY: "), std::string::npos);
}

TEST_F(KktRuntimeTest, FirstConnectNeverSucceedingGivesNoMarkers) {
  UseScriptedDriver();
  // One refusal for the worker's own tick and one for each of the two ticks by hand, so the queue
  // does not run out and let a connect succeed.
  Script->ConnectResults = {7, 7, 7};
  TKktRuntime& r = Make(true, true);
  // The worker's tick has to be under way before the ticks by hand, or the test could end before
  // it had run.
  ASSERT_TRUE(WaitUntil([&] { return Script->Count(&TDriverScript::Connects) >= 1; }, kRuntimeWaitLimit,
                        kRuntimePollEvery));
  r.ConnectionTick();
  r.ConnectionTick();
  const TKKTStatus s = r.GetStatus();
  EXPECT_FALSE(s.Connected);
  EXPECT_EQ(s.LastResultCode, 7);
  EXPECT_EQ(Script->Count(&TDriverScript::MetricsReads), 0);
  Runtime.reset();
  // A link that never existed can be neither lost nor restored, so the traffic log has no line
  // about the connection.
  EXPECT_EQ(TrafficLogText().find("CONNECTION"), std::string::npos);
}

TEST_F(KktRuntimeTest, RaisingConnectionCheckCountsAsLost) {
  UseScriptedDriver();
  TKktRuntime& r = MakeManagedConnected(true);
  {
    std::lock_guard<std::mutex> lock(Script->Mutex);
    Script->CheckThrows = "link check exploded";
  }
  // The exception reaches the caller of the tick, but the state is updated first: the status is
  // already disconnected, with -1 and the exception's text, when the call returns.
  EXPECT_THROW(r.ConnectionTick(), std::runtime_error);
  TKKTStatus s = r.GetStatus();
  EXPECT_FALSE(s.Connected);
  EXPECT_EQ(s.LastResultCode, -1);
  EXPECT_EQ(s.LastResultDescription, "link check exploded");
  {
    std::lock_guard<std::mutex> lock(Script->Mutex);
    Script->CheckThrows.clear();
  }
  r.ConnectionTick();  // reconnects
  EXPECT_TRUE(r.GetStatus().Connected);
  EXPECT_EQ(Script->Count(&TDriverScript::Connects), 2);
  Runtime.reset();
  const std::string log = TrafficLogText();
  EXPECT_NE(log.find("CONNECTION LOST"), std::string::npos);
  EXPECT_NE(log.find("CONNECTION RESTORED"), std::string::npos);
}

TEST_F(KktRuntimeTest, ManualDeviceTickNeverTouchesTheDevice) {
  UseScriptedDriver();
  TKktRuntime& r = Make(false);
  // In manual mode the tick neither connects nor checks; the driver is not even created until a
  // session asks for it.
  r.ConnectionTick();
  r.ConnectionTick();
  EXPECT_EQ(Script->Count(&TDriverScript::Connects), 0);
  EXPECT_EQ(Script->Count(&TDriverScript::Checks), 0);
  EXPECT_FALSE(r.IsDriverCreated());
}

TEST_F(KktRuntimeTest, MetricsAreReadWhenDueOnTheFakeClock) {
  UseScriptedDriver();
  TKktRuntime& r = MakeManagedConnected();
  const std::uint64_t interval = 60000;
  EXPECT_EQ(Script->Count(&TDriverScript::MetricsReads), 1);

  r.ConnectionTick();  // a check only
  EXPECT_EQ(Script->Count(&TDriverScript::MetricsReads), 1);
  // Tests both sides of the limit: at 59999 ms no read is due, and one millisecond later, at
  // 60000, it is.
  Clock.Advance(interval - 1);
  r.ConnectionTick();
  EXPECT_EQ(Script->Count(&TDriverScript::MetricsReads), 1);
  Clock.Advance(1);
  r.ConnectionTick();
  EXPECT_EQ(Script->Count(&TDriverScript::MetricsReads), 2);
  TKKTStatus s = r.GetStatus();
  EXPECT_EQ(s.MetricsStatus.Source, "current");
  EXPECT_TRUE(s.MetricsStatus.LastAttemptSuccess);
  // The success time comes from the injected clock, so it equals the time the test set, whatever
  // the real time is.
  EXPECT_DOUBLE_EQ(s.MetricsStatus.LastSuccessAt, Clock.Now());

  // A failed read: the interval counts from the attempt; the metrics stay.
  {
    std::lock_guard<std::mutex> lock(Script->Mutex);
    Script->MetricsResults = {9};
  }
  Clock.Advance(interval);
  r.ConnectionTick();
  EXPECT_EQ(Script->Count(&TDriverScript::MetricsReads), 3);
  s = r.GetStatus();
  // After a failed read the last good metrics stay available but are marked as "cache", so a
  // reader can see they are not from this attempt. The code 9 appears both in the metrics part and
  // as the runtime's last result.
  EXPECT_EQ(s.MetricsStatus.Source, "cache");
  EXPECT_EQ(s.MetricsStatus.LastErrorCode, 9);
  EXPECT_EQ(s.LastResultCode, 9);
  EXPECT_TRUE(s.MetricsStatus.HasMetrics);
  // The clock has not moved since the failed attempt, so nothing is due and the count stays at 3.
  r.ConnectionTick();
  EXPECT_EQ(Script->Count(&TDriverScript::MetricsReads), 3);

  // The snapshot of the last good read is on disk.
  TMetricsStorage storage(Dir.string());
  TStoredKktMetrics stored;
  ASSERT_TRUE(storage.LoadMetrics(Id, stored));
  EXPECT_EQ(stored.Metrics.KktSerialNumber, "0012345678901234");
}

TEST_F(KktRuntimeTest, DeviceWithoutMetricsIsReadAtEveryTick) {
  UseScriptedDriver();
  // While no metrics have ever been obtained the interval does not hold a read back: the worker's
  // tick and the two ticks by hand make three reads without the clock moving.
  Script->MetricsResults = {4, 4, 4};
  TKktRuntime& r = Make(true);
  ASSERT_TRUE(WaitUntil([&] { return Script->Count(&TDriverScript::MetricsReads) >= 1; },
                        kRuntimeWaitLimit, kRuntimePollEvery));
  // The counter goes up at the start of the read, before the runtime has stored the outcome.
  // Waiting for the code in the status makes sure the first attempt has been recorded before the
  // next tick.
  ASSERT_TRUE(WaitUntil([&] { return r.GetStatus().MetricsStatus.LastErrorCode == 4; }, kRuntimeWaitLimit,
                        kRuntimePollEvery));
  r.ConnectionTick();
  r.ConnectionTick();
  EXPECT_EQ(Script->Count(&TDriverScript::MetricsReads), 3);
  const TKKTStatus s = r.GetStatus();
  EXPECT_EQ(s.MetricsStatus.Source, "none");
  EXPECT_FALSE(s.MetricsStatus.HasMetrics);
}

// ---- Manual sessions
// ------------------------------------------------------------------------------------

TEST_F(KktRuntimeTest, ManualSessionsAttachDetachAndReleaseTheDriver) {
  TKktRuntime& r = Make(false);
  EXPECT_EQ(r.Connect("A", "10.0.0.1"), 0);
  EXPECT_EQ(r.Connect("B", "10.0.0.2"), 0);
  EXPECT_EQ(r.Connect("B", "10.0.0.2"), 0);   // attaching twice is one session
  EXPECT_EQ(r.Connect("  ", "10.0.0.3"), 0);  // a blank session is never attached
  // Only A and B count. The driver lives as long as a session is attached: A's disconnect leaves 1
  // and keeps the link, B's leaves 0 and frees the driver.
  EXPECT_EQ(r.GetManualSessionCount(), 2);
  EXPECT_TRUE(r.GetStatus().Connected);

  EXPECT_EQ(r.Disconnect("A"), 0);
  EXPECT_EQ(r.GetManualSessionCount(), 1);
  EXPECT_TRUE(r.GetStatus().Connected);
  EXPECT_TRUE(r.IsDriverCreated());

  EXPECT_EQ(r.Disconnect("B"), 0);
  EXPECT_EQ(r.GetManualSessionCount(), 0);
  EXPECT_FALSE(r.GetStatus().Connected);
  EXPECT_FALSE(r.IsDriverCreated());

  // A command attaches its session and connects with PIoT off.
  TBytes rx;
  // No Connect for C came before. On a manual device the command itself attaches the session,
  // creates the driver and connects.
  EXPECT_EQ(r.SendCommand("C", {0x10}, rx, 0), 0);
  EXPECT_EQ(r.GetManualSessionCount(), 1);
  EXPECT_TRUE(r.GetStatus().Connected);
  // The registration has PIoT on, so this false shows that the manual path overrides it.
  EXPECT_EQ(Emu.LastProperty("PiotEnabled"), false);

  // A session that never attached, disconnecting, detaches nothing; C is still there.
  EXPECT_EQ(r.Disconnect("never"), 0);
  EXPECT_TRUE(r.IsDriverCreated());
  EXPECT_EQ(r.Disconnect("C"), 0);
  EXPECT_FALSE(r.IsDriverCreated());
  // With no session attached, any disconnect releases (nothing to release now).
  EXPECT_EQ(r.Disconnect("never"), 0);
  EXPECT_EQ(r.GetStatus().LastResultDescription, "Driver is not created");
}

TEST_F(KktRuntimeTest, ManualLockIsReleasedByItsSessionsDetach) {
  TKktRuntime& r = Make(false);
  ASSERT_EQ(r.Connect("A", "10.0.0.1"), 0);
  ASSERT_EQ(r.Connect("B", "10.0.0.2"), 0);
  r.LockForClient("A", "10.0.0.1", "cashier", 60000, "mine");
  // A manual device does not enforce the client lock.
  TBytes rx;
  EXPECT_EQ(r.SendCommand("B", {0x10}, rx, 0), 0);
  // A's detach takes its lock with it, although 60 seconds were left. The link stays because B is
  // still attached.
  EXPECT_EQ(r.Disconnect("A"), 0);
  EXPECT_FALSE(r.GetLockStatus().Locked);
  EXPECT_TRUE(r.GetStatus().Connected);
}

// Client sessions that expired give the manual device back: the last one gone,
// the worker releases the driver; a live session keeps it.
TEST_F(KktRuntimeTest, ExpiredClientSessionsReleaseAManualDevice) {
  TKktRuntime& r = Make(false);
  ASSERT_EQ(r.Connect("A", "10.0.0.1"), 0);
  ASSERT_EQ(r.Connect("B", "10.0.0.2"), 0);
  r.LockForClient("A", "10.0.0.1", "cashier", 60000, "mine");
  // The list may name sessions this runtime never saw. Only A is detached here, together with its
  // lock, and B keeps the driver through the tick below.
  r.ReleaseExpiredSessions({"A", "unknown"});
  EXPECT_EQ(r.GetManualSessionCount(), 1);
  EXPECT_FALSE(r.GetLockStatus().Locked);
  r.ReleaseExpiredSessions({"A"});  // nothing left of it
  r.ConnectionTick();
  EXPECT_TRUE(r.IsDriverCreated());
  EXPECT_TRUE(r.GetStatus().Connected);

  r.ReleaseExpiredSessions({"B"});
  EXPECT_EQ(r.GetManualSessionCount(), 0);
  // The worker is woken for it; no request thread waits for the device. The status
  // follows the driver's end under the I/O lock, a moment after it.
  EXPECT_TRUE(WaitUntil([&] { return !r.IsDriverCreated() && !r.GetStatus().Connected; },
                        kRuntimeWaitLimit, kRuntimePollEvery));
  EXPECT_EQ(Emu.OperationLog().back(), "Disconnect");

  // A session that attaches again before the tick keeps the device.
  ASSERT_EQ(r.Connect("C", "10.0.0.3"), 0);
  r.ReleaseExpiredSessions({"C"});
  // The worker woken by the release may run before or after this call. Either way the driver has
  // to exist at the end, because C is attached again and a tick must not act on the earlier
  // release.
  ASSERT_EQ(r.Connect("C", "10.0.0.3"), 0);
  r.ConnectionTick();
  EXPECT_TRUE(r.IsDriverCreated());
}

TEST_F(KktRuntimeTest, ManualAutoConnectFailureIsNoConnection) {
  TKktRuntime& r = Make(false);
  // Stopping the emulator after Make works because a manual runtime has not connected yet; the
  // command below is the first to try.
  Emu.Stop();
  TBytes rx;
  std::optional<TJson> data;
  std::string message;
  EXPECT_EQ(CodeOf([&] { r.SendCommand("A", {0x10}, rx, 0); }, &message, &data), kRpcNoConnection);
  EXPECT_EQ(message, "No connection with KKT");
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ((*data)["reason"], "connect_failed");
  EXPECT_EQ((*data)["operation"], "send_command");
  EXPECT_NE((*data)["result_code"], 0);
  // A failed connect must also clear the task record, or the device would go on looking busy.
  EXPECT_FALSE(r.GetStatus().CurrentTask.Active);
}

TEST_F(KktRuntimeTest, ManagedDisconnectIsANoOp) {
  TKktRuntime& r = MakeManagedConnected();
  // A managed device belongs to the worker, so a session's disconnect succeeds without touching
  // the link.
  EXPECT_EQ(r.Disconnect("A"), 0);
  EXPECT_TRUE(r.GetStatus().Connected);
  EXPECT_TRUE(r.IsDriverCreated());
}

// ---- Access matrix
// ------------------------------------------------------------------------------------

TEST_F(KktRuntimeTest, AccessMatrix) {
  using TSetup = std::function<void(TKktRuntime&, TFakeClock&)>;
  auto publish = [](TKktRuntime& R, const std::string& TaskId, const std::string& Name) {
    TTaskStatus t;
    InitTaskStatus(t);
    t.Active = true;
    t.TaskId = TaskId;
    t.TaskName = Name;
    R.PublishTaskStatus(t);
  };
  struct TState {
    const char* Name;
    // Server locks are taken here, while the runtime is still managed, because a manual device
    // takes none. The switch to manual then shows what such a leftover lock means there.
    TSetup BeforeModeSwitch;  // runs while managed
    TSetup AfterModeSwitch;
    std::int32_t Managed;  // expected code for owner "A" in managed mode
    std::int32_t Manual;   // ... and in manual mode
    std::string Owner = "A";
  };
  // In managed mode a foreign client lock refuses with "locked" and a server lock with "busy"
  // while its task runs; the same server lock without a running task is stale and counts as
  // "locked". In manual mode locks are not enforced. The two firmware states refuse in both modes,
  // since the device must not be disturbed then.
  const std::vector<TState> states = {
      {"unlocked", {}, {}, 0, 0},
      {"own lock",
       {},
       [](auto& R, auto&) { R.LockForClient("A", "1.1.1.1", "", 60000, ""); },
       0,
       0},
      {"other client",
       {},
       [](auto& R, auto&) { R.LockForClient("B", "1.1.1.2", "", 60000, ""); },
       kRpcKktLocked,
       0},
      {"server lock, task running",
       [](auto& R, auto&) { R.LockForServerTask("t1", "Metrics collection in progress"); },
       [&](auto& R, auto&) { publish(R, "t1", "collect_metrics"); }, kRpcKktBusy, 0},
      {"server lock, client claims its owner",
       [](auto& R, auto&) { R.LockForServerTask("t1", "Metrics collection in progress"); },
       [&](auto& R, auto&) { publish(R, "t1", "collect_metrics"); }, kRpcKktBusy, 0, "server:t1"},
      {"stale server lock",
       [](auto& R, auto&) { R.LockForServerTask("t1", "x"); },
       {},
       kRpcKktLocked,
       0},
      {"expired client lock",
       {},
       [](auto& R, auto& C) {
         R.LockForClient("B", "1.1.1.2", "", 1000, "");
         // One millisecond past the 1000 ms limit, so the lock has expired by the time access is
         // checked.
         C.Advance(1001);
       },
       0,
       0},
      {"firmware update",
       {},
       [&](auto& R, auto&) { publish(R, "fw1", "update_firmware"); },
       kRpcKktBusy,
       kRpcKktBusy},
      {"firmware quarantine",
       {},
       [&](auto& R, auto&) { publish(R, "fw1", "Firmware_Quarantine"); },
       kRpcKktBusy,
       kRpcKktBusy},
  };
  for (bool managed : {true, false}) {
    for (const TState& st : states) {
      SCOPED_TRACE(std::string(st.Name) + (managed ? " / managed" : " / manual"));
      // A new runtime for each combination, so no lock or task from one case reaches the next; the
      // reset at the end of the loop frees the old one first.
      TKktRuntime& r = MakeManagedConnected();
      if (st.BeforeModeSwitch) st.BeforeModeSwitch(r, Clock);
      if (!managed) r.SetManagedMode(false);
      if (st.AfterModeSwitch) st.AfterModeSwitch(r, Clock);
      std::optional<TJson> data;
      const std::int32_t code = CodeOf([&] { r.CheckAccess(st.Owner); }, nullptr, &data);
      EXPECT_EQ(code, managed ? st.Managed : st.Manual);
      if (code == kRpcKktBusy) {
        ASSERT_TRUE(data.has_value());
        EXPECT_EQ((*data)["reason"], "server_task");
        EXPECT_EQ((*data)["operation"], "access");
        // The refusal must not reveal the owner's session id, since a client that knew it could
        // use it as its own.
        EXPECT_FALSE(data->contains("owner_session_id"));
      }
      if (code == kRpcKktLocked) {
        ASSERT_TRUE(data.has_value());
        EXPECT_EQ((*data)["locked"], true);
      }
      // The command path refuses the same way before it queues.
      TBytes rx;
      if (code != 0) {
        EXPECT_EQ(CodeOf([&] { r.SendCommand(st.Owner, {0x10}, rx, 0); }), code);
      }
      // A refused command must not leave its own task record behind. The test looks at the name as
      // well because some cases keep a task of their own active.
      EXPECT_FALSE(r.GetStatus().CurrentTask.Active &&
                   r.GetStatus().CurrentTask.TaskName == "send_command");
      Runtime.reset();
    }
  }
}

// ---- Locks
// ---------------------------------------------------------------------------------------------

TEST_F(KktRuntimeTest, ClientLockLifecycleWithExpiry) {
  CaptureLog(true);
  TKktRuntime& r = Make(true);
  std::string message;
  std::optional<TJson> data;

  // A lock without a duration is refused before any state changes, so the unlock that follows
  // finds nobody holding the device.
  EXPECT_EQ(CodeOf([&] { r.LockForClient("A", "1.1.1.1", "x", 0, ""); }, &message),
            kRpcInvalidParams);
  EXPECT_EQ(message, "lock_timeout_ms must be greater than 0");
  EXPECT_EQ(CodeOf([&] { r.UnlockForClient("A"); }), 0);  // nobody holds it

  // A blank holder name is replaced by "client", so a held lock always shows a holder. Below, the
  // name is also trimmed: " Cashier 2 " becomes "Cashier 2".
  r.LockForClient("A", "1.1.1.1", "  ", 60000, "first");
  TLockInfo info = r.GetLockStatus();
  EXPECT_TRUE(info.Locked);
  EXPECT_EQ(info.LockedBy, "client");
  EXPECT_EQ(info.RemainingMs, 60000);
  Clock.Advance(10000);
  // A renewal by the owner replaces name, message and duration. It starts from the present moment:
  // 50000 ms were left, and afterwards it is 5000, neither the longer of the two nor their sum.
  r.LockForClient("A", "1.1.1.1", " Cashier 2 ", 5000, "renewed");  // renews
  info = r.GetLockStatus();
  EXPECT_EQ(info.LockedBy, "Cashier 2");
  EXPECT_EQ(info.Message, "renewed");
  EXPECT_EQ(info.RemainingMs, 5000);

  EXPECT_EQ(CodeOf([&] { r.LockForClient("B", "1.1.1.2", "", 1000, ""); }, &message, &data),
            kRpcKktLocked);
  EXPECT_EQ(message, "KKT is locked");
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ((*data)["locked_by"], "Cashier 2");
  EXPECT_GE((*data)["remaining_ms"].get<std::int64_t>(), 0);
  EXPECT_EQ(CodeOf([&] { r.UnlockForClient("B"); }, &message), kRpcKktLocked);
  EXPECT_EQ(message, "KKT is locked by another owner");

  // Past its expiry the lock is gone at the next look.
  Clock.Advance(5001);
  EXPECT_FALSE(r.GetStatus().LockStatus.Locked);
  EXPECT_EQ(CodeOf([&] { r.UnlockForClient("A"); }), 0);
  r.LockForClient("B", "1.1.1.2", "", 1000, "");
  EXPECT_EQ(CodeOf([&] { r.UnlockForClient("B"); }), 0);
  EXPECT_FALSE(r.GetLockStatus().Locked);

  // A client id that looks like a server task's owner never takes a lock.
  EXPECT_EQ(CodeOf([&] { r.LockForClient("server:t9", "1.1.1.1", "", 1000, ""); }),
            kRpcInvalidParams);

  // Administrative unlock returns what was there.
  r.LockForClient("A", "1.1.1.1", "Cashier", 60000, "m");
  TLockInfo previous = r.AdminUnlock();
  EXPECT_TRUE(previous.Locked);
  EXPECT_EQ(previous.LockedBy, "Cashier");
  EXPECT_FALSE(r.GetLockStatus().Locked);
  EXPECT_FALSE(r.AdminUnlock().Locked);
  const std::string log = TakeLog();
  // The expiry is logged once, with only a prefix of the owner's session id.
  const std::string expired = "runtime.lock.expired: kkt_id=" + Id + ", owner=A";
  EXPECT_NE(log.find(expired), std::string::npos) << log;
  EXPECT_EQ(log.find(expired), log.rfind(expired)) << log;
  EXPECT_NE(log.find("KKT admin unlock: kkt_id=" + Id + ", previous_owner=A"), std::string::npos)
      << log;
}

// Register, then at once send: the command waits for the managed device's first
// connection attempt instead of finding the driver not yet connected (-32030).
// Each round is a fresh runtime whose first tick has not run when the command
// arrives; the device's Connect is slowed so the tick is still at it.
TEST_F(KktRuntimeTest, CommandRightAfterCreationWaitsForTheFirstConnect) {
  Emu.SetOperation("Connect", {0, "", 20});
  // The race between the worker's first tick and the command depends on thread timing, so one
  // round would prove little; twenty give a wrong order many chances to show.
  for (int round = 0; round < 20; ++round) {
    TKktRuntime& r = Make(true);
    TBytes rx;
    std::string message;
    // A value the command is not expected to return, so a call that ended without setting it
    // cannot pass for a success.
    std::int32_t rc = -99;
    EXPECT_EQ(CodeOf([&] { rc = r.SendCommand("A", {0xFC}, rx, 2000); }, &message), 0)
        << "round " << round << ": " << message;
    EXPECT_EQ(rc, 0) << "round " << round;
    EXPECT_EQ(rx, (TBytes{0xFC, 0x00})) << "round " << round;
    Runtime.reset();
  }
  Emu.ClearOperation("Connect");
  // The lock and the status read wait the same way.
  Emu.SetOperation("Connect", {0, "", 200});
  TKktRuntime& r = Make(true);
  r.LockForClient("A", "1.1.1.1", "", 60000, "");
  EXPECT_TRUE(r.GetStatus().Connected);
  Runtime.reset();
  // A device that cannot be reached: the wait ends with the attempt, not later.
  Emu.Refuse(true);
  TKktRuntime& unreachable = Make(true);
  unreachable.WaitForFirstConnectAttempt();
  EXPECT_FALSE(unreachable.GetStatus().Connected);
  Emu.Refuse(false);
}

// A wall-clock change (daylight saving, a manual setting) neither ends nor
// stretches a lock: it runs on the monotonic clock, "expires_at" stays local time.
TEST_F(KktRuntimeTest, ClientLockIgnoresWallClockChanges) {
  TKktRuntime& r = Make(true);
  const TDateTime start = Clock.Now();
  r.LockForClient("A", "1.1.1.1", "x", 60000, "");
  const TDateTime shownExpiry = r.GetLockStatus().ExpiresAt;
  EXPECT_EQ(DateTimeToMilliseconds(shownExpiry) - DateTimeToMilliseconds(start), 60000);

  // SetNow moves only the wall clock, here by 7200000 ms, far past the lock's minute. The
  // remaining time and the shown expiry must both stay as they were.
  Clock.SetNow(IncMilliseconds(start, 2 * 3600000));  // wall clock two hours ahead
  TLockInfo info = r.GetLockStatus();
  EXPECT_TRUE(info.Locked);
  EXPECT_EQ(info.RemainingMs, 60000);
  EXPECT_EQ(info.ExpiresAt, shownExpiry);
  EXPECT_EQ(CodeOf([&] { r.CheckAccess("B"); }), kRpcKktLocked);

  Clock.SetNow(IncMilliseconds(start, -3600000));  // and an hour back
  // Advance moves the monotonic time the lock is measured by: 60000 - 59999 leaves 1 ms, and the
  // next 2 ms take it past the end.
  Clock.Advance(59999);
  info = r.GetLockStatus();
  EXPECT_TRUE(info.Locked);
  EXPECT_EQ(info.RemainingMs, 1);
  Clock.Advance(2);  // the lock's own minute is over, whatever the wall clock says
  EXPECT_FALSE(r.GetLockStatus().Locked);
  EXPECT_EQ(CodeOf([&] { r.CheckAccess("B"); }), 0);
}

TEST_F(KktRuntimeTest, ServerTaskLockAndAdminUnlockDuringFirmware) {
  TKktRuntime& r = MakeManagedConnected();
  r.LockForServerTask("t1", "Tables write in progress");
  TLockInfo info = r.GetLockStatus();
  EXPECT_TRUE(info.Locked);
  EXPECT_EQ(info.LockedBy, "vessor");
  EXPECT_EQ(info.ClientIp, "127.0.0.1");
  // Zero here means that the lock has no time limit, not that it is about to end; the check a day
  // later shows the difference.
  EXPECT_EQ(info.RemainingMs, 0);
  Clock.Advance(24LL * 3600 * 1000);  // never expires
  EXPECT_TRUE(r.GetLockStatus().Locked);
  // A stale server lock (no record) refuses a client lock and another task.
  EXPECT_EQ(CodeOf([&] { r.LockForClient("A", "", "", 1000, ""); }), kRpcKktLocked);
  EXPECT_EQ(CodeOf([&] { r.LockForServerTask("t2", ""); }), kRpcKktLocked);
  r.UnlockServerTask("T1");  // exact text only
  EXPECT_TRUE(r.GetLockStatus().Locked);
  r.UnlockServerTask("t1");
  EXPECT_FALSE(r.GetLockStatus().Locked);

  TTaskStatus fw;
  InitTaskStatus(fw);
  fw.Active = true;
  fw.TaskId = "fw1";
  fw.TaskName = "update_firmware";
  r.PublishTaskStatus(fw);
  // The firmware task blocks the administrative and server operations alike. Each names itself in
  // the error data under "operation", so the caller can see which step was refused.
  std::optional<TJson> data;
  EXPECT_EQ(CodeOf([&] { r.AdminUnlock(); }, nullptr, &data), kRpcKktBusy);
  EXPECT_EQ((*data)["operation"], "admin_unlock");
  EXPECT_EQ(CodeOf([&] { r.LockForServerTask("t3", ""); }, nullptr, &data), kRpcKktBusy);
  EXPECT_EQ((*data)["operation"], "server_task");
  EXPECT_EQ(CodeOf([&] { r.SetManagedMode(false); }, nullptr, &data), kRpcKktBusy);
  EXPECT_EQ((*data)["operation"], "set_managed_mode");
  EXPECT_EQ(CodeOf([&] { r.ConnectAndReadMetrics(); }, nullptr, &data), kRpcKktBusy);
  EXPECT_EQ((*data)["operation"], "connect_read_metrics");
  const TKKTStatus s = r.GetStatus();
  EXPECT_TRUE(s.Busy);
  EXPECT_EQ(s.BusyReason, "task");

  // Cancelling: only the running firmware update, once.
  EXPECT_EQ(r.CancelTask("FW1"), 0);
  EXPECT_TRUE(r.IsTaskCancelRequested("fw1"));
  EXPECT_EQ(r.GetStatus().CurrentTask.Stage, "cancel requested");
  // A later publish of the same task keeps the flag.
  fw.Stage = "poll";
  // The fw record itself never had the cancel flag set. The runtime has to carry the flag over
  // from its own copy, or the next progress report would wipe out the request.
  r.PublishTaskStatus(fw);
  EXPECT_TRUE(r.GetStatus().CurrentTask.CancelRequested);
  EXPECT_EQ(CodeOf([&] { r.CancelTask("other"); }), kRpcTaskNotFound);
  fw.Active = false;
  r.PublishTaskStatus(fw);
  EXPECT_FALSE(r.GetStatus().Busy);
}

TEST_F(KktRuntimeTest, QuarantineIsPolledByTheTickAndClears) {
  TKktRuntime& r = MakeManagedConnected();
  // The state a cancellation that never took effect leaves behind.
  r.LockForServerTask("fw1", "Firmware update in progress");
  TTaskStatus q;
  InitTaskStatus(q);
  q.Active = true;
  q.TaskId = "fw1";
  q.TaskName = "firmware_quarantine";
  q.Stage = "firmware quarantine active: cancellation timeout";
  r.PublishTaskStatus(q);
  // During a quarantine the worker wakes every 500 ms instead of after the 3000 asked for, so the
  // end is noticed soon. Afterwards the requested delay applies again, and a request of 0 is
  // replaced by 500.
  EXPECT_EQ(r.GetConnectionWorkerDelay(3000), 500);
  EXPECT_EQ(r.GetStatus().BusyReason, "firmware_quarantine");
  EXPECT_EQ(CodeOf([&] { r.CancelTask("fw1"); }), kRpcKktBusy);

  // The device reports no running update: the tick clears the quarantine.
  EXPECT_FALSE(r.CheckFirmwareQuarantine("other"));
  r.ConnectionTick();
  const TKKTStatus s = r.GetStatus();
  EXPECT_FALSE(s.Busy);
  EXPECT_FALSE(s.CurrentTask.Active);
  EXPECT_FALSE(s.LockStatus.Locked);
  EXPECT_EQ(r.GetConnectionWorkerDelay(3000), 3000);
  EXPECT_EQ(r.GetConnectionWorkerDelay(0), 500);
  // The woken worker reconnects the managed device.
  EXPECT_TRUE(WaitUntil([&] { return r.GetStatus().Connected; }, kRuntimeWaitLimit, kRuntimePollEvery));
}

// ---- Commands and tasks
// -----------------------------------------------------------------------------------

TEST_F(KktRuntimeTest, CommandResultsDecideTheConnectedState) {
  UseScriptedDriver();
  TKktRuntime& r = MakeManagedConnected(true);
  TBytes rx;
  {
    std::lock_guard<std::mutex> lock(Script->Mutex);
    // The device answered, although with an error. The code goes to the caller and into the
    // status, but the link counts as working; only the -1 sent further down ends it.
    Script->SendResult = 5;
  }
  EXPECT_EQ(r.SendCommand("A", {0x10, 0x01}, rx, 0), 5);
  EXPECT_EQ(rx, (TBytes{0x10, 0x01}));
  EXPECT_EQ(Script->Count(&TDriverScript::LastSendTimeoutMs), 30000);  // 0 means the default
  TKKTStatus s = r.GetStatus();
  EXPECT_TRUE(s.Connected);
  EXPECT_EQ(s.LastResultCode, 5);
  EXPECT_EQ(s.LastResultDescription, "Device error");
  EXPECT_FALSE(s.CurrentTask.Active);

  {
    std::lock_guard<std::mutex> lock(Script->Mutex);
    Script->SendResult = -1;
  }
  EXPECT_EQ(r.SendCommand("A", {0x10}, rx, 100), -1);
  EXPECT_EQ(Script->Count(&TDriverScript::LastSendTimeoutMs), 100);
  EXPECT_FALSE(r.GetStatus().Connected);
  Runtime.reset();
  const std::string log = TrafficLogText();
  EXPECT_NE(log.find("CONNECTION LOST"), std::string::npos);
}

TEST_F(KktRuntimeTest, CommandAgainstTheEmulator) {
  TKktRuntime& r = MakeManagedConnected(true);
  Emu.AddAnswer({{0x10}, {0x10, 0x00, 0x2A}, 0, "OK", 0});
  TBytes rx;
  EXPECT_EQ(r.SendCommand("A", {0x10}, rx, 0), 0);
  EXPECT_EQ(rx, (TBytes{0x10, 0x00, 0x2A}));
  const TKKTStatus s = r.GetStatus();
  EXPECT_TRUE(s.Connected);
  EXPECT_EQ(s.LastResultCode, 0);
  EXPECT_FALSE(s.CurrentTask.Active);
}

TEST_F(KktRuntimeTest, LockTakenWhileACommandWaitsForTheIoLockWins) {
  TKktRuntime& r = MakeManagedConnected();
  Emu.Hang();
  TBytes rxA, rxB;
  auto first = std::async(std::launch::async, [&] { return r.SendCommand("A", {0x10}, rxA, 0); });
  // A must be inside the device before B starts, otherwise B could get the I/O lock first. The
  // stage text is the only sign of that visible from outside.
  ASSERT_TRUE(
      WaitUntil([&] { return r.GetStatus().CurrentTask.Stage == "waiting for KKT response"; },
                kRuntimeWaitLimit, kRuntimePollEvery));
  auto second = std::async(std::launch::async,
                           [&] { return CodeOf([&] { r.SendCommand("B", {0x10}, rxB, 0); }); });
  // B has passed its first access check and queues for the device.
  ASSERT_TRUE(WaitUntil([&] { return r.GetStatus().CurrentTask.Stage == "waiting for driver"; },
                        kRuntimeWaitLimit, kRuntimePollEvery));
  // Taken after B's first check and before the device is free. B can be refused only if access is
  // checked again once it gets the I/O lock; with a single check at the start its command would go
  // through against A's lock.
  r.LockForClient("A", "1.1.1.1", "", 60000, "");
  Emu.Release();
  ASSERT_TRUE(IsReady(first, 10000ms));
  EXPECT_EQ(first.get(), 0);
  ASSERT_TRUE(IsReady(second, 10000ms));
  EXPECT_EQ(second.get(), kRpcKktLocked);
  EXPECT_FALSE(r.GetStatus().CurrentTask.Active);
}

TEST_F(KktRuntimeTest, StopWaitsForACommandParkedInTheDevice) {
  TKktRuntime& r = MakeManagedConnected();
  Emu.Hang();
  TBytes rx;
  auto command = std::async(std::launch::async, [&] { return r.SendCommand("A", {0x10}, rx, 0); });
  ASSERT_TRUE(
      WaitUntil([&] { return r.GetStatus().CurrentTask.Stage == "waiting for KKT response"; },
                kRuntimeWaitLimit, kRuntimePollEvery));
  auto stopped = std::async(std::launch::async, [&] { r.Stop(); });
  // Makes sure that Stop has really begun, so the check below shows it waiting for the command and
  // not merely a thread that has not run yet.
  ASSERT_TRUE(WaitUntil([&] { return r.IsTerminating(); }, kRuntimeWaitLimit, kRuntimePollEvery));
  EXPECT_FALSE(IsReady(stopped, 100ms));
  // The driver must survive until the parked command has returned, since that command is still
  // using it.
  EXPECT_TRUE(r.IsDriverCreated());
  Emu.Release();
  ASSERT_TRUE(IsReady(command, 10000ms));
  EXPECT_EQ(command.get(), 0);
  ASSERT_TRUE(IsReady(stopped, 10000ms));
  EXPECT_FALSE(r.IsDriverCreated());
  EXPECT_EQ(r.GetStatus().LastResultDescription, "Runtime stopped");
}

TEST_F(KktRuntimeTest, ManualModeWhileACommandRunsWaitsThenFreesTheDriver) {
  TKktRuntime& r = MakeManagedConnected();
  Emu.Hang();
  TBytes rx;
  auto command = std::async(std::launch::async, [&] { return r.SendCommand("A", {0x10}, rx, 0); });
  ASSERT_TRUE(
      WaitUntil([&] { return r.GetStatus().CurrentTask.Stage == "waiting for KKT response"; },
                kRuntimeWaitLimit, kRuntimePollEvery));
  auto switched = std::async(std::launch::async, [&] { return r.SetManagedMode(false); });
  // The mode changes at once, while the switch itself goes on waiting for the running command. The
  // driver is freed only when that command is done with it.
  ASSERT_TRUE(WaitUntil([&] { return !r.GetManaged(); }, kRuntimeWaitLimit, kRuntimePollEvery));
  EXPECT_FALSE(IsReady(switched, 100ms));
  EXPECT_TRUE(r.IsDriverCreated());
  Emu.Release();
  ASSERT_TRUE(IsReady(command, 10000ms));
  EXPECT_EQ(command.get(), 0);
  ASSERT_TRUE(IsReady(switched, 10000ms));
  EXPECT_EQ(switched.get(), 0);
  EXPECT_FALSE(r.IsDriverCreated());
  const TKKTStatus s = r.GetStatus();
  EXPECT_FALSE(s.Connected);
  EXPECT_EQ(s.RuntimeMode, "manual");

  // Back to managed: connects and reads metrics at once.
  EXPECT_EQ(r.SetManagedMode(true), 0);
  EXPECT_TRUE(r.GetStatus().Connected);
  EXPECT_EQ(r.GetStatus().MetricsStatus.Source, "current");
}

TEST_F(KktRuntimeTest, CollectMetricsTaskHoldsTheDevice) {
  TKktRuntime& r = MakeManagedConnected();
  // Parks the metrics read in the device, so the states below can be examined while the task is
  // certainly still running.
  Emu.Hang();
  auto task = std::async(std::launch::async, [&] { return r.CollectMetrics("task-7"); });
  ASSERT_TRUE(WaitUntil([&] { return r.GetStatus().CurrentTask.Stage == "reading metrics"; },
                        kRuntimeWaitLimit, kRuntimePollEvery));
  TKKTStatus s = r.GetStatus();
  EXPECT_TRUE(s.Busy);
  EXPECT_EQ(s.BusyReason, "task");
  EXPECT_EQ(s.CurrentTask.TaskId, "task-7");
  EXPECT_EQ(s.LockStatus.LockedBy, "vessor");
  TBytes rx;
  std::optional<TJson> data;
  // This returns although the device hangs: the access check refuses the command before it queues
  // for the I/O lock.
  EXPECT_EQ(CodeOf([&] { r.SendCommand("A", {0x10}, rx, 0); }, nullptr, &data), kRpcKktBusy);
  EXPECT_EQ((*data)["operation"], "access");
  EXPECT_EQ((*data)["task_id"], "task-7");
  std::string message;
  EXPECT_EQ(CodeOf([&] { r.CancelTask("task-7"); }, &message, &data), kRpcKktBusy);
  EXPECT_EQ(message, "Task can not be cancelled: task-7");
  EXPECT_EQ((*data)["reason"], "task_not_cancellable");
  // A wrong id and a task that cannot be cancelled get different codes, so a caller can tell a
  // mistaken request from a refused one.
  EXPECT_EQ(CodeOf([&] { r.CancelTask("task-8"); }, &message), kRpcTaskNotFound);
  EXPECT_EQ(message, "Active task not found: task-8");
  // Another server task finds the device busy.
  EXPECT_EQ(CodeOf([&] { r.LockForServerTask("task-9", ""); }), kRpcKktBusy);
  Emu.Release();
  ASSERT_TRUE(IsReady(task, 10000ms));
  EXPECT_EQ(task.get(), 0);
  s = r.GetStatus();
  EXPECT_FALSE(s.Busy);
  EXPECT_FALSE(s.LockStatus.Locked);
  EXPECT_EQ(s.MetricsStatus.Source, "current");
}

TEST_F(KktRuntimeTest, ServerTasksOnAManualDeviceTakeNoLock) {
  TKktRuntime& r = Make(false);
  const std::int32_t tables = r.WriteTables("t1", (Dir / "tables.json").string());
  EXPECT_NE(tables, 0);  // this driver binding does not write tables
  EXPECT_FALSE(r.GetLockStatus().Locked);
  EXPECT_FALSE(r.GetStatus().CurrentTask.Active);
  // The end of a task calls this without knowing whether a lock was taken, so it must do nothing
  // when there is none.
  r.UnlockServerTask("t1");
  EXPECT_FALSE(r.GetLockStatus().Locked);
}

// ---- UDP announcement
// ---------------------------------------------------------------------------------------

TEST_F(KktRuntimeTest, UdpAnnouncementFilter) {
  UseScriptedDriver();
  struct TCase {
    const char* Name;
    std::function<void(TKKTRegister&)> Edit;
    bool Managed;
    bool Expected;
  };
  const std::vector<TCase> cases = {
      {"tcp, managed, current metrics", [](auto&) {}, true, true},
      {"TCP type in capitals", [](auto& R) { R.ConnectionParams.ConnectionType = " TCP "; }, true,
       true},
      {"ssl", [](auto& R) { R.ConnectionParams.ConnectionType = "ssl"; }, true, false},
      {"no port", [](auto& R) { R.ConnectionParams.TcpPort.Clear(); }, true, false},
      {"blank address", [](auto& R) { R.ConnectionParams.IpAddress.SetValue(" "); }, true, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TKKTRegister reg = Registration();
    // Edits a fresh registration for each case. The scripted driver connects whatever the
    // parameters say, so only the announcement's own filter can cause a refusal.
    c.Edit(reg);
    TKktRuntime& r = Make(c.Managed, reg, Options());
    // The snapshot of the case before is on disk: wait for this runtime's own read.
    ASSERT_TRUE(WaitUntil([&] { return r.GetStatus().MetricsStatus.LastAttemptSuccess; },
                          kRuntimeWaitLimit, kRuntimePollEvery));
    TUdpSearchBroadcastInfo info;
    EXPECT_EQ(r.GetUdpSearchBroadcastInfo(info), c.Expected);
    if (c.Expected) {
      EXPECT_EQ(info.KktId, Id);
      EXPECT_EQ(info.SerialNumber, "0012345678901234");
      EXPECT_EQ(info.IpAddress, "127.0.0.1");
      EXPECT_EQ(info.Port, Emu.Port());
    } else {
      // A refusal leaves the record empty, so no half-filled announcement can be mistaken for a
      // valid one.
      EXPECT_EQ(info.KktId, "");
    }
    Runtime.reset();
  }
  // A device without a serial number is not announced.
  Script->Serial = " ";
  TKktRuntime& r = Make(true);
  ASSERT_TRUE(WaitUntil([&] { return r.GetStatus().MetricsStatus.LastAttemptSuccess; }, kRuntimeWaitLimit,
                        kRuntimePollEvery));
  TUdpSearchBroadcastInfo info;
  EXPECT_FALSE(r.GetUdpSearchBroadcastInfo(info));
}

// ---- Stress
// ---------------------------------------------------------------------------------------------------

TEST_F(KktRuntimeTest, StressKeepsTheInvariants) {
  TKktRuntimeOptions opt = Options();
  // A short interval makes the worker's tick compete with the threads below, unlike the other
  // tests, where it is kept out of the way.
  opt.ConnectionTickIntervalMs = 20;
  TKktRuntime& r = Make(true, Registration(true), opt);
  std::atomic<bool> stop{false};
  std::atomic<int> unexpected{0};
  std::atomic<int> sends{0};
  std::mutex failureMutex;
  std::string firstFailure;
  // Runs one operation inside a use. Exceptions are caught here so that ReleaseUse is reached on
  // every path where the use was acquired; one missed release would leave the count above 0 at the
  // end. Locked, busy, no connection and invalid parameters are normal outcomes of the contention;
  // another runtime error code counts as unexpected.
  auto guarded = [&](const std::function<void()>& F) {
    if (!r.TryAcquireUse("stress")) return;
    try {
      F();
    } catch (const EVessorException& e) {
      if (e.Code != kRpcKktLocked && e.Code != kRpcKktBusy && e.Code != kRpcNoConnection &&
          e.Code != kRpcInvalidParams) {
        ++unexpected;
        std::lock_guard<std::mutex> lock(failureMutex);
        // Only the first failure's text is kept, since later ones are often its consequences. The
        // mutex is needed because several threads can arrive here together.
        if (firstFailure.empty()) firstFailure = e.what();
      }
    } catch (const std::exception&) {
      // Driver host failures (a dropped link) reach the caller as plain errors.
    }
    r.ReleaseUse("stress");
  };
  std::vector<std::future<void>> threads;
  const auto spawn = [&](std::function<void()> Body) {
    threads.push_back(std::async(std::launch::async, std::move(Body)));
  };
  for (int i = 0; i < 3; ++i) {
    spawn([&, i] {
      // Three threads share two sessions (0, 1, 0), so there is contention both within a session
      // and between sessions.
      const std::string session = "session-" + std::to_string(i % 2);
      while (!stop) {
        guarded([&] {
          TBytes rx;
          r.SendCommand(session, {0x10, static_cast<std::uint8_t>(i)}, rx, 0);
          // Reached only when the command returned without raising, so the total proves that some
          // commands got through the contention.
          ++sends;
        });
      }
    });
  }
  spawn([&] {
    int n = 0;
    while (!stop) {
      const std::string session = "session-" + std::to_string(n++ % 2);
      // The fake clock stands still in this test, so the 50 ms never run out; a lock has to end
      // through an unlock or another operation, not by expiry.
      guarded([&] { r.LockForClient(session, "127.0.0.1", "stress", 50, "m"); });
      std::this_thread::sleep_for(1ms);
      guarded([&] { r.UnlockForClient(session); });
    }
  });
  spawn([&] {
    while (!stop) {
      guarded([&] {
        const TKKTStatus s = r.GetStatus();
        // A status has to be a consistent picture even while other threads change the lock: a
        // holder's name is present exactly when the lock is, and the remaining time is not
        // negative.
        if (s.LockStatus.Locked != !s.LockStatus.LockedBy.empty() || s.LockStatus.RemainingMs < 0)
          ++unexpected;
        TUdpSearchBroadcastInfo info;
        r.GetUdpSearchBroadcastInfo(info);
      });
    }
  });
  spawn([&] {
    bool managed = false;
    while (!stop) {
      // Switches between manual and managed on every round, so the driver is created and freed
      // while commands, locks and ticks are under way.
      guarded([&] { r.SetManagedMode(managed); });
      managed = !managed;
      guarded([&] { r.Connect("session-0", "127.0.0.1"); });
      guarded([&] { r.Disconnect("session-1"); });
      std::this_thread::sleep_for(5ms);
    }
  });
  std::this_thread::sleep_for(2s);
  // Set before the wait, because the loops end only when they see it.
  stop = true;
  // Each thread ends after its current call; a deadlock fails here.
  FinishWithin(threads, 60000);

  EXPECT_EQ(unexpected.load(), 0) << firstFailure;
  EXPECT_GT(sends.load(), 0);
  EXPECT_EQ(r.GetActiveUses(), 0);
  const TKKTStatus s = r.GetStatus();
  EXPECT_FALSE(s.CurrentTask.Active);
  EXPECT_FALSE(s.Busy);
  EXPECT_EQ(s.LockStatus.Locked, !s.LockStatus.LockedBy.empty());
  // Clears whatever client lock the last round may have left, so the check after it does not
  // depend on how the threads finished.
  r.AdminUnlock();
  EXPECT_FALSE(r.GetLockStatus().Locked);
  // The stop has to come through after all the contention; a thread or lock left behind would show
  // up as a timeout here.
  auto stopped = std::async(std::launch::async, [&] { r.Stop(); });
  EXPECT_TRUE(IsReady(stopped, 20000ms));
}

}  // namespace
}  // namespace vessor
