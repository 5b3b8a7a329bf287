/*
 * Runs the task manager against fake devices and a clock that the tests move by hand, and checks
 * scheduling, running, cancelling, stopping and the start of driver installers. The manager owns a
 * TFakeSource, but the TFakeRegistry behind it is shared with the test, which scripts the device
 * replies there and reads back the recorded calls. Advancing the clock lets the scheduler thread
 * run a cycle, so tests read the cycle count first, advance, and then wait for a higher count. A
 * TGate holds a device call open while a test looks at the running task. The installer tests start
 * real child processes and judge the outcome by marker files and the log.
 */
#include "server/runtime/tasks.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <stdexcept>
#include <thread>

#include "server/foundation/errors.h"
#include "server/foundation/logger.h"
#include "server/platform/fs_path.h"
#include "server/platform/paths.h"
#include "server/testing/error_code.h"
#include "server/testing/files.h"
#include "server/testing/wait.h"

namespace vessor {
namespace {

namespace fs = std::filesystem;

// Real-time limit for one wait. Fakes that block use it too, so a failed test ends instead of
// hanging in its teardown.
constexpr std::uint32_t kTaskWaitMs = 10000;

// ---- A stand-in for the registry and its runtimes ---------------------------

struct TDeviceCall {
  std::string Method;
  std::string TaskId;
  std::string FileName;
  // Stays 0 for calls that take no update type, just as FileName stays empty for calls without a
  // file.
  std::int32_t UpdateType = 0;
};

// A scripted device. The default hooks succeed at once; tests replace them through Edit before the
// clock moves, so the scheduler thread finds them in place.
struct TFakeDevice {
  std::string Id;
  TConnectionParams Params;
  // Result of each task call; may raise, may block.
  std::function<std::int32_t(const TDeviceCall&)> Run = [](const TDeviceCall&) { return 0; };
  // Returning means that the device accepts the cancellation; throwing refuses it, and the error
  // goes on to the caller.
  std::function<void(const std::string&)> Cancel = [](const std::string&) {};
  // A cancellation taken, but the operation completed all the same.
  bool FinishesDespiteCancel = false;
  // Handed out whole by GetStatus. Tests write LastResultDescription here to give a failed run its
  // text, and CurrentTask to give a running one its progress.
  TKKTStatus Status;
};

// Shared between the test and the source the manager owns.
struct TFakeRegistry {
  // Guards the fields below, which the test thread and the manager's scheduler thread both touch.
  // It is not recursive, so no method here may call another one while holding it.
  std::mutex Mutex;
  std::map<std::string, TFakeDevice> Devices;
  std::vector<TDeviceCall> Calls;
  // Holds each cancellation request that reached a device, while AcceptedCancels gets only those
  // whose hook returned without throwing.
  std::vector<std::string> Cancels;
  std::vector<std::string> AcceptedCancels;
  std::map<std::string, int> Uses;  // purpose -> uses held now
  // Counts successful acquisitions and never goes down, so a value of 0 proves that no device was
  // touched at all.
  int Acquisitions = 0;

  // Adding an id again replaces the whole device, default hooks and fresh status included. The
  // outcome test relies on this to begin each case anew.
  void Add(const std::string& Id, const std::string& Ip = "127.0.0.1") {
    std::lock_guard<std::mutex> lock(Mutex);
    TFakeDevice device;
    device.Id = Id;
    device.Params.ConnectionType = "tcp";
    device.Params.IpAddress.SetValue(Ip);
    InitKKTStatus(device.Status);
    device.Status.Id = Id;
    Devices[Id] = device;
  }
  // Change runs under the mutex, so it must not call back into the registry. An unknown id throws
  // from at().
  template <typename F>
  void Edit(const std::string& Id, F Change) {
    std::lock_guard<std::mutex> lock(Mutex);
    Change(Devices.at(Id));
  }
  // Returns a copy and clears nothing, so the calls add up over a whole test.
  std::vector<TDeviceCall> TakeCalls() {
    std::lock_guard<std::mutex> lock(Mutex);
    return Calls;
  }
  int UsesHeld() {
    std::lock_guard<std::mutex> lock(Mutex);
    int n = 0;
    for (const auto& [purpose, count] : Uses) n += count;
    return n;
  }
};

// One counted use of a fake device. The source adds to the count before it creates the object and
// the destructor takes it off again, so the balance in Uses shows a use that was never given back.
class TFakeUse : public ITaskRuntimeUse {
 public:
  TFakeUse(std::shared_ptr<TFakeRegistry> Registry, std::string Id, std::string Purpose)
      : Registry(std::move(Registry)), KktId(std::move(Id)), Purpose(std::move(Purpose)) {}
  ~TFakeUse() override {
    std::lock_guard<std::mutex> lock(Registry->Mutex);
    --Registry->Uses[Purpose];
  }
  std::string Id() override { return KktId; }
  std::int32_t CollectMetrics(const std::string& TaskId) override {
    // Each task call goes through Run, which records it under the name of the method.
    return Run({"CollectMetrics", TaskId, "", 0});
  }
  std::int32_t UpdateFirmwareManual(const std::string& TaskId, const std::string& FileName,
                                    std::int32_t UpdateType) override {
    return Run({"UpdateFirmwareManual", TaskId, FileName, UpdateType});
  }
  std::int32_t WriteTables(const std::string& TaskId, const std::string& FileName) override {
    return Run({"WriteTables", TaskId, FileName, 0});
  }
  // The request is recorded first, then put to the device's hook, and only then recorded as
  // accepted. A hook that throws therefore leaves the id in Cancels but not in AcceptedCancels.
  std::int32_t CancelTask(const std::string& TaskId) override {
    std::function<void(const std::string&)> cancel;
    {
      std::lock_guard<std::mutex> lock(Registry->Mutex);
      Registry->Cancels.push_back(TaskId);
      cancel = Registry->Devices.at(KktId).Cancel;
    }
    // Called without the mutex: a hook may wait for the task to end, and the status calls it makes
    // on the way read the device under this same mutex.
    cancel(TaskId);
    std::lock_guard<std::mutex> lock(Registry->Mutex);
    Registry->AcceptedCancels.push_back(TaskId);
    return 0;
  }
  TKKTStatus GetStatus() override {
    std::lock_guard<std::mutex> lock(Registry->Mutex);
    return Registry->Devices.at(KktId).Status;
  }
  // As the runtime does for a firmware update: a run that took a cancellation
  // ends cancelled, unless the device says it finished anyway.
  bool TaskEndedCancelled(const std::string& TaskId) override {
    std::lock_guard<std::mutex> lock(Registry->Mutex);
    const auto& accepted = Registry->AcceptedCancels;
    // The outcome rests on accepted cancellations only, so a refused request leaves a run that
    // ends normally "completed".
    return std::find(accepted.begin(), accepted.end(), TaskId) != accepted.end() &&
           !Registry->Devices.at(KktId).FinishesDespiteCancel;
  }

 private:
  // Records the call before running the hook, so a call that blocks or throws is counted as well.
  std::int32_t Run(const TDeviceCall& Call) {
    std::function<std::int32_t(const TDeviceCall&)> run;
    {
      std::lock_guard<std::mutex> lock(Registry->Mutex);
      Registry->Calls.push_back(Call);
      // The hook is copied out and called unlocked. A hook that waits at a gate would otherwise
      // keep the test from editing the device or reading its status meanwhile.
      run = Registry->Devices.at(KktId).Run;
    }
    return run(Call);
  }

