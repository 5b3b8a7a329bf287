// The task manager over the real registry, its runtimes and an emulated device.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include "emulator/kktemu.h"
#include "server/foundation/errors.h"
#include "server/platform/fs_path.h"
#include "server/runtime/kkt_runtime_registry.h"
#include "server/runtime/tasks.h"

namespace vessor {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kWaitMs = 10000;

class TTempDir {
 public:
  TTempDir() {
    static std::atomic<int> counter{0};
    Path = fs::temp_directory_path() /
           ("vessor-tasks-registry-test-" + std::to_string(std::random_device{}()) + "-" +
            std::to_string(++counter));
    fs::remove_all(Path);
    fs::create_directories(Path);
  }
  ~TTempDir() {
    std::error_code ec;
    fs::remove_all(Path, ec);
  }
  std::string Utf8() const { return platform::PathToUtf8(Path); }
  fs::path Path;
};

std::int32_t ErrorCode(const std::function<void()>& Call, std::string* Message = nullptr) {
  try {
    Call();
  } catch (const EVessorException& e) {
    if (Message) *Message = e.what();
    return e.Code;
  }
  return 0;
}

class RegistryTaskSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Emulator.Start();
    Registry = std::make_unique<TKktRuntimeRegistry>(Dir.Utf8(), false, 3000, 180000, false, "",
                                                     60000, 20, 300, 30, false);
    TKKTRegister r;
    r.Name = "Task KKT";
    r.ConnectionParams = Params();
    KktId = Registry->RegisterKkt(r).Id;
  }
  void TearDown() override {
    Manager.reset();
    EXPECT_EQ(ActiveUses(), 0) << "every use is given back";
    Registry.reset();
    Emulator.Stop();
  }

  TConnectionParams Params() const {
    TConnectionParams p;
    p.ConnectionType = "tcp";
    p.IpAddress.SetValue("127.0.0.1");
    p.TcpPort.SetValue(Emulator.Port());
    return p;
  }

  void StartManager() {
    Manager = std::make_unique<TTaskManager>(MakeRegistryTaskRuntimeSource(*Registry), false, "",
                                             60000, "", "", Clock);
    ASSERT_TRUE(Manager->WaitForSchedulerCycles(1, kWaitMs));
  }

  // Runs scheduler cycles on the fake clock until the task has left "scheduled"
  // and "running"; false when it never does.
  bool RunUntilFinished(const std::string& TaskId) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string status = Manager->GetTaskStatus(TaskId)["status"].get<std::string>();
      if (status != "scheduled" && status != "running" && status != "cancel_requested") return true;
      const std::uint64_t done = Manager->SchedulerCycles();
      Clock.Advance(kTaskSchedulerCycleMs);
      if (!Manager->WaitForSchedulerCycles(done + 1, kWaitMs)) return false;
    }
    return false;
  }

  // Uses of the device's runtime held by others now.
  std::int32_t ActiveUses() {
    TKktRuntime* runtime = nullptr;
    if (!Registry->TryAcquireRuntime(KktId, "test", runtime)) return 0;  // gone: none held
    const std::int32_t n = runtime->GetActiveUses() - 1;
    Registry->ReleaseRuntime(runtime, "test");
    return n;
  }

  TTempDir Dir;
  kktemu::TEmulator Emulator;
  TFakeClock Clock;
  std::unique_ptr<TKktRuntimeRegistry> Registry;
  std::unique_ptr<TTaskManager> Manager;
  std::string KktId;
};

TEST_F(RegistryTaskSourceTest, CollectMetricsRunsOnTheRegisteredDevice) {
  StartManager();
  TKktScheduleTaskRequest request;
  request.TaskName = "collect_metrics";
  request.KktId.SetValue(KktId);
  const TJson scheduled = Manager->ScheduleTask(request);
  EXPECT_EQ(scheduled["kkt_id"], KktId);
  EXPECT_EQ(scheduled["status"], "scheduled");
  EXPECT_EQ(ActiveUses(), 0) << "scheduling releases its use at once";
  const std::string id = scheduled["task_id"].get<std::string>();

  ASSERT_TRUE(RunUntilFinished(id));
  const TJson task = Manager->GetTaskStatus(id);
  EXPECT_EQ(task["status"], "completed") << task.dump();
  EXPECT_EQ(task["result_code"], 0);
  EXPECT_EQ(task["result_description"], "completed");
  EXPECT_NE(task["started_at"], "");
  EXPECT_NE(task["finished_at"], "");
  // A finished task carries no live progress.
  EXPECT_FALSE(task.contains("progress"));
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
  other.TcpPort.SetValue(1);
  unknownParams.ConnectionParams.SetValue(other);
  TKktScheduleTaskRequest neither;
  neither.TaskName = "update_firmware";
  const std::vector<TCase> cases = {
      {"unknown id", unknownId, kRpcKktNotFound, "KKT not found: no-such-kkt"},
      {"unknown parameters", unknownParams, kRpcKktNotFound,
       "KKT not found by connection parameters"},
      {"neither", neither, kRpcInvalidParams,
       "Either kkt_id or connection_params must be specified"},
  };
  for (const TCase& c : cases) {
    std::string message;
    EXPECT_EQ(ErrorCode([&] { Manager->ScheduleTask(c.Request); }, &message), c.Code) << c.Name;
    EXPECT_EQ(message, c.Message) << c.Name;
  }
  EXPECT_EQ(Manager->GetTaskList().size(), 1u) << "refusals schedule nothing";
}

TEST_F(RegistryTaskSourceTest, TaskForADeviceUnregisteredMeanwhileFails) {
  StartManager();
  TKktScheduleTaskRequest request;
  request.TaskName = "collect_metrics";
  request.KktId.SetValue(KktId);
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

}  // namespace
}  // namespace vessor
