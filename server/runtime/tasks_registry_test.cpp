// The task manager over the real registry, its runtimes and an emulated device.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "emulator/kktemu.h"
#include "server/foundation/errors.h"
#include "server/platform/fs_path.h"
#include "server/runtime/kkt_runtime_registry.h"
#include "server/runtime/tasks.h"
#include "server/testing/error_code.h"
#include "server/testing/temp_dir.h"
#include "server/testing/wait.h"

namespace vessor {
namespace {

namespace fs = std::filesystem;

// Real-time bound for a single wait. The fake clock moves only when a test advances it, so a stuck
// scheduler must be timed out in real time.
constexpr std::uint32_t kRegistryTaskWaitMs = 10000;

// Each test gets its own emulator, data directory and registry with one registered device. The
// manager is not created in SetUp, so a test can first bring the device or a firmware script into
// the state it needs.
class RegistryTaskSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The emulator comes first because Params() reads its port for the registration below.
    Emulator.Start();
    Registry =
        std::make_unique<TKktRuntimeRegistry>(TKktRuntimeRegistryOptions{.DataDir = Dir.Utf8()});
    TKKTRegister r;
    r.Name = "Task KKT";
    r.ConnectionParams = Params();
    KktId = Registry->RegisterKkt(r).Id;
  }
  void TearDown() override {
    // The manager works on the registry through its source, so it goes first. The use count is
    // then checked while the registry still exists to be asked, and the emulator stops last.
    Manager.reset();
    EXPECT_EQ(ActiveUses(), 0) << "every use is given back";
    Registry.reset();
    Emulator.Stop();
  }

  // The same parameters register the device and later find it again, so a request built from them
  // must match; a test changes one field to make the lookup miss.
  TConnectionParams Params() const {
    TConnectionParams p;
    p.ConnectionType = "tcp";
    p.IpAddress.SetValue("127.0.0.1");
    p.TcpPort.SetValue(Emulator.Port());
    return p;
  }

  void StartManager() {
    // The source is built over the fixture's registry, not one of its own, so the manager must be
    // gone before Registry is reset. The installer is disabled, which leaves the scheduler with
    // tasks only.
    Manager = std::make_unique<TTaskManager>(MakeRegistryTaskRuntimeSource(*Registry),
                                             TDriverInstallerOptions{.Enabled = false}, Clock);
    ASSERT_TRUE(Manager->WaitForSchedulerCycles(1, kRegistryTaskWaitMs));
  }

  // Runs scheduler cycles on the fake clock until the task has left "scheduled"
  // and "running"; false when it never does.
  bool RunUntilFinished(const std::string& TaskId) {
    // The deadline uses the steady clock, since the loop itself pushes the fake clock forward a
    // cycle at a time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRegistryTaskWaitMs);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string status = Manager->GetTaskStatus(TaskId)["status"].get<std::string>();
      if (status != "scheduled" && status != "running" && status != "cancel_requested") return true;
      // The count is read before the clock moves. Read afterwards, it could already include the
      // new cycle, and the wait below would ask for one more that nobody sets off.
      const std::uint64_t done = Manager->SchedulerCycles();
      Clock.Advance(kTaskSchedulerCycleMs);
      // This wait has a limit of its own, so a call that begins just before the deadline can make
      // the whole helper take about twice the constant.
      if (!Manager->WaitForSchedulerCycles(done + 1, kRegistryTaskWaitMs)) return false;
    }
    return false;
  }

  // Uses of the device's runtime held by others now.
  std::int32_t ActiveUses() {
    TKktRuntime* runtime = nullptr;
    if (!Registry->TryAcquireRuntime(KktId, "test", runtime)) return 0;  // gone: none held
    // The probe holds a use itself while it asks, so one is taken off: a count of 1 means that
    // nobody else holds the device.
    const std::int32_t n = runtime->GetActiveUses() - 1;
    Registry->ReleaseRuntime(runtime, "test");
    return n;
  }

  // Members are destroyed in reverse order. Even without TearDown the manager goes before the
  // registry and the clock, and the directory goes last.
  TTestTempDir Dir{"vessor-tasks-registry-test"};
  kktemu::TEmulator Emulator;
  TFakeClock Clock;
  std::unique_ptr<TKktRuntimeRegistry> Registry;
  std::unique_ptr<TTaskManager> Manager;
  std::string KktId;
};