  // Shared ownership keeps the registry alive for as long as a use exists, whichever side lets go
  // first.
  std::shared_ptr<TFakeRegistry> Registry;
  std::string KktId;
  std::string Purpose;
};

// Hands out counted uses and raises the same codes and messages for missing devices that the
// registry tests expect from the real source.
class TFakeSource : public ITaskRuntimeSource {
 public:
  explicit TFakeSource(std::shared_ptr<TFakeRegistry> Registry) : Registry(std::move(Registry)) {}

  std::unique_ptr<ITaskRuntimeUse> AcquireRuntimeByIdOrParams(
      const TOptional<std::string>& KktId, const TOptional<TConnectionParams>& Params,
      const std::string& Purpose) override {
    // An id of blanks counts as no id and falls through to the parameters. A real id wins over
    // parameters given with it.
    if (KktId.HasValue && !TrimText(KktId.Value).empty())
      return AcquireRuntime(KktId.Value, Purpose);
    if (!Params.HasValue)
      throw EVessorException(kRpcInvalidParams,
                             "Either kkt_id or connection_params must be specified");
    // The search has its own lock scope, because AcquireRuntime below takes the same mutex again.
    std::string id;
    {
      std::lock_guard<std::mutex> lock(Registry->Mutex);
      for (const auto& [key, device] : Registry->Devices)
        if (device.Params.IpAddress == Params.Value.IpAddress) id = key;
    }
    if (id.empty())
      throw EVessorException(kRpcKktNotFound, "KKT not found by connection parameters");
    return AcquireRuntime(id, Purpose);
  }
  std::unique_ptr<ITaskRuntimeUse> AcquireRuntime(const std::string& KktId,
                                                  const std::string& Purpose) override {
    auto use = TryAcquireRuntime(KktId, Purpose);
    if (!use) throw EVessorException(kRpcKktNotFound, "KKT not found: " + KktId);
    return use;
  }
  // The lookup and the count happen under one lock, so a device cannot be removed between them. A
  // missing one gives null, which AcquireRuntime turns into an error.
  std::unique_ptr<ITaskRuntimeUse> TryAcquireRuntime(const std::string& KktId,
                                                     const std::string& Purpose) override {
    std::lock_guard<std::mutex> lock(Registry->Mutex);
    if (Registry->Devices.count(KktId) == 0) return nullptr;
    ++Registry->Uses[Purpose];
    ++Registry->Acquisitions;
    return std::make_unique<TFakeUse>(Registry, KktId, Purpose);
  }

 private:
  std::shared_ptr<TFakeRegistry> Registry;
};

// A fake clock whose sleeps (only the server-update stub sleeps) can be held
// until the test lets them go.
class TTestClock : public TFakeClock {
 public:
  // Has to be called before the sleep it should catch. It makes a new promise each time, because a
  // promise can be fulfilled only once.
  void HoldSleeps() {
    std::lock_guard<std::mutex> lock(Mutex);
    Gate = std::promise<void>();
    Held = Gate.get_future().share();
  }
  // One release for each hold: a second set_value on the same promise throws. Held stays ready
  // afterwards, so later sleeps pass straight through.
  void ReleaseSleeps() { Gate.set_value(); }
  bool WaitForSleeper(std::uint32_t TimeoutMs = kTaskWaitMs) {
    std::unique_lock<std::mutex> lock(Mutex);
    // Sleepers only grows, so this also returns true for a sleep that is already over.
    return Cond.wait_for(lock, std::chrono::milliseconds(TimeoutMs), [&] { return Sleepers > 0; });
  }
  void SleepMs(std::uint32_t Ms) override {
    std::shared_future<void> held;
    {
      std::lock_guard<std::mutex> lock(Mutex);
      // The future is copied under the lock and waited on outside it, so the test can still take
      // the mutex in WaitForSleeper.
      held = Held;
      ++Sleepers;
    }
    Cond.notify_all();
    if (held.valid()) held.wait_for(std::chrono::milliseconds(kTaskWaitMs));
    // The sleeper moves the fake clock itself, so its caller finds the requested time gone by
    // although no real time needs to pass.
    Advance(Ms);
  }

 private:
  std::mutex Mutex;
  std::condition_variable Cond;
  std::promise<void> Gate;
  std::shared_future<void> Held;
  int Sleepers = 0;
};

// A device call that blocks until the test opens the gate.
class TGate {
 public:
  // Serves a single call. Both set_value and get_future throw when used twice on one promise, so a
  // test needs a new gate for each blocked run.
  std::int32_t Pass(std::int32_t Result) {
    Entered.set_value();
    // Bounded, so a test that fails before Release lets the scheduler thread go on after the
    // limit.
    Open.get_future().wait_for(std::chrono::milliseconds(kTaskWaitMs));
    return Result;
  }
  bool WaitEntered() {
    return EnteredFuture.wait_for(std::chrono::milliseconds(kTaskWaitMs)) == std::future_status::ready;
  }
  // May also come before Pass reaches its wait: the promise keeps the value and the wait then
  // returns at once.
  void Release() { Open.set_value(); }

 private:
  std::promise<void> Entered;
  // Taken when the gate is built, as get_future works once per promise. Members are initialised in
  // declaration order, so Entered has to stay above this line.
  std::future<void> EnteredFuture = Entered.get_future();
  std::promise<void> Open;
};

// An empty id leaves kkt_id unset, which is a different request from one that carries a blank id.
TKktScheduleTaskRequest Request(const std::string& TaskName, const std::string& KktId = "") {
  TKktScheduleTaskRequest r;
  r.TaskName = TaskName;
  if (!KktId.empty()) r.KktId.SetValue(KktId);
  return r;
}

// Gives each test a log of its own, two fake devices and a movable clock. Tests call Start
// themselves, mostly with the default options, and the installer tests with their own.
class TaskManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps test processes that run side by side out of each other's folders.
    TempDir =
        fs::temp_directory_path() / ("vessor-tasks-test-" + std::to_string(std::random_device{}()));
    fs::remove_all(TempDir);
    fs::create_directories(TempDir / "logs");
    InitLogger(platform::PathToUtf8(TempDir / "logs"), true, true, 0, 0);
    Registry->Add("kkt-1", "127.0.0.1");
    Registry->Add("kkt-2", "127.0.0.2");
  }
  void TearDown() override {
    // The manager goes first: it may still write to the log and hold uses, and both are dealt with
    // below.
    Manager.reset();
    // Takes the logger off the folder before the folder is removed.
    InitLogger("", false, false, 0, 0);
    ::testing::internal::CaptureStdout();
    // Whatever finalising prints is captured and dropped, to keep it out of the test report.
    FinalizeLogger();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(Registry->UsesHeld(), 0) << "every use is given back";
    std::error_code ec;
    // The overload with an error code does not throw, so a file still in use cannot turn cleanup
    // into a failure.
    fs::remove_all(TempDir, ec);
  }