// Follows one metrics task from scheduling to the finished object, then asks the device itself
// whether it was read and left free.
TEST_F(RegistryTaskSourceTest, CollectMetricsRunsOnTheRegisteredDevice) {
  // Metrics are read over an open link, which the device's own worker may not have
  // opened yet.
  TKktRuntime* device = Registry->AcquireRuntime(KktId, "test");
  const std::int32_t connected = device->Connect("test-session", "127.0.0.1");
  // Given back before the assertion, so a failed connect does not also leave a use held for
  // TearDown to report.
  Registry->ReleaseRuntime(device, "test");
  ASSERT_EQ(connected, 0);
  StartManager();
  TKktScheduleTaskRequest request;
  request.TaskName = "collect_metrics";
  request.KktId.SetValue(KktId);
  const TJson scheduled = Manager->ScheduleTask(request);
  // The answer to scheduling already names the device, although nothing has run: the clock has not
  // moved since the first cycle.
  EXPECT_EQ(scheduled["kkt_id"], KktId);
  EXPECT_EQ(scheduled["status"], "scheduled");
  EXPECT_EQ(ActiveUses(), 0) << "scheduling releases its use at once";
  const std::string id = scheduled["task_id"].get<std::string>();

  // Without run_at the task is due at once, so the first clock step in the helper is enough to
  // start it.
  ASSERT_TRUE(RunUntilFinished(id));
  const TJson task = Manager->GetTaskStatus(id);
  EXPECT_EQ(task["status"], "completed") << task.dump();
  EXPECT_EQ(task["result_code"], 0);
  EXPECT_EQ(task["result_description"], "completed");
  EXPECT_NE(task["started_at"], "");
  EXPECT_NE(task["finished_at"], "");
  // A finished task carries no live progress.
  EXPECT_FALSE(task.contains("progress"));
  // The list must hold exactly this one task, as the same object that the status call returned.
  EXPECT_EQ(Manager->GetTaskList(), TJson::array({task}));

  // The metrics came from the emulated device and the device is free again.
  TKktRuntime* runtime = Registry->AcquireRuntime(KktId, "test");
  const TKKTStatus status = runtime->GetStatus();
  Registry->ReleaseRuntime(runtime, "test");
  EXPECT_EQ(status.Metrics.KktSerialNumber, "0012345678901234");
  EXPECT_FALSE(status.Busy);
  EXPECT_FALSE(status.LockStatus.Locked);
}

TEST_F(RegistryTaskSourceTest, DeviceFoundByParametersAndUnknownDevicesRefused) {
  StartManager();
  TKktScheduleTaskRequest byParams;
  byParams.TaskName = "collect_metrics";
  // No kkt_id is set here, so the device can be found by its connection parameters alone.
  byParams.ConnectionParams.SetValue(Params());
  EXPECT_EQ(Manager->ScheduleTask(byParams)["kkt_id"], KktId);

  struct TCase {
    const char* Name;
    TKktScheduleTaskRequest Request;
    std::int32_t Code;
    std::string Message;
  };
  TKktScheduleTaskRequest unknownId;
  unknownId.TaskName = "collect_metrics";
  unknownId.KktId.SetValue("no-such-kkt");
  TKktScheduleTaskRequest unknownParams = byParams;
  TConnectionParams other = Params();
  // Type and address stay those of the registered device; the port alone makes the lookup miss.
  other.TcpPort.SetValue(1);
  unknownParams.ConnectionParams.SetValue(other);
  TKktScheduleTaskRequest neither;
  // Neither an id nor parameters are set, and a firmware update cannot do without a device.
  neither.TaskName = "update_firmware";
  const std::vector<TCase> cases = {
      {"unknown id", unknownId, kRpcKktNotFound, "KKT not found: no-such-kkt"},
      {"unknown parameters", unknownParams, kRpcKktNotFound,
       "KKT not found by connection parameters"},
      {"neither", neither, kRpcInvalidParams,
       "Either kkt_id or connection_params must be specified"},
  };
  for (const TCase& c : cases) {
    // Declared inside the loop, so a case that raises nothing is compared with an empty message
    // and not with the previous one.
    std::string message;
    EXPECT_EQ(CodeOf([&] { Manager->ScheduleTask(c.Request); }, &message), c.Code) << c.Name;
    EXPECT_EQ(message, c.Message) << c.Name;
  }
  // The one task is the request by parameters that was accepted above.
  EXPECT_EQ(Manager->GetTaskList().size(), 1u) << "refusals schedule nothing";
}