  // Assigning creates the new manager before it destroys the old one. A test that starts twice
  // resets Manager first, so that two never work on the registry together.
  void Start(const TDriverInstallerOptions& Installer = {.CheckIntervalMs = 5000}) {
    Manager =
        std::make_unique<TTaskManager>(std::make_unique<TFakeSource>(Registry), Installer, Clock);
    // The first cycle runs as soon as the manager exists.
    ASSERT_TRUE(Manager->WaitForSchedulerCycles(1, kTaskWaitMs));
  }
  // One more scheduler cycle: a second of the clock, then wait for the cycle.
  void NextCycle(std::int64_t Ms = kTaskSchedulerCycleMs) {
    // Read before the clock moves, so that exactly the cycle set off here satisfies the wait. With
    // a gated task use Clock.Advance alone, since such a cycle does not end until the gate opens.
    const std::uint64_t done = Manager->SchedulerCycles();
    Clock.Advance(Ms);
    ASSERT_TRUE(Manager->WaitForSchedulerCycles(done + 1, kTaskWaitMs));
  }
  std::string Status(const std::string& TaskId) {
    return Manager->GetTaskStatus(TaskId)["status"].get<std::string>();
  }

  // The log lines so far that start with Prefix. Closes the log to read its
  // file, so the manager must be gone.
  std::vector<std::string> LogLines(const std::string& Prefix) {
    EXPECT_EQ(Manager, nullptr);
    InitLogger("", false, false, 0, 0);
    const fs::path file = TempDir / "logs" / "vessor.log";
    {
      std::ifstream in(file, std::ios::binary);
      std::string line;
      while (std::getline(in, line)) {
        // The file is read as binary, so a line ending in CR LF keeps its CR after getline.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Reduces the line to its level and message, such as "INFO Task started: ...", so no test
        // depends on the time it was written. Lines that yield nothing are skipped.
        const std::string text = LevelAndMessage(line);
        if (!text.empty()) Collected.push_back(text);
      }
    }
    std::error_code ec;
    // The file is deleted once read, or the next call would collect the same lines again.
    fs::remove(file, ec);
    InitLogger(platform::PathToUtf8(TempDir / "logs"), true, true, 0, 0);
    std::vector<std::string> result;
    // Filters the lines of all calls so far, not just those read now. A test can thus ask for
    // several prefixes in a row although the file is already gone.
    for (const std::string& text : Collected)
      if (text.compare(0, Prefix.size(), Prefix) == 0) result.push_back(text);
    return result;
  }

  fs::path TempDir;
  TTestClock Clock;
  std::shared_ptr<TFakeRegistry> Registry = std::make_shared<TFakeRegistry>();
  std::unique_ptr<TTaskManager> Manager;
  std::vector<std::string> Collected;
};

// ---- Scheduling ---------------------------------------------------------------

TEST_F(TaskManagerTest, ScheduledTaskObjectHasEveryMemberInOrder) {
  Start();
  // A table write carries a file name but no update type, so its object shows one optional member
  // filled and the other at its default.
  TKktScheduleTaskRequest request = Request("write_tables", "kkt-2");
  request.FileName.SetValue("tables.json");
  request.RunAt.SetValue(EncodeDateTime(2030, 1, 2, 3, 4, 5, 6));
  const TJson task = Manager->ScheduleTask(request);

  // Collected in iteration order, so the comparison also fixes the order of the members and not
  // just their names.
  std::vector<std::string> keys;
  for (const auto& item : task.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"task_id", "kkt_id", "task_name", "run_at", "file_name",
                                            "update_type", "created_at", "started_at",
                                            "finished_at", "result_code", "result_description",
                                            "status", "cancel_requested"}));
  const std::string id = task["task_id"].get<std::string>();
  // 36 characters is the length of a GUID written as 32 hex digits and 4 hyphens; the next checks
  // rule out capitals and braces.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id, AsciiLower(id));
  EXPECT_EQ(id.find_first_of("{}"), std::string::npos);
  EXPECT_EQ(task["kkt_id"], "kkt-2");
  EXPECT_EQ(task["task_name"], "write_tables");
  // The 6 milliseconds are padded to three digits, as ".006".
  EXPECT_EQ(task["run_at"], "2030-01-02T03:04:05.006");
  EXPECT_EQ(task["file_name"], "tables.json");
  EXPECT_EQ(task["created_at"], DateTimeToIsoText(Clock.Now()));
  EXPECT_EQ(task["started_at"], "");
  EXPECT_EQ(task["finished_at"], "");
  EXPECT_EQ(task["result_code"], 0);
  EXPECT_EQ(task["result_description"], "scheduled");
  EXPECT_EQ(task["status"], "scheduled");
  EXPECT_EQ(task["cancel_requested"], false);
  // Nothing has run, so the status call and the list must both give the same object as the
  // scheduling call.
  EXPECT_EQ(Manager->GetTaskStatus(id), task);
  EXPECT_EQ(Manager->GetTaskList(), TJson::array({task}));
}

TEST_F(TaskManagerTest, DeviceIsFoundByIdOrParametersAndRefusalsScheduleNothing) {
  Start();
  TKktScheduleTaskRequest byParams = Request("collect_metrics");
  // A blank id must not hide the parameters beside it: the device is still found by address.
  byParams.KktId.SetValue("   ");
  TConnectionParams params;
  params.ConnectionType = "tcp";
  params.IpAddress.SetValue("127.0.0.2");
  byParams.ConnectionParams.SetValue(params);
  EXPECT_EQ(Manager->ScheduleTask(byParams)["kkt_id"], "kkt-2");

  struct TCase {
    TKktScheduleTaskRequest Request;
    std::int32_t Code;
    std::string Message;
  };
  TKktScheduleTaskRequest unknownParams = Request("collect_metrics");
  // Belongs to neither fake device, and the earlier request has already been scheduled with the
  // old value.
  params.IpAddress.SetValue("127.0.0.9");
  unknownParams.ConnectionParams.SetValue(params);
  const TCase cases[] = {
      {Request("collect_metrics", "kkt-9"), kRpcKktNotFound, "KKT not found: kkt-9"},
      {unknownParams, kRpcKktNotFound, "KKT not found by connection parameters"},
      {Request("collect_metrics"), kRpcInvalidParams,
       "Either kkt_id or connection_params must be specified"},
      // Any name but the server update needs a device, known kind or not.
      {Request("no_such_task"), kRpcInvalidParams,
       "Either kkt_id or connection_params must be specified"},
  };
  for (const TCase& c : cases) {
    std::string message;
    EXPECT_EQ(CodeOf([&] { Manager->ScheduleTask(c.Request); }, &message), c.Code) << c.Message;
    EXPECT_EQ(message, c.Message);
  }
  // Only the first request, found by its address, was accepted.
  EXPECT_EQ(Manager->GetTaskList().size(), 1u);
}

TEST_F(TaskManagerTest, UpdateTypeDependsOnTheTaskName) {
  Start();
  struct TCase {
    std::string TaskName;
    TOptional<std::int32_t> Given;
    std::int32_t Stored;
  };
  // Without a given type a firmware update stores 100, however its name is capitalised, and the
  // other names store 0. A given value is kept as it is, even an explicit 0, so "not given" and
  // "zero" have to stay distinct.
  const TCase cases[] = {
      {"update_firmware", {}, 100},
      {"Update_Firmware", {}, 100},
      {"update_firmware", TOptional<std::int32_t>::Some(2), 2},
      {"update_firmware", TOptional<std::int32_t>::Some(0), 0},
      {"collect_metrics", {}, 0},
      {"write_tables", TOptional<std::int32_t>::Some(7), 7},
      {"update_server", {}, 0},
  };
  // The clock never moves in this test, so the tasks stay pending and only what scheduling stored
  // is looked at.
  for (const TCase& c : cases) {
    TKktScheduleTaskRequest request = Request(c.TaskName, "kkt-1");
    request.UpdateType = c.Given;
    EXPECT_EQ(Manager->ScheduleTask(request)["update_type"], c.Stored) << c.TaskName;
  }
}