// The device is looked up again when the task starts, so a lookup that succeeded at scheduling
// does not carry over to the run.
TEST_F(RegistryTaskSourceTest, TaskForADeviceUnregisteredMeanwhileFails) {
  StartManager();
  TKktScheduleTaskRequest request;
  request.TaskName = "collect_metrics";
  request.KktId.SetValue(KktId);
  // A minute ahead keeps the task pending while the device is unregistered; the clock then moves
  // by the same 60000 ms to make it due.
  request.RunAt.SetValue(IncMilliseconds(Clock.Now(), 60000));
  const std::string id = Manager->ScheduleTask(request)["task_id"].get<std::string>();
  Registry->UnregisterKkt(KktId);
  Clock.Advance(60000);
  ASSERT_TRUE(RunUntilFinished(id));
  const TJson task = Manager->GetTaskStatus(id);
  EXPECT_EQ(task["status"], "failed");
  EXPECT_EQ(task["result_code"], kRpcKktNotFound);
  EXPECT_EQ(task["result_description"], "KKT not found: " + KktId);
}

// Runs one update to its end and cancels a second on the same device and manager, so the first
// round must leave the device free for the next.
TEST_F(RegistryTaskSourceTest, FirmwareUpdateRunsThroughTheTaskManager) {
  const fs::path file = Dir.Path / "firmware.bin";
  std::ofstream(file, std::ios::binary) << "firmware image";
  // The automatic method choice reads the metrics of the first tick.
  ASSERT_TRUE(WaitUntil([&] {
    // Each poll takes its own use and gives it back before returning, so the waiting leaves no use
    // behind.
    TKktRuntime* runtime = Registry->AcquireRuntime(KktId, "test");
    const bool read = runtime->GetStatus().MetricsStatus.LastAttemptSuccess;
    Registry->ReleaseRuntime(runtime, "test");
    return read;
  }));
  StartManager();
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "completed");
    kktemu::TFirmwareScript script;
    script.DurationMs = -1;  // until the test ends it
    script.CancelDelayMs = 0;
    // The script is in place before the task is scheduled, so the update starts under it and stays
    // open until this round ends it.
    Emulator.SetFirmwareScript(script);

    TKktScheduleTaskRequest request;
    request.TaskName = "update_firmware";
    request.KktId.SetValue(KktId);
    request.FileName.SetValue(platform::PathToUtf8(file));
    const TJson scheduled = Manager->ScheduleTask(request);
    // No update type was requested, so the task stores 100. The device itself is later given 0,
    // the method chosen from its metrics.
    EXPECT_EQ(scheduled["update_type"], 100);
    const std::string id = scheduled["task_id"].get<std::string>();
    // Only the clock is moved here. The cycle lasts as long as the task it runs, so waiting for
    // its end would block until the update is finished.
    Clock.Advance(kTaskSchedulerCycleMs);

    // While the device updates, the task shows the runtime's progress.
    ASSERT_TRUE(WaitUntil([&] {
      const TJson t = Manager->GetTaskStatus(id);
      // The key is there only while the runtime reports live progress, so its presence is checked
      // before its value.
      return t.contains("progress") && t["progress"] == 50;
    }));
    const TJson running = Manager->GetTaskStatus(id);
    EXPECT_EQ(running["status"], "running");
    EXPECT_EQ(running["stage"], "Firmware update in progress");
    EXPECT_EQ(running["driver_status"], 1);
    EXPECT_EQ(running["active_task"]["task_name"], "update_firmware");
    EXPECT_EQ(running["active_task"]["task_id"], id);
    // Metrics report the device attached by TCP (6): method 0.
    EXPECT_EQ(Emulator.LastProperty("FirmwareUpdateType"), 0);

    if (cancel) {
      // Cancelling only asks: the task is still running at this point and becomes "cancelled" when
      // the device call returns.
      EXPECT_EQ(Manager->CancelTask(id)["status"], "cancel_requested");
    } else {
      Emulator.FinishFirmwareUpdate(0, "Firmware update completed");
    }
    ASSERT_TRUE(RunUntilFinished(id));
    const TJson task = Manager->GetTaskStatus(id);
    EXPECT_EQ(task["status"], cancel ? "cancelled" : "completed") << task.dump();
    // A cancelled update also ends with code 0, so status and description are what tell the two
    // rounds apart.
    EXPECT_EQ(task["result_code"], 0);
    EXPECT_EQ(task["result_description"], cancel ? "cancelled" : "completed");
    EXPECT_EQ(task["cancel_requested"], cancel);
    EXPECT_FALSE(task.contains("progress"));
    EXPECT_EQ(Emulator.FirmwareCancelRequested(), cancel);

    TKktRuntime* runtime = Registry->AcquireRuntime(KktId, "test");
    const TKKTStatus status = runtime->GetStatus();
    Registry->ReleaseRuntime(runtime, "test");
    EXPECT_FALSE(status.Busy);
    EXPECT_FALSE(status.LockStatus.Locked);
  }
}