TEST_F(TaskManagerTest, ServerUpdateNeedsNoDeviceAndCompletesAfterASecond) {
  Start();
  const TJson plain = Manager->ScheduleTask(Request("update_server"));
  // The name is matched without regard to case, and the id is kept as text without being looked
  // up, so an unknown one is no error here.
  const TJson named = Manager->ScheduleTask(Request("UPDATE_SERVER", "not-a-device"));
  EXPECT_EQ(plain["kkt_id"], "");
  EXPECT_EQ(named["kkt_id"], "not-a-device");
  EXPECT_EQ(Registry->Acquisitions, 0);

  // The measured 2000 ms are the 1000 ms step that starts the cycle plus the 1000 ms by which the
  // stub's own sleep moves the clock.
  const std::uint64_t before = Clock.TickMs();
  NextCycle();
  const TJson done = Manager->GetTaskStatus(plain["task_id"]);
  EXPECT_EQ(done["status"], "completed");
  EXPECT_EQ(done["result_code"], 0);
  EXPECT_EQ(done["result_description"], "server update stub completed");
  // The stub's second went by on the clock between the start and the end.
  EXPECT_EQ(Clock.TickMs() - before, 2000u);
  // The second update needs a cycle of its own, because a cycle starts one task.
  NextCycle();
  EXPECT_EQ(Status(named["task_id"]), "completed");
  EXPECT_EQ(Registry->Acquisitions, 0);
}

// On the system clock a scheduler with nothing to wait for sleeps until a task
// comes; one scheduled for later is started once its time has come, with no
// other wake-up. Bounded waits only: no timing is asserted.
TEST_F(TaskManagerTest, OnTheSystemClockAnIdleSchedulerStillStartsNewAndLaterTasks) {
  // Built directly and not through Start, which would pass the fake clock.
  Manager = std::make_unique<TTaskManager>(std::make_unique<TFakeSource>(Registry),
                                           TDriverInstallerOptions{}, SystemClock());
  ASSERT_TRUE(Manager->WaitForSchedulerCycles(1, kTaskWaitMs));
  constexpr auto kLimit = std::chrono::seconds(60);
  // The second round schedules once the first task is finished, so a scheduler that has run out of
  // work has to be woken again.
  for (int round = 0; round < 2; ++round) {
    const TJson now = Manager->ScheduleTask(Request("update_server"));
    EXPECT_TRUE(WaitUntil([&] { return Status(now["task_id"]) == "completed"; }, kLimit))
        << "round " << round << ": " << Status(now["task_id"]);
  }
  TKktScheduleTaskRequest later = Request("collect_metrics", "kkt-1");
  // Far enough ahead that the scheduler has to wait for the time to come, and nothing else is
  // scheduled that could wake it.
  later.RunAt.SetValue(IncMilliseconds(SystemClock().Now(), 1500));
  const TJson task = Manager->ScheduleTask(later);
  EXPECT_TRUE(WaitUntil([&] { return Status(task["task_id"]) == "completed"; }, kLimit))
      << Status(task["task_id"]);
}

// ---- Running --------------------------------------------------------------------

TEST_F(TaskManagerTest, DueTaskRunsAtTheNextCycleOnePerCycle) {
  Start();
  const TDateTime start = Clock.Now();
  const std::string first = Manager->ScheduleTask(Request("collect_metrics", "kkt-1"))["task_id"];
  TKktScheduleTaskRequest past = Request("collect_metrics", "kkt-2");
  // Its run_at is the earliest of the three, yet it runs second: among due tasks the order of
  // scheduling counts, not run_at.
  past.RunAt.SetValue(IncMilliseconds(start, -60000));
  const std::string second = Manager->ScheduleTask(past)["task_id"];
  TKktScheduleTaskRequest later = Request("collect_metrics", "kkt-1");
  // The cycles fall at 1000, 2000, 3000 and 4000 ms. At 3000 the task is not yet due, so it starts
  // at the fourth cycle.
  later.RunAt.SetValue(IncMilliseconds(start, 3500));
  const std::string third = Manager->ScheduleTask(later)["task_id"];
  // Scheduled between cycles: nothing runs before the next one.
  EXPECT_TRUE(Registry->TakeCalls().empty());

  NextCycle();
  EXPECT_EQ(Status(first), "completed");
  EXPECT_EQ(Status(second), "scheduled");
  NextCycle();
  EXPECT_EQ(Status(second), "completed");
  NextCycle();
  EXPECT_EQ(Status(third), "scheduled") << "due only after its run_at";
  NextCycle();
  const TJson done = Manager->GetTaskStatus(third);
  EXPECT_EQ(done["status"], "completed");
  EXPECT_EQ(done["result_description"], "completed");
  // The fake call takes no clock time, so start and end carry the same moment.
  EXPECT_EQ(done["started_at"], DateTimeToIsoText(Clock.Now()));
  EXPECT_EQ(done["finished_at"], DateTimeToIsoText(Clock.Now()));

  // The calls must have reached the devices in the order in which the cycles started the tasks.
  const auto calls = Registry->TakeCalls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].TaskId, first);
  EXPECT_EQ(calls[1].TaskId, second);
  EXPECT_EQ(calls[2].TaskId, third);
  // Finished in the order they ended.
  const TJson list = Manager->GetTaskList();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["task_id"], first);
  EXPECT_EQ(list[2]["task_id"], third);
}

TEST_F(TaskManagerTest, TaskNameChoosesTheRuntimeCall) {
  Start();
  // Mixed case on purpose: the name must choose the call whatever its capitals.
  TKktScheduleTaskRequest firmware = Request("UPDATE_firmware", "kkt-1");
  firmware.FileName.SetValue("fw.bin");
  TKktScheduleTaskRequest tables = Request("write_tables", "kkt-1");
  tables.FileName.SetValue("t.json");
  const std::string a = Manager->ScheduleTask(firmware)["task_id"];
  const std::string b = Manager->ScheduleTask(tables)["task_id"];
  const std::string c = Manager->ScheduleTask(Request("Collect_Metrics", "kkt-1"))["task_id"];
  // One cycle for each of the three tasks.
  NextCycle();
  NextCycle();
  NextCycle();
  const auto calls = Registry->TakeCalls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].Method, "UpdateFirmwareManual");
  EXPECT_EQ(calls[0].TaskId, a);
  EXPECT_EQ(calls[0].FileName, "fw.bin");
  // The default stored at scheduling is what the device call receives.
  EXPECT_EQ(calls[0].UpdateType, 100);
  EXPECT_EQ(calls[1].Method, "WriteTables");
  EXPECT_EQ(calls[1].TaskId, b);
  EXPECT_EQ(calls[1].FileName, "t.json");
  EXPECT_EQ(calls[2].Method, "CollectMetrics");
  EXPECT_EQ(calls[2].TaskId, c);
}

// Takes a task through each way a run can end: code 0, a non-zero code with or without a text, an
// exception with or without a code of its own, an unknown name, and a device that has gone. Each
// case fixes the code and the description that the client sees.
TEST_F(TaskManagerTest, OutcomesOfARun) {
  struct TCase {
    std::string Name;
    std::string TaskName;
    std::function<std::int32_t(const TDeviceCall&)> Run;
    std::string LastDescription;
    bool RemoveDevice;
    std::int32_t Code;
    std::string Description;
  };
  const TCase cases[] = {
      {"success", "collect_metrics", [](const TDeviceCall&) { return 0; }, "", false, 0,
       "completed"},
      {"device result", "write_tables", [](const TDeviceCall&) { return 5; }, "Paper out", false, 5,
       "Paper out"},
      {"blank description", "collect_metrics", [](const TDeviceCall&) { return -1; }, "  ", false,
       -1, "KKT task failed with result_code=-1"},
      {"coded error", "collect_metrics",
       [](const TDeviceCall&) -> std::int32_t {
         throw EVessorException(kRpcNoConnection, "No connection with KKT");
       },
       "", false, kRpcNoConnection, "No connection with KKT"},
      {"other error", "update_firmware",
       [](const TDeviceCall&) -> std::int32_t { throw std::runtime_error("File not found"); }, "",
       false, kRpcInternalError, "File not found"},
      {"unknown name", "reboot", [](const TDeviceCall&) { return 0; }, "", false, kRpcInvalidParams,
       "Unknown task_name: reboot"},
      {"device gone", "collect_metrics", [](const TDeviceCall&) { return 0; }, "", true,
       kRpcKktNotFound, "KKT not found: kkt-1"},
  };
  Start();
  for (const TCase& c : cases) {
    // Restores the default device, so a hook or a text from the previous case cannot leak into
    // this one.
    Registry->Add("kkt-1");
    Registry->Edit("kkt-1", [&](TFakeDevice& D) {
      D.Run = c.Run;
      D.Status.LastResultDescription = c.LastDescription;
    });
    const std::string id = Manager->ScheduleTask(Request(c.TaskName, "kkt-1"))["task_id"];
    EXPECT_EQ(Status(id), "scheduled") << c.Name;
    // The device goes after scheduling has found it, so the failure comes from the second lookup
    // at the start of the run.
    if (c.RemoveDevice) {
      std::lock_guard<std::mutex> lock(Registry->Mutex);
      Registry->Devices.erase("kkt-1");
    }
    NextCycle();
    const TJson task = Manager->GetTaskStatus(id);
    EXPECT_EQ(task["status"], c.Code == 0 ? "completed" : "failed") << c.Name;
    EXPECT_EQ(task["result_code"], c.Code) << c.Name;
    EXPECT_EQ(task["result_description"], c.Description) << c.Name;
    EXPECT_NE(task["finished_at"], "") << c.Name;
  }
  const auto calls = Registry->TakeCalls();
  // Seven cases less the two that never reach a device.
  EXPECT_EQ(calls.size(), 5u) << "an unknown name and a missing device call nothing";

  // LogLines closes the log to read it, so the scheduler must have stopped writing.
  Manager.reset();
  // Six cases fail but only four lines are expected: the two failures where the device merely
  // returned a non-zero code do not count as errors in the log.
  EXPECT_EQ(LogLines("ERROR Task failed: ").size(), 4u);
  EXPECT_EQ(LogLines("INFO Task started: ").size(), std::size(cases));
  const auto finished = LogLines("INFO Task finished: ");
  ASSERT_EQ(finished.size(), std::size(cases));
  // Index 1 is the "device result" case, whose hook returns 5.
  EXPECT_NE(finished[1].find(" result=5"), std::string::npos) << finished[1];
  EXPECT_TRUE(LogLines("ERROR Task scheduler error").empty());
}

// ---- Status and cancel ---------------------------------------------------------

TEST_F(TaskManagerTest, UnknownTaskIsRefusedWithTaskData) {
  Start();
  // Both calls must refuse an unknown id in the same way, down to the data that names the task.
  for (const auto& call : std::vector<std::function<void()>>{
           [&] { Manager->GetTaskStatus("nope"); }, [&] { Manager->CancelTask("nope"); }}) {
    std::string message;
    TJson data;
    EXPECT_EQ(CodeOf(call, &message, &data), kRpcTaskNotFound);
    EXPECT_EQ(message, "Task not found: nope");
    EXPECT_EQ(data, TJson::parse(R"({"reason":"task","task_id":"nope"})"));
  }
}

TEST_F(TaskManagerTest, CancellingAPendingTaskTwiceGivesTheSameObject) {
  Start();
  TKktScheduleTaskRequest later = Request("collect_metrics", "kkt-1");
  // A minute ahead, so the task is still waiting when it is cancelled.
  later.RunAt.SetValue(IncMilliseconds(Clock.Now(), 60000));
  const std::string id = Manager->ScheduleTask(later)["task_id"];
  // Not due within the test: the clock's steps below let the scheduler run a cycle
  // whenever it gets there, and a task due now would have left the pending list.
  TKktScheduleTaskRequest muchLater = Request("update_server");
  muchLater.RunAt.SetValue(IncMilliseconds(Clock.Now(), 3600000));
  const std::string other = Manager->ScheduleTask(muchLater)["task_id"];

  // Ids are matched without regard to case, while the answer carries the id as it was issued.
  const TJson first = Manager->CancelTask(AsciiUpper(id));
  EXPECT_EQ(first["task_id"], id);
  EXPECT_EQ(first["status"], "cancelled");
  EXPECT_EQ(first["cancel_requested"], true);
  EXPECT_EQ(first["result_code"], 0);
  EXPECT_EQ(first["result_description"], "cancelled before start");
  EXPECT_EQ(first["finished_at"], DateTimeToIsoText(Clock.Now()));
  EXPECT_EQ(first["started_at"], "");
  // Time moves between the two cancellations, so an equal object shows that the second one did not
  // rewrite finished_at.
  Clock.Advance(5000);
  EXPECT_EQ(Manager->CancelTask(id), first);
  EXPECT_EQ(Manager->GetTaskStatus(AsciiUpper(id)), first);

  // The pending one stays first in the list; the cancelled one is finished.
  const TJson list = Manager->GetTaskList();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["task_id"], other);
  EXPECT_EQ(list[1], first);
  // With the 5000 ms above the clock is now 75000 ms on: past the run_at of the cancelled task,
  // but far short of the hour given to the other one.
  NextCycle(70000);
  EXPECT_EQ(Manager->GetTaskStatus(id), first) << "a cancelled task never runs";
  EXPECT_TRUE(Registry->TakeCalls().empty());
}