// A use must report the result of its own call. The device-wide last result can be overwritten by
// another session between the end of a task and its report, so the test puts an exchange exactly
// there.
TEST_F(RegistryTaskSourceTest, AFailedTaskKeepsItsOwnDescriptionWhateverTheDeviceDidSince) {
  struct TCase {
    const char* TaskName;
    std::string Description;
  };
  const TCase cases[] = {{"collect_metrics", "Serial number unreadable"},
                         {"write_tables", "Table write is not supported by this driver binding"}};
  // This use is held through the whole test, so the session opened on it can send the command that
  // overwrites the last result.
  TKktRuntime* device = Registry->AcquireRuntime(KktId, "test");
  ASSERT_EQ(device->Connect("test-session", "127.0.0.1"), 0);
  // Makes the metrics task fail with a known text. The table write needs no such setup, as its
  // refusal names the driver binding.
  Emulator.SetOperation("ReadSerialNumber", {2, "Serial number unreadable", 0});
  auto source = MakeRegistryTaskRuntimeSource(*Registry);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.TaskName);
    // A new use for each task, given back at the end of the round.
    auto use = source->AcquireRuntime(KktId, "executeTask");
    const std::string taskId = std::string("task-") + c.TaskName;
    const std::int32_t code = std::string(c.TaskName) == "write_tables"
                                  ? use->WriteTables(taskId, "tables.json")
                                  : use->CollectMetrics(taskId);
    EXPECT_NE(code, 0);
    // Another exchange writes the device's last result before the task is reported.
    TBytes rx;
    device->SendCommand("test-session", {0x10}, rx, 0);
    // First shows that the device's own status has moved on; without that, the next check would
    // prove nothing.
    EXPECT_NE(device->GetStatus().LastResultDescription, c.Description);
    EXPECT_EQ(use->GetStatus().LastResultDescription, c.Description);
    // A failure must not be taken for a cancellation, which would change the status of the task.
    EXPECT_FALSE(use->TaskEndedCancelled(taskId));
  }
  Emulator.ClearOperation("ReadSerialNumber");
  Registry->ReleaseRuntime(device, "test");
}

TEST_F(RegistryTaskSourceTest, RefusedFirmwareStartFailsTheTaskWithTheDevicesReason) {
  const fs::path file = Dir.Path / "firmware.bin";
  std::ofstream(file, std::ios::binary) << "firmware image";
  kktemu::TFirmwareScript script;
  // The start itself is refused with 9, and that same number must come out as the task's
  // result_code.
  script.StartResult = 9;
  Emulator.SetFirmwareScript(script);
  StartManager();
  TKktScheduleTaskRequest request;
  request.TaskName = "update_firmware";
  request.KktId.SetValue(KktId);
  request.FileName.SetValue(platform::PathToUtf8(file));
  // With an explicit type there is no automatic choice to make, so unlike the full update test
  // this one need not wait for metrics.
  request.UpdateType.SetValue(1);
  const std::string id = Manager->ScheduleTask(request)["task_id"].get<std::string>();
  ASSERT_TRUE(RunUntilFinished(id));
  const TJson task = Manager->GetTaskStatus(id);
  EXPECT_EQ(task["status"], "failed");
  EXPECT_EQ(task["update_type"], 1);
  EXPECT_EQ(task["result_code"], 9);
  EXPECT_EQ(task["result_description"], "Firmware update start refused");
}

}  // namespace
}  // namespace vessor