TEST_F(TaskManagerTest, RunningFirmwareUpdateShowsProgressAndIsCancelledThroughTheDevice) {
  Start();
  TGate gate;
  Registry->Edit("kkt-1",
                 [&](TFakeDevice& D) { D.Run = [&](const TDeviceCall&) { return gate.Pass(0); }; });
  const std::string id = Manager->ScheduleTask(Request("update_firmware", "kkt-1"))["task_id"];
  // Done after scheduling, because the id is known only then, and before the clock moves, so the
  // task finds its progress in place.
  Registry->Edit("kkt-1", [&](TFakeDevice& D) {
    D.Status.CurrentTask.Active = true;
    // Upper case on purpose: the device's active task has to be recognised as this one regardless
    // of case.
    D.Status.CurrentTask.TaskId = AsciiUpper(id);
    D.Status.CurrentTask.TaskName = "update_firmware";
    D.Status.CurrentTask.Progress = 40;
    D.Status.CurrentTask.Stage = "flashing";
    D.Status.CurrentTask.DriverStatus = 1;
    D.Status.CurrentTask.DriverStatusMessage = "in progress";
  });
  // NextCycle would wait for the end of a cycle that cannot end while the gate is shut.
  Clock.Advance(kTaskSchedulerCycleMs);
  ASSERT_TRUE(gate.WaitEntered());

  TJson running = Manager->GetTaskStatus(id);
  EXPECT_EQ(running["status"], "running");
  EXPECT_EQ(running["result_description"], "running");
  EXPECT_EQ(running["progress"], 40);
  EXPECT_EQ(running["stage"], "flashing");
  EXPECT_EQ(running["driver_status"], 1);
  EXPECT_EQ(running["driver_status_message"], "in progress");
  // Copied under the lock, then turned to JSON for comparison with what the manager showed.
  TTaskStatus copy;
  Registry->Edit("kkt-1", [&](TFakeDevice& D) { copy = D.Status.CurrentTask; });
  EXPECT_EQ(running["active_task"], TaskStatusToJson(copy));
  const TJson list = Manager->GetTaskList();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].contains("progress")) << "the list carries the plain objects";

  const TJson cancelling = Manager->CancelTask(id);
  EXPECT_EQ(cancelling["status"], "cancel_requested");
  EXPECT_EQ(cancelling["cancel_requested"], true);
  EXPECT_EQ(cancelling["result_description"], "cancel requested");
  // The answer to a cancellation carries the live progress too, as the device is still at work.
  EXPECT_EQ(cancelling["progress"], 40);
  {
    std::lock_guard<std::mutex> lock(Registry->Mutex);
    EXPECT_EQ(Registry->Cancels, std::vector<std::string>{id});
  }

  // Read while the gate still holds the cycle, so the count cannot yet include it.
  const std::uint64_t done = Manager->SchedulerCycles();
  // The device goes idle before the gate opens, so the finished task has no progress left to pick
  // up.
  Registry->Edit("kkt-1", [&](TFakeDevice& D) { D.Status.CurrentTask.Active = false; });
  gate.Release();
  ASSERT_TRUE(Manager->WaitForSchedulerCycles(done + 1, kTaskWaitMs));
  const TJson ended = Manager->GetTaskStatus(id);
  // The hook returned 0, but the accepted cancellation turns the result into "cancelled".
  EXPECT_EQ(ended["status"], "cancelled");
  EXPECT_EQ(ended["result_description"], "cancelled");
  EXPECT_EQ(ended["result_code"], 0);
  for (const char* key :
       {"progress", "stage", "driver_status", "driver_status_message", "active_task"})
    EXPECT_FALSE(ended.contains(key)) << key;
}

TEST_F(TaskManagerTest, RefusedCancellationOfARunningTaskLeavesItRunning) {
  Start();
  TGate gate;
  Registry->Edit("kkt-1", [&](TFakeDevice& D) {
    D.Run = [&](const TDeviceCall&) { return gate.Pass(0); };
    // The throw happens before the fake notes an acceptance, so the run later ends as an ordinary
    // success.
    D.Cancel = [](const std::string& TaskId) {
      throw EVessorException(kRpcTaskNotFound, "Active task not found: " + TaskId);
    };
  });
  const std::string id = Manager->ScheduleTask(Request("collect_metrics", "kkt-1"))["task_id"];
  Clock.Advance(kTaskSchedulerCycleMs);
  ASSERT_TRUE(gate.WaitEntered());

  std::string message;
  EXPECT_EQ(CodeOf([&] { Manager->CancelTask(id); }, &message), kRpcTaskNotFound);
  EXPECT_EQ(message, "Active task not found: " + id);
  const TJson running = Manager->GetTaskStatus(id);
  // A refused request must leave no trace: neither the status, the flag nor the description may
  // stay changed.
  EXPECT_EQ(running["status"], "running");
  EXPECT_EQ(running["cancel_requested"], false);
  EXPECT_EQ(running["result_description"], "running");

  const std::uint64_t done = Manager->SchedulerCycles();
  gate.Release();
  ASSERT_TRUE(Manager->WaitForSchedulerCycles(done + 1, kTaskWaitMs));
  EXPECT_EQ(Status(id), "completed");
}

// Two ways for a cancellation to come too late: the device refuses it because the task is ending,
// or accepts it and finishes the update all the same. The task counts as completed in both.
TEST_F(TaskManagerTest, ACancellationMeetingTheTasksEndCancelsNothing) {
  struct TCase {
    const char* Name;
    // The device refuses the cancellation because the task has just ended.
    bool Refused;
    bool WantCancelRequested;
  };
  const TCase cases[] = {{"refused as the task ends", true, false},
                         {"taken, but the device finished the update", false, true}};
  Start();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // A new gate for each case, as one serves a single call. The hooks refer to it, so each round
    // waits for its cycle to end before the gate goes out of scope.
    TGate gate;
    Registry->Edit("kkt-1", [&](TFakeDevice& D) {
      D.Run = [&](const TDeviceCall&) { return gate.Pass(0); };
      // Only the accepting case needs this flag; in the other one no cancellation is ever recorded
      // as accepted.
      D.FinishesDespiteCancel = !c.Refused;
      D.Cancel = [&, refused = c.Refused](const std::string& TaskId) {
        if (!refused) return;
        // The task ends while its device looks at the request.
        gate.Release();
        // Waits up to 2000 x 5 ms, about 10 s, for the task to leave "running". This happens
        // inside Manager->CancelTask, so it works only if the manager holds no lock over its tasks
        // while it asks the device.
        for (int i = 0; i < 2000 && Status(TaskId) == "running"; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        throw EVessorException(kRpcTaskNotFound, "Active task not found: " + TaskId);
      };
    });
    const std::string id = Manager->ScheduleTask(Request("update_firmware", "kkt-1"))["task_id"];
    // Taken before the clock moves, because in the refused case the cycle can end while CancelTask
    // is still under way.
    const std::uint64_t done = Manager->SchedulerCycles();
    Clock.Advance(kTaskSchedulerCycleMs);
    ASSERT_TRUE(gate.WaitEntered());
    if (c.Refused) {
      EXPECT_EQ(CodeOf([&] { Manager->CancelTask(id); }), kRpcTaskNotFound);
    } else {
      EXPECT_EQ(Manager->CancelTask(id)["status"], "cancel_requested");
      gate.Release();
    }
    ASSERT_TRUE(Manager->WaitForSchedulerCycles(done + 1, kTaskWaitMs));
    const TJson ended = Manager->GetTaskStatus(id);
    EXPECT_EQ(ended["status"], "completed");
    EXPECT_EQ(ended["result_description"], "completed");
    // An accepted request stays visible on the completed task, while a refused one was never
    // noted.
    EXPECT_EQ(ended["cancel_requested"], c.WantCancelRequested);
  }
}

TEST_F(TaskManagerTest, PendingTasksAreCappedAndTheOldestFinishedArePruned) {
  Start();
  TKktScheduleTaskRequest later = Request("collect_metrics", "kkt-1");
  // An hour ahead, so no task runs and the pending list changes only through the calls below.
  later.RunAt.SetValue(IncMilliseconds(Clock.Now(), 3600000));
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < kMaxPendingTasks; ++i)
    ids.push_back(Manager->ScheduleTask(later)["task_id"]);
  std::string message;
  // The list now holds the full 1000, so one more is refused.
  EXPECT_EQ(CodeOf([&] { Manager->ScheduleTask(later); }, &message), kRpcInternalError);
  EXPECT_EQ(message, "Too many pending tasks: at most 1000 tasks may wait to run");

  // Cancelled pending tasks become finished ones; past the cap the oldest go.
  for (const std::string& id : ids) Manager->CancelTask(id);
  // Five more cancellations make 1005 finished tasks for a cap of 1000. The five oldest, ids[0] to
  // ids[4], go, and ids[5] comes first. The clock stands still, so it is the order of finishing
  // that counts and not the time.
  for (int i = 0; i < 5; ++i) Manager->CancelTask(Manager->ScheduleTask(later)["task_id"]);
  const TJson list = Manager->GetTaskList();
  EXPECT_EQ(list.size(), kMaxFinishedTasks);
  EXPECT_EQ(list[0]["task_id"], ids[5]);
  EXPECT_EQ(CodeOf([&] { Manager->GetTaskStatus(ids[4]); }), kRpcTaskNotFound);
  EXPECT_EQ(Manager->GetTaskStatus(ids[5])["status"], "cancelled");
}

TEST_F(TaskManagerTest, RunningServerUpdateCannotBeCancelled) {
  Start();
  // Set before the clock moves, or the stub could sleep and finish before the test gets to look.
  Clock.HoldSleeps();
  const std::string id = Manager->ScheduleTask(Request("update_server"))["task_id"];
  Clock.Advance(kTaskSchedulerCycleMs);
  // Once the stub sleeps, the task is certain to be running.
  ASSERT_TRUE(Clock.WaitForSleeper());

  std::string message;
  TJson data;
  // A server update holds no device use to pass the request to, so the answer is a "busy" error
  // and the task is left alone.
  EXPECT_EQ(CodeOf([&] { Manager->CancelTask(id); }, &message, &data), kRpcKktBusy);
  EXPECT_EQ(message, "Running task has no KKT runtime and can not be cancelled: " + id);
  EXPECT_EQ(data, TJson::parse(R"({"reason":"task_runtime_missing","busy":true,)"
                               R"("operation":"cancel_task","task_id":")" +
                               id + "\"}"));
  EXPECT_EQ(Status(id), "running");

  // Read while the sleep is held, so the wait below is met only when this cycle ends.
  const std::uint64_t done = Manager->SchedulerCycles();
  Clock.ReleaseSleeps();
  ASSERT_TRUE(Manager->WaitForSchedulerCycles(done + 1, kTaskWaitMs));
  const TJson ended = Manager->GetTaskStatus(id);
  EXPECT_EQ(ended["status"], "completed");
  EXPECT_EQ(ended["result_description"], "server update stub completed");
  EXPECT_EQ(ended["cancel_requested"], false);
}

// ---- Stop ------------------------------------------------------------------------

TEST_F(TaskManagerTest, StopWaitsForTheRunningTaskThenRefusesNewOnes) {
  Start();
  TGate gate;
  Registry->Edit("kkt-1",
                 [&](TFakeDevice& D) { D.Run = [&](const TDeviceCall&) { return gate.Pass(0); }; });
  const std::string running = Manager->ScheduleTask(Request("collect_metrics", "kkt-1"))["task_id"];
  // Due at once as well, but the gated task occupies the scheduler, so this one is still pending
  // when Stop comes.
  const std::string waiting = Manager->ScheduleTask(Request("collect_metrics", "kkt-2"))["task_id"];
  Clock.Advance(kTaskSchedulerCycleMs);
  ASSERT_TRUE(gate.WaitEntered());

  // Stop returns only when the running task has ended, so it needs a thread of its own while the
  // test keeps the gate shut.
  auto stopped = std::async(std::launch::async, [&] { Manager->Stop(); });
  // Stop takes effect at once for new work, while the running task goes on.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTaskWaitMs);
  std::int32_t code = 0;
  std::string message;
  std::size_t acceptedBeforeStop = 0;
  // The other thread may not have reached Stop yet. Until it has, requests are accepted and
  // counted, and the first refusal shows that the stop has taken effect.
  while (std::chrono::steady_clock::now() < deadline) {
    // A server update needs no device, so these attempts add nothing to the device calls counted
    // at the end.
    code = CodeOf([&] { Manager->ScheduleTask(Request("update_server")); }, &message);
    if (code != 0) break;
    ++acceptedBeforeStop;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(code, kRpcInternalError);
  EXPECT_EQ(message, "Task manager is stopped");
  EXPECT_EQ(Status(running), "running");
  gate.Release();
  ASSERT_EQ(stopped.wait_for(std::chrono::milliseconds(kTaskWaitMs)), std::future_status::ready);

  EXPECT_EQ(Status(running), "completed");
  EXPECT_EQ(Status(waiting), "scheduled") << "pending tasks stay pending";
  // Calling Stop again must be harmless.
  Manager->Stop();
  EXPECT_EQ(CodeOf([&] { Manager->ScheduleTask(Request("collect_metrics", "kkt-1")); }),
            kRpcInternalError);
  const TJson list = Manager->GetTaskList();
  // The running task, the waiting one and whatever got in before the stop; finished and pending
  // tasks can still be read afterwards.
  EXPECT_EQ(list.size(), 2u + acceptedBeforeStop) << "refused tasks are discarded";
  EXPECT_EQ(Registry->TakeCalls().size(), 1u);
}

// ---- Driver-update installer -------------------------------------------------

std::string TaskChildPath() {
  return platform::PathToUtf8(platform::Utf8Path(platform::ExecutableDir()) /
                              VESSOR_TEST_CHILD_NAME);
}

// Creates the file that a test program waits for before it writes its mark.
void Touch(const fs::path& Path) {
  std::ofstream(Path, std::ios::binary) << "go";
}

// Waits (bounded) for a file's text; empty when none came. The text, not the name:
// under Wine a file renamed into place has been seen to read back empty at first.
std::string WaitForFile(const fs::path& Path) {
  std::string text;
  // Allows twice the usual limit, 20 s, since a new process has to start first, and looks every 10
  // ms.
  WaitUntil(
      [&] {
        std::error_code ec;
        if (fs::exists(Path, ec)) text = ReadWholeFile(Path);
        return !text.empty();
      },
      std::chrono::milliseconds(2 * kTaskWaitMs), std::chrono::milliseconds(10));
  return text;
}

// Adds a folder of installers to the manager tests. The candidates are copies of a small test
// program, or plain text under a program's name where the start has to fail.
class InstallerTest : public TaskManagerTest {
 protected:
  void SetUp() override {
    TaskManagerTest::SetUp();
    // The space in the name checks that the path survives being turned into a process start.
    Folder = TempDir / "driver update";
    fs::create_directories(Folder);
  }
  // Our own small program under an installer's name: it writes Path + ".mark"
  // once Path + ".mark.go" exists.
  fs::path AddInstaller(const std::string& Name) {
    const fs::path path = Folder / Name;
    fs::copy_file(platform::Utf8Path(TaskChildPath()), path);
    return path;
  }
  // The name matches but the content cannot be run, so the file is picked and its start fails.
  fs::path AddBrokenInstaller(const std::string& Name) {
    const fs::path path = Folder / Name;
    std::ofstream(path, std::ios::binary) << "not a program";
    return path;
  }
  std::string FolderText() { return platform::PathToUtf8(Folder); }
  // The log line expected for a start attempt, written whether or not the attempt succeeds.
  static std::string Launching(const fs::path& Path) {
    return "INFO Starting KKT driver update installer: " + platform::PathToUtf8(Path);
  }

  fs::path Folder;
};

TEST_F(InstallerTest, FirstMatchingFileIsStartedOncePerRun) {
  // Three entries that must be passed over: a directory with a matching name, a wrong extension
  // and a wrong prefix.
  fs::create_directories(Folder / "Tandrel_Kelvix_dir.exe");
  std::ofstream(Folder / "Tandrel_Kelvix_1.txt") << "x";
  std::ofstream(Folder / "Other_1.exe") << "x";
  AddInstaller("Tandrel_Kelvix_1.exe");
  // Other capitals in both the name and the extension, and still a candidate.
  AddInstaller("tandrel_kelvix_2.EXE");
  // The file system's own order decides which one is first.
  fs::path first;
  for (const auto& entry : fs::directory_iterator(Folder)) {
    const std::string name = AsciiLower(platform::PathToUtf8(entry.path().filename()));
    // The prefix check comes first and guarantees at least 15 characters, so the subtraction of 4
    // cannot wrap around.
    if (name.rfind("tandrel_kelvix_", 0) == 0 && name.substr(name.size() - 4) == ".exe" &&
        !entry.is_directory()) {
      first = entry.path();
      break;
    }
  }
  ASSERT_FALSE(first.empty());

  // A trailing delimiter on the folder is dropped.
  Start({.Enabled = true, .Folder = FolderText() + "/", .CheckIntervalMs = 5000});
  // Lets the started program write its mark and end.
  Touch(fs::path(first.string() + ".mark.go"));
  EXPECT_FALSE(WaitForFile(fs::path(first.string() + ".mark")).empty());
  // Each step is longer than the 5000 ms interval, so a repeated start would have had three
  // chances to show.
  for (int i = 0; i < 3; ++i) NextCycle(10000);
  Manager.reset();
  EXPECT_EQ(LogLines("INFO Starting KKT driver update installer: "),
            std::vector<std::string>{Launching(first)});
  EXPECT_TRUE(LogLines("ERROR").empty());
}

TEST_F(InstallerTest, FailedStartIsRetriedOnlyAfterTheInterval) {
  const fs::path broken = AddBrokenInstaller("Tandrel_Kelvix_1.exe");
  Start({.Enabled = true,
         .Folder = FolderText(),
         .CheckIntervalMs = 5000});  // first attempt at the first cycle
  // Moves the clock to 4000 ms, still short of the interval, so no attempt is made.
  for (int i = 0; i < 4; ++i) NextCycle();
  NextCycle();  // 5000 ms after the first attempt: the second
  NextCycle();
  // Swapped at 6000 ms, between the second and the third attempt, so the third finds only the good
  // one.
  fs::remove(broken);
  const fs::path good = AddInstaller("Tandrel_Kelvix_2.exe");
  // These cycles fall at 7000, 8000 and 9000 ms; the next one, at 10000, is the third check.
  for (int i = 0; i < 3; ++i) NextCycle();
  EXPECT_FALSE(fs::exists(fs::path(good.string() + ".mark")));
  NextCycle();  // the third check, 5000 ms after the second
  Touch(fs::path(good.string() + ".mark.go"));
  EXPECT_FALSE(WaitForFile(fs::path(good.string() + ".mark")).empty());
  // Another full interval after a successful start must bring no further one.
  NextCycle(5000);
  Manager.reset();

  EXPECT_EQ(LogLines("INFO Starting KKT driver update installer: "),
            (std::vector<std::string>{Launching(broken), Launching(broken), Launching(good)}));
  const auto errors = LogLines("ERROR ");
  ASSERT_EQ(errors.size(), 2u);
  const std::string prefix =
      "ERROR Task scheduler error: Failed to start KKT driver update "
      "installer: " +
      platform::PathToUtf8(broken) + ", error=";
  for (const std::string& line : errors) {
    ASSERT_EQ(line.compare(0, prefix.size(), prefix), 0) << line;
    const std::string code = line.substr(prefix.size());
    EXPECT_FALSE(code.empty());
    // The number depends on the platform, so only its form is checked: digits with an optional
    // minus, and not 0.
    EXPECT_EQ(code.find_first_not_of("-0123456789"), std::string::npos) << line;
    EXPECT_NE(code, "0");
  }
}

TEST_F(InstallerTest, IntervalBelowOneMeansAMinute) {
  // A broken installer is needed here, because only a failed start is tried again and so makes the
  // interval visible.
  const fs::path broken = AddBrokenInstaller("Tandrel_Kelvix_1.exe");
  Start({.Enabled = true, .Folder = FolderText(), .CheckIntervalMs = 0});
  NextCycle(58000);
  NextCycle(1999);  // 59999 ms after the first attempt
  // Now 60999 ms after the first attempt. An interval of 0 is taken as 60000, so this cycle makes
  // the second one.
  NextCycle(1000);
  Manager.reset();
  EXPECT_EQ(LogLines("INFO Starting KKT driver update installer: ").size(), 2u);
}

TEST_F(InstallerTest, NothingStartsWhenOffOrOutsideTheWindow) {
  const fs::path installer = AddInstaller("Tandrel_Kelvix_1.exe");
  Start({.Enabled = false, .Folder = FolderText(), .CheckIntervalMs = 1000});
  // With an interval of 1000 ms each of these cycles would be due for a check if the installer
  // were on.
  NextCycle();
  NextCycle();
  Manager.reset();
  EXPECT_TRUE(LogLines("INFO Starting").empty()) << "off: the folder is never looked at";

  // The fake clock stands at 12:00; the window opens at 22:00.
  Start({.Enabled = true,
         .Folder = FolderText(),
         .CheckIntervalMs = 5000,
         .WindowStart = " 22:00 ",
         .WindowEnd = "06:00"});
  // A check at noon, outside the window. The blanks around the start time must not matter, and an
  // end before the start means a window across midnight.
  NextCycle(5000);
  Clock.SetNow(EncodeDateTime(2026, 3, 5, 21, 59, 0, 0));
  // One minute before the opening there is another check and still no start. The next one is due
  // 5000 ms after it.
  NextCycle(5000);
  Clock.SetNow(EncodeDateTime(2026, 3, 5, 23, 30, 0, 0));
  NextCycle(1000);  // inside the window, but the interval has not passed yet
  EXPECT_FALSE(fs::exists(fs::path(installer.string() + ".mark")));
  // With the 1000 ms before it this completes the interval, and at 23:30 the window is open.
  NextCycle(4000);
  Touch(fs::path(installer.string() + ".mark.go"));
  EXPECT_FALSE(WaitForFile(fs::path(installer.string() + ".mark")).empty());
  Manager.reset();
  EXPECT_EQ(LogLines("INFO Starting KKT driver update installer: "),
            std::vector<std::string>{Launching(installer)});
}

TEST_F(InstallerTest, EmptyOrMissingFolderFindsNothing) {
  // A folder of blanks counts as none, even with the installer enabled.
  Start({.Enabled = true, .Folder = "   ", .CheckIntervalMs = 1000});
  NextCycle();
  Manager.reset();
  // A folder that does not exist is no error either: the checks below find neither a start nor an
  // error line for the two runs.
  Start({.Enabled = true, .Folder = FolderText() + "/missing", .CheckIntervalMs = 1000});
  NextCycle();
  Manager.reset();
  EXPECT_TRUE(LogLines("INFO Starting").empty());
  EXPECT_TRUE(LogLines("ERROR").empty());
}

}  // namespace
}  // namespace vessor
