// The firmware update task of a device runtime against the emulated device: the
// status table, cancellations, time limits, the quarantine and the stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include "emulator/kktemu.h"
#include "server/foundation/errors.h"
#include "server/foundation/logger.h"
#include "server/platform/fs_path.h"
#include "server/runtime/kkt_driver.h"
#include "server/runtime/kkt_runtime.h"
#include "server/testing/error_code.h"
#include "server/testing/files.h"
#include "server/testing/temp_dir.h"
#include "server/testing/wait.h"

namespace vessor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Real time, not the fake clock's: it bounds how long a broken test can block.
constexpr int kFirmwareWaitMs = 10000;
// Lower case on purpose for one test, which asks for the result under "FW-TASK-1".
const std::string kTaskId = "fw-task-1";

// How long the waits below may take and how often they look.
constexpr std::chrono::milliseconds kFirmwareWaitLimit{kFirmwareWaitMs};
constexpr auto kFirmwarePollEvery = 2ms;

// A fake clock whose sleeps (the firmware task's poll pauses) can be held: each
// one then waits until the test grants it, so the test acts between two polls.
class TStepClock : public TFakeClock {
 public:
  // Call it before the update starts, or its first sleep may slip through.
  void Hold() {
    std::lock_guard<std::mutex> lock(Mutex);
    Held = true;
  }
  // Lets the current sleep and all later ones pass; Held is changed under the mutex so that a
  // sleeper cannot miss the notification.
  void Free() {
    {
      std::lock_guard<std::mutex> lock(Mutex);
      Held = false;
    }
    Cond.notify_all();
  }
  // Grants add up and match sleeps by number: the first grant lets sleep 1 pass, the second lets
  // sleep 2 pass. A grant given early is kept.
  void Grant() {
    {
      std::lock_guard<std::mutex> lock(Mutex);
      ++Granted;
    }
    Cond.notify_all();
  }
  // True once Count sleeps have begun.
  bool WaitEntered(int Count) {
    // Entered never goes down, so this also succeeds when the sleep began before the call. False
    // means the real time limit ran out.
    std::unique_lock<std::mutex> lock(Mutex);
    return Cond.wait_for(lock, std::chrono::milliseconds(kFirmwareWaitMs),
                         [&] { return Entered >= Count; });
  }
  void SleepMs(std::uint32_t Ms) override {
    {
      std::unique_lock<std::mutex> lock(Mutex);
      // Each sleep takes its number on entry and wakes WaitEntered before it blocks, so the test
      // knows the poll before it is over.
      const int mine = ++Entered;
      Cond.notify_all();
      // The wait is bounded: after ten real seconds the sleep goes on as if granted, so a failed
      // test cannot hang for good.
      Cond.wait_for(lock, std::chrono::milliseconds(kFirmwareWaitMs),
                    [&] { return !Held || Granted >= mine; });
    }
    // Fake time moves only once the sleep is let through, so a held task sees its time limits
    // stand still.
    Advance(Ms);
  }

 private:
  std::mutex Mutex;
  std::condition_variable Cond;
  // With Held false, sleeps return at once and only advance the fake time, which lets limits of
  // seconds pass in a moment.
  bool Held = false;
  int Entered = 0;
  int Granted = 0;
};

class KktRuntimeFirmwareTest : public ::testing::Test {
 protected:
  // The logs folder has to exist before the logger opens, and the emulator has to be started
  // before Registration asks for its port.
  void SetUp() override {
    fs::create_directories(Dir / "logs");
    FirmwareFile = platform::PathToUtf8(Dir / "firmware.bin");
    std::ofstream(Dir / "firmware.bin", std::ios::binary) << "firmware image";
    SetKktDriverClass({});
    Emu.Start(0);
    InitLogger(platform::PathToUtf8(Dir / "logs"), true, false, 0, 0);
  }
  void TearDown() override {
    // A failed test must not leave the task hanging in a held sleep.
    if (Clock) Clock->Free();
    // Ends an update the emulator may still be running, so that the task sees a terminal status at
    // its next poll.
    Emu.FinishFirmwareUpdate(0, "done");
    // The future is valid only if the test never collected the result. The wait comes before the
    // runtime is destroyed because the task thread is still using it.
    if (Update.valid()) IsReady(Update, kFirmwareWaitLimit);
    Runtime.reset();
    FinalizeLogger();
    Emu.Stop();
  }

  TKKTRegister Registration() const {
    TKKTRegister r;
    r.Name = "Firmware KKT";
    r.ConnectionParams.ConnectionType = "tcp";
    r.ConnectionParams.ProtocolType.SetValue(0);
    r.ConnectionParams.IpAddress.SetValue("127.0.0.1");
    // Read through Device, so a test can point the runtime at its own emulator before calling
    // Start.
    r.ConnectionParams.TcpPort.SetValue(Device->Port());
    r.ConnectionParams.ConnectionTimeoutMs = 3000;
    // PIoT is on in the registration, which makes the update's own connection, opened with it off,
    // tell itself apart from the worker's.
    r.PiotParams.Enabled = true;
    return r;
  }

  // A managed runtime, connected and with metrics after its first tick.
  void Start(std::int64_t TimeoutSec = 300, std::int64_t CancelTimeoutSec = 30,
             bool Managed = true) {
    // The runtime keeps a plain pointer to the clock, so the old runtime must go before its clock
    // is replaced.
    Runtime.reset();
    Clock = std::make_unique<TStepClock>();
    TKktRuntimeOptions o = DefaultKktRuntimeOptions();
    o.DataDir = platform::PathToUtf8(Dir);
    o.KktLogDir = platform::PathToUtf8(Dir / "logs" / "KKT");
    // Only the worker's first tick and its wake-ups run; tests tick by hand.
    o.ConnectionTickIntervalMs = 3600000;
    // Both limits are measured on the fake clock.
    o.FirmwareUpdateTimeoutSec = TimeoutSec;
    o.FirmwareCancelTimeoutSec = CancelTimeoutSec;
    Runtime = std::make_unique<TKktRuntime>("kkt-fw-1", Registration(), o, Managed, Clock.get());
    // A manual runtime is not waited for. For a managed one, waiting for the first metrics also
    // means the first tick is done and will not disturb what the test looks at.
    if (Managed) {
      ASSERT_TRUE(WaitUntil(
          [&] {
            const TKKTStatus s = Runtime->GetStatus();
            return s.Connected && s.MetricsStatus.LastAttemptSuccess;
          },
          kFirmwareWaitLimit, kFirmwarePollEvery));
    }
  }

  // CancelDelayMs is 0 for a device that honours a cancel at once and -1 for one that never does.
  // A StartResult other than 0 makes the device refuse the start.
  void Script(int CancelDelayMs, std::int32_t StartResult = 0) {
    kktemu::TFirmwareScript s;
    s.StartResult = StartResult;
    s.DurationMs = -1;  // runs until the test ends it
    s.CancelDelayMs = CancelDelayMs;
    Emu.SetFirmwareScript(s);
  }

  void RunUpdate(std::int32_t UpdateType = 1) {
    Update = std::async(std::launch::async, [this, UpdateType] {
      // The source is a single blank, and the log lines expected below say source=manual: a blank
      // source falls back to that word.
      return Runtime->UpdateFirmware(kTaskId, FirmwareFile, UpdateType, " ");
    });
  }
  // Collects the result once; afterwards the future is no longer valid and TearDown does not wait
  // for it.
  std::int32_t UpdateResult() {
    EXPECT_TRUE(IsReady(Update, kFirmwareWaitLimit));
    return Update.get();
  }

  // The server log so far (closes and reopens it; no runtime may be running).
  std::string TakeLog() {
    // Destroying the runtime first ends its threads, so no line is written while the logger is
    // closed.
    Runtime.reset();
    FinalizeLogger();
    const std::string text = ReadWholeFile(Dir / "logs" / "vessor.log");
    std::error_code ec;
    // The file is removed so that the next case of a loop searches only its own lines.
    fs::remove(Dir / "logs" / "vessor.log", ec);
    InitLogger(platform::PathToUtf8(Dir / "logs"), true, false, 0, 0);
    return text;
  }

  // What the last firmware run ended with (the runtime's last result may already
  // be the reconnecting worker's).
  std::pair<std::int32_t, std::string> TaskResult() {
    std::pair<std::int32_t, std::string> r{0, ""};
    // Looks the result up by task id, so a reconnect that finishes first cannot change what is
    // compared.
    EXPECT_TRUE(Runtime->GetServerTaskResult(kTaskId, r.first, r.second));
    return r;
  }

  std::string Line(const std::string& Head, const std::string& Rest) const {
    return Head + ": kkt_id=kkt-fw-1, task_id=" + kTaskId + Rest;
  }

  // Declared before Dir, which refers to its Path; members are initialised in this order.
  TTestTempDir TempDir{"vessor-firmware-test"};
  const fs::path& Dir = TempDir.Path;
  std::string FirmwareFile;
  kktemu::TEmulator Emu;
  kktemu::TEmulator* Device = &Emu;  // the device the runtime is registered for
  // Declared before Runtime so that it is destroyed after it, since the runtime uses the clock
  // until its end.
  std::unique_ptr<TStepClock> Clock;
  std::unique_ptr<TKktRuntime> Runtime;
  // Declared last and so destroyed first: the future of std::async waits for its thread in its
  // destructor, while the runtime is still there.
  std::future<std::int32_t> Update;
};

// ---- The status table -------------------------------------------------------------------

TEST_F(KktRuntimeFirmwareTest, DriverStatusesDecideTheOutcome) {
  struct TEnd {
    std::int32_t Status;
    std::string Text;
  };
  struct TCase {
    const char* Name;
    bool Cancel;        // a client cancels after the first poll
    int CancelDelayMs;  // 0: the device honours it at once; -1: never
    // Empty when the test does not end the update itself and the device's answer to the cancel
    // does.
    std::optional<TEnd> End;
    std::int32_t Result;
    std::string Stage;
    std::string Description;
  };
  // The status text becomes the description; with -3 and no text, the text of the start remains.
  // In the last case the device ignores the cancel and finishes with 0, and that counts as a
  // success, not as a cancellation.
  const std::vector<TCase> cases = {
      {"1 then 0", false, 0, TEnd{0, "Firmware update completed"}, 0, "finished",
       "Firmware update completed"},
      {"1 then 2", false, 0, TEnd{2, "Flash write failed"}, 2, "failed", "Flash write failed"},
      {"1 then -3 without text", false, 0, TEnd{-3, ""}, -3, "failed", "Firmware update started"},
      {"cancel then 2", true, 0, std::nullopt, 0, "cancelled", "Firmware update cancelled"},
      {"cancel then 0", true, -1, TEnd{0, "Firmware update completed"}, 0, "finished",
       "Firmware update completed"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Script(c.CancelDelayMs);
    Start();
    Clock->Hold();
    RunUpdate();
    // From here the task is stopped between its first and second poll, so the status read below
    // cannot change under the test.
    ASSERT_TRUE(Clock->WaitEntered(1));

    // Between polls the device belongs to the task.
    TKKTStatus s = Runtime->GetStatus();
    EXPECT_EQ(s.CurrentTask.TaskName, "update_firmware");
    EXPECT_EQ(s.CurrentTask.Progress, 50);
    EXPECT_EQ(s.CurrentTask.Stage, "Firmware update in progress");
    EXPECT_EQ(s.CurrentTask.DriverStatus, 1);
    EXPECT_TRUE(s.Busy);
    EXPECT_EQ(s.BusyReason, "task");
    EXPECT_TRUE(s.LockStatus.Locked);
    EXPECT_EQ(s.LockStatus.LockedBy, "vessor");
    EXPECT_EQ(s.LockStatus.ClientIp, "127.0.0.1");
    TBytes rx;
    // Refused at once as busy; it does not wait for the update to end.
    EXPECT_EQ(CodeOf([&] { Runtime->SendCommand("client", {0x10}, rx, 0); }), kRpcKktBusy);
    // The update owns the device's connection, opened without PIoT.
    EXPECT_EQ(Emu.LastProperty("PiotEnabled"), false);

    if (c.Cancel) {
      EXPECT_EQ(Runtime->CancelTask(kTaskId), 0);
      EXPECT_EQ(Runtime->GetStatus().CurrentTask.Stage, "cancel requested");
      // One grant lets exactly the second poll run, and that is where the requested cancel reaches
      // the device.
      Clock->Grant();
      // Only an update that ignores the cancel is sure to sleep again; one that is cancelled at
      // once may end without a second sleep.
      if (c.End) {
        ASSERT_TRUE(Clock->WaitEntered(2));
        EXPECT_EQ(Runtime->GetStatus().CurrentTask.Stage,
                  "cancelling: Firmware update in progress");
        EXPECT_TRUE(Emu.FirmwareCancelRequested());
      }
    }
    // Set before the clock is freed, so the next poll already finds the final status.
    if (c.End) Emu.FinishFirmwareUpdate(c.End->Status, c.End->Text);
    Clock->Free();

    EXPECT_EQ(UpdateResult(), c.Result);
    s = Runtime->GetStatus();
    EXPECT_FALSE(s.Busy);
    EXPECT_FALSE(s.CurrentTask.Active);
    EXPECT_FALSE(s.LockStatus.Locked);
    EXPECT_EQ(TaskResult(), std::make_pair(c.Result, c.Description));
    // The device must have seen a cancel exactly in the cases that asked for one.
    EXPECT_EQ(Emu.FirmwareCancelRequested(), c.Cancel);
    // The gate is open again: the woken worker reconnects with the device's PIoT.
    EXPECT_TRUE(WaitUntil([&] { return Runtime->GetStatus().Connected; }, kFirmwareWaitLimit, kFirmwarePollEvery));
    EXPECT_EQ(Emu.LastProperty("PiotEnabled"), true);

    const std::string log = TakeLog();
    // The log line follows the result code, not the stage: a client's cancel ends with 0 and is
    // logged as finished with stage=cancelled.
    if (c.Result == 0) {
      EXPECT_NE(log.find(Line("Firmware update finished", ", source=manual, file=" + FirmwareFile +
                                                              ", stage=" + c.Stage +
                                                              ", description=" + c.Description)),
                std::string::npos)
          << log;
    } else {
      EXPECT_NE(log.find(Line("Firmware update failed",
                              ", source=manual, file=" + FirmwareFile + ", result_code=" +
                                  std::to_string(c.Result) + ", description=" + c.Description)),
                std::string::npos)
          << log;
    }
    if (c.Cancel) {
      EXPECT_NE(log.find(Line("Firmware cancel request sent", ", reason=client_request")),
                std::string::npos);
    }
  }
}

TEST_F(KktRuntimeFirmwareTest, UpdateTypeChoosesTheDriverMethod) {
  struct TCase {
    std::int32_t UpdateType;
    std::int32_t DeviceConnectionType;
    std::int32_t Method;
  };
  // 100 asks the metrics which way the device is attached.
  const std::vector<TCase> cases = {{100, 0, 1}, {100, 5, 0}, {0, 0, 0}, {1, 5, 1}, {7, 0, 7}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.UpdateType) + "/" + std::to_string(c.DeviceConnectionType));
    kktemu::TDeviceConfig config;
    config.DeviceConnectionType = c.DeviceConnectionType;
    // The update needs no help from the test to end, unlike the scripts with a duration of -1.
    config.Firmware.DurationMs = 0;
    kktemu::TEmulator device(config);
    device.Start(0);
    Device = &device;
    Start();
    RunUpdate(c.UpdateType);
    EXPECT_EQ(UpdateResult(), 0);
    EXPECT_EQ(device.LastProperty("FirmwareUpdateType"), c.Method);
    // The runtime goes before the local emulator it talks to, and Device is set back so that it
    // does not point at a destroyed object.
    Runtime.reset();
    Device = &Emu;
  }
}

// ---- Refusals and the start ---------------------------------------------------------------

TEST_F(KktRuntimeFirmwareTest, MissingFileIsRefusedWithNothingChanged) {
  Start();
  // The whole status is compared as JSON, so a refusal that left a task, a lock or a last result
  // behind would show. Start has already waited for the first tick, and the next is an hour away.
  const TJson before = KKTStatusToJson(Runtime->GetStatus());
  const std::uint64_t operations = Emu.OperationCount();
  const std::string missing = platform::PathToUtf8(Dir / "missing.bin");
  std::string message;
  EXPECT_EQ(CodeOf([&] { Runtime->UpdateFirmware(kTaskId, missing, 1, "manual"); }, &message),
            kRpcInvalidParams);
  // The path as every quote of client text is cut (a temporary folder's path may be long).
  EXPECT_EQ(message, "Firmware file not found: " + QuoteClientText(missing));
  EXPECT_EQ(KKTStatusToJson(Runtime->GetStatus()), before);
  // An unchanged count shows that the file was checked before anything was sent to the device.
  EXPECT_EQ(Emu.OperationCount(), operations);
}

TEST_F(KktRuntimeFirmwareTest, HeldDeviceIsRefused) {
  Start();
  // A client's lock and a running task are refused with different codes: locked here, busy for the
  // second update below.
  Runtime->LockForClient("client-session", "127.0.0.1", "", 60000, "");
  EXPECT_EQ(CodeOf([&] { Runtime->UpdateFirmware(kTaskId, FirmwareFile, 1, "manual"); }),
            kRpcKktLocked);
  Runtime->UnlockForClient("client-session");

  // Another firmware task holds the device.
  Script(0);
  Clock->Hold();
  RunUpdate();
  ASSERT_TRUE(Clock->WaitEntered(1));
  std::string message;
  EXPECT_EQ(CodeOf([&] { Runtime->UpdateFirmware("other", FirmwareFile, 1, "manual"); }, &message),
            kRpcKktBusy);
  EXPECT_EQ(message, "KKT is busy with server task");
  // The refused update must not have replaced the running task's entry.
  EXPECT_EQ(Runtime->GetStatus().CurrentTask.TaskId, kTaskId);
  Emu.FinishFirmwareUpdate(0, "Firmware update completed");
  Clock->Free();
  EXPECT_EQ(UpdateResult(), 0);
}

TEST_F(KktRuntimeFirmwareTest, StartRefusedByTheDeviceFailsToStart) {
  // Start result 9 makes the device refuse the update, and the same 9 is expected as the task's
  // result.
  Script(0, 9);
  Start();
  RunUpdate();
  EXPECT_EQ(UpdateResult(), 9);
  const TKKTStatus s = Runtime->GetStatus();
  EXPECT_FALSE(s.Busy);
  EXPECT_FALSE(s.LockStatus.Locked);
  // The woken worker reconnects and writes its own last result; the task's stays.
  EXPECT_TRUE(WaitUntil([&] { return Runtime->GetStatus().Connected; }, kFirmwareWaitLimit, kFirmwarePollEvery));
  std::int32_t code = 0;
  std::string description;
  // The id is given in upper case because task ids are compared without regard to case.
  ASSERT_TRUE(Runtime->GetServerTaskResult("FW-TASK-1", code, description));
  EXPECT_EQ(code, 9);
  EXPECT_EQ(description, "Firmware update start refused");
  EXPECT_FALSE(Runtime->GetServerTaskResult("other", code, description));
  const std::string log = TakeLog();
  EXPECT_NE(log.find(Line("Firmware update failed to start",
                          ", source=manual, file=" + FirmwareFile +
                              ", result_code=9, description=Firmware update start refused")),
            std::string::npos)
      << log;
}

// A cancellation or a stop that comes while the task waits for the device never
// starts the updater and leaves the connection alone.
TEST_F(KktRuntimeFirmwareTest, CancelBeforeTheStartNeverStartsTheUpdater) {
  struct TCase {
    const char* Name;
    bool Stop;
    std::int32_t Result;
    std::string Description;
  };
  const std::vector<TCase> cases = {
      {"client", false, 0, "Firmware update cancelled before native start"},
      {"server stop", true, -1, "Firmware update cancelled before native start: server stopping"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Start();
    // The hung device keeps the client's command in progress, so the update is accepted but has to
    // wait for its turn.
    Emu.Hang();
    TBytes rx;
    auto command =
        std::async(std::launch::async, [&] { return Runtime->SendCommand("A", {0x10}, rx, 0); });
    ASSERT_TRUE(WaitUntil(
        [&] { return Runtime->GetStatus().CurrentTask.Stage == "waiting for KKT response"; },
        kFirmwareWaitLimit, kFirmwarePollEvery));
    // The update would open its own connection without PIoT, so an unchanged count later shows
    // that it never got that far.
    const std::uint64_t connections = Emu.ConnectionCount();
    RunUpdate();
    // The stage "starting" shows the update is registered and can be cancelled, while the command
    // still occupies the device.
    ASSERT_TRUE(WaitUntil(
        [&] {
          const TTaskStatus t = Runtime->GetStatus().CurrentTask;
          return t.TaskName == "update_firmware" && t.Stage == "starting";
        },
        kFirmwareWaitLimit, kFirmwarePollEvery));
    if (c.Stop) {
      // A stop ends the waiting update with -1, whereas a client's cancel ends it with 0.
      Runtime->RequestStop();
    } else {
      EXPECT_EQ(Runtime->CancelTask(kTaskId), 0);
    }
    // Released only after the cancel or stop is in place; the other way round the updater could
    // start first.
    Emu.Release();
    ASSERT_TRUE(IsReady(command, kFirmwareWaitLimit));
    // The command that was already running still completes normally.
    EXPECT_EQ(command.get(), 0);
    EXPECT_EQ(UpdateResult(), c.Result);
    const TKKTStatus s = Runtime->GetStatus();
    EXPECT_FALSE(s.Busy);
    EXPECT_FALSE(s.LockStatus.Locked);
    EXPECT_EQ(s.LastResultDescription, c.Description);
    const auto ops = Emu.OperationLog();
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "StartFirmwareUpdate"), 0);
    EXPECT_EQ(Emu.ConnectionCount(), connections);
    const std::string log = TakeLog();
    const std::string rest = ", source=manual, file=" + FirmwareFile;
    if (c.Stop) {
      EXPECT_NE(log.find(Line("Firmware update failed",
                              rest + ", result_code=-1, description=" + c.Description)),
                std::string::npos)
          << log;
    } else {
      EXPECT_NE(log.find(Line("Firmware update finished",
                              rest + ", stage=cancelled, description=" + c.Description)),
                std::string::npos)
          << log;
    }
  }
}

// ---- Time limits and the quarantine ---------------------------------------------------------

TEST_F(KktRuntimeFirmwareTest, TimeoutCancelsTheUpdateAndFails) {
  // The device honours the cancel at once, so the limit of 30 seconds for the cancellation is not
  // reached.
  Script(0);
  Start(1, 30);
  RunUpdate();
  // The device reports a cancelled update here too, but because the time limit asked for it, the
  // result is -1 and not the 0 of a client's cancel.
  EXPECT_EQ(UpdateResult(), -1);
  const TKKTStatus s = Runtime->GetStatus();
  EXPECT_FALSE(s.Busy);
  EXPECT_FALSE(s.LockStatus.Locked);
  EXPECT_EQ(TaskResult(), std::make_pair(-1, std::string("Firmware update timeout after 1 sec")));
  EXPECT_TRUE(Emu.FirmwareCancelRequested());
  const std::string log = TakeLog();
  EXPECT_NE(log.find(Line("Firmware update timeout reached",
                          ", timeout_sec=1; requesting native cancellation and keeping KKT busy "
                          "until terminal status")),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(Line("Firmware cancel request sent", ", reason=timeout")), std::string::npos);
}

TEST_F(KktRuntimeFirmwareTest, LateSuccessAfterTheTimeoutIsSuccess) {
  // The device ignores the cancel, so the update is still running after the timeout and can finish
  // successfully.
  Script(-1);
  Start(1, 30);
  Clock->Hold();
  RunUpdate();
  // Polls at 0 and 500 ms; the third, at 1000 ms, times out and asks to cancel.
  ASSERT_TRUE(Clock->WaitEntered(1));
  // Each grant advances the fake clock by one poll pause of 500 ms, so the limit of 1 second is
  // met at the third poll.
  Clock->Grant();
  ASSERT_TRUE(Clock->WaitEntered(2));
  Clock->Grant();
  ASSERT_TRUE(Clock->WaitEntered(3));
  EXPECT_EQ(Runtime->GetStatus().CurrentTask.Stage,
            "timed out; firmware cleanup pending: Firmware update in progress");
  // The failure is only provisional: the status 0 that comes next replaces it in the task's
  // result.
  EXPECT_EQ(Runtime->GetStatus().CurrentTask.ResultCode, -1);
  Emu.FinishFirmwareUpdate(0, "Firmware update completed");
  Clock->Free();
  EXPECT_EQ(UpdateResult(), 0);
  EXPECT_EQ(TaskResult(), std::make_pair(0, std::string("Firmware update completed")));
}

TEST_F(KktRuntimeFirmwareTest, CancellationNeverHonouredEndsInQuarantineUntilAStatusClearsIt) {
  struct TCase {
    const char* Name;
    bool ByTimeout;  // else a client cancels
    std::string Description;
    // True unless a case says otherwise; only the manual mode case sets it to false.
    bool Managed = true;
  };
  const std::vector<TCase> cases = {
      {"client", false,
       "Firmware cancellation timeout after 2 sec; native updater is still running; firmware "
       "quarantine remains active"},
      {"timeout", true,
       "Firmware update timeout after 1 sec; native cancellation did not become terminal within "
       "2 sec; firmware quarantine remains active"},
      {"client, manual mode", false,
       "Firmware cancellation timeout after 2 sec; native updater is still running; firmware "
       "quarantine remains active",
       false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Script(-1);
    // The client cases get 300 seconds for the update, so the cancel limit of 2 seconds runs out
    // first. The timeout case needs 1 second for the update and then the same 2 for the cancel.
    Start(c.ByTimeout ? 1 : 300, 2, c.Managed);
    // A client's cancel has to land after the updater has started, so the clock is held for it;
    // the timeout case simply runs through.
    if (!c.ByTimeout) Clock->Hold();
    RunUpdate();
    if (!c.ByTimeout) {
      ASSERT_TRUE(Clock->WaitEntered(1));
      EXPECT_EQ(Runtime->CancelTask(kTaskId), 0);
      Clock->Free();
    }
    // The call returns although the updater still runs; from here the connection worker watches
    // the device.
    EXPECT_EQ(UpdateResult(), -1);

    TKKTStatus s = Runtime->GetStatus();
    EXPECT_EQ(s.LastResultCode, -1);
    EXPECT_EQ(s.LastResultDescription, c.Description);
    EXPECT_TRUE(s.Busy);
    EXPECT_EQ(s.BusyReason, "firmware_quarantine");
    EXPECT_EQ(s.CurrentTask.TaskName, "firmware_quarantine");
    EXPECT_EQ(s.CurrentTask.TaskId, kTaskId);
    // Only the start of the stage is compared, because the woken worker may already have put its
    // own status text behind it.
    EXPECT_EQ(s.CurrentTask.Stage.rfind("firmware quarantine active: ", 0), 0u);
    EXPECT_TRUE(s.LockStatus.Locked);
    EXPECT_EQ(s.LockStatus.LockedBy, "vessor");
    // The 3000 ms asked for are shortened to the quarantine's own interval.
    EXPECT_EQ(Runtime->GetConnectionWorkerDelay(3000), 500);
    TBytes rx;
    EXPECT_EQ(CodeOf([&] { Runtime->SendCommand("client", {0x10}, rx, 0); }), kRpcKktBusy);
    // Even an administrator's unlock and a second cancel are refused: only a final status from the
    // device ends the quarantine.
    EXPECT_EQ(CodeOf([&] { Runtime->AdminUnlock(); }), kRpcKktBusy);
    EXPECT_EQ(CodeOf([&] { Runtime->CancelTask(kTaskId); }), kRpcKktBusy);
    // The woken worker polls the quarantine every 500 ms (in manual mode too); while
    // the updater runs, it stays.
    EXPECT_TRUE(WaitUntil(
        [&] {
          // This exact text comes from a status poll, so seeing it shows that the worker has
          // polled and kept the quarantine.
          return Runtime->GetStatus().CurrentTask.Stage ==
                 "firmware quarantine active: Firmware update in progress";
        },
        kFirmwareWaitLimit, kFirmwarePollEvery));
    EXPECT_TRUE(Runtime->GetStatus().LockStatus.Locked);

    // The updater ends: the next poll clears the quarantine; a managed device is
    // connected again.
    Emu.FinishFirmwareUpdate(0, "Firmware update completed");
    EXPECT_TRUE(WaitUntil([&] { return !Runtime->GetStatus().Busy; }, kFirmwareWaitLimit, kFirmwarePollEvery));
    EXPECT_FALSE(Runtime->GetStatus().LockStatus.Locked);
    if (c.Managed) {
      EXPECT_TRUE(
          WaitUntil([&] { return Runtime->GetStatus().Connected; }, kFirmwareWaitLimit, kFirmwarePollEvery));
    } else {
      // In manual mode clearing the quarantine frees the device but does not connect it.
      EXPECT_FALSE(Runtime->GetStatus().Connected);
    }

    const std::string log = TakeLog();
    EXPECT_NE(log.find("[ERROR]"), std::string::npos);
    EXPECT_NE(log.find(Line("Firmware cancellation timeout", ", cancel_timeout_sec=2")),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(Line("Firmware quarantine cleared",
                            ", driver_status=0, message=Firmware update completed")),
              std::string::npos)
        << log;
  }
}

TEST_F(KktRuntimeFirmwareTest, RaisingStatusPollsKeepTheDeviceUntilQuarantine) {
  Script(-1);
  // A limit of 1 second for the update and 2 for the cancel lets the failing polls run into the
  // quarantine in about 3 seconds of fake time.
  Start(1, 2);
  Clock->Hold();
  RunUpdate();
  ASSERT_TRUE(Clock->WaitEntered(1));
  kktemu::TOperationScript broken;
  // Only the status operation is made to fail; the start and the first poll have already
  // succeeded.
  broken.ResultCode = 7;
  broken.Description = "Status unavailable";
  Emu.SetOperation("FirmwareStatus", broken);
  Clock->Grant();
  ASSERT_TRUE(Clock->WaitEntered(2));
  // Not released: the updater may still run.
  TKKTStatus s = Runtime->GetStatus();
  EXPECT_EQ(s.CurrentTask.TaskName, "update_firmware");
  // The last status that could be read is kept: a failed poll says nothing about whether the
  // updater ended.
  EXPECT_EQ(s.CurrentTask.DriverStatus, 1);
  EXPECT_EQ(s.CurrentTask.Stage, "Firmware status poll failed: Status unavailable");
  EXPECT_TRUE(s.LockStatus.Locked);
  Clock->Free();
  EXPECT_EQ(UpdateResult(), -1);
  s = Runtime->GetStatus();
  EXPECT_EQ(s.BusyReason, "firmware_quarantine");
  EXPECT_TRUE(s.LockStatus.Locked);

  // Readable again and ended: the quarantine clears.
  Emu.ClearOperation("FirmwareStatus");
  // Ended only after the status can be read again: the quarantine needs a poll that succeeds, and
  // a failing one leaves it in place.
  Emu.FinishFirmwareUpdate(0, "Firmware update completed");
  EXPECT_TRUE(WaitUntil([&] { return !Runtime->GetStatus().Busy; }, kFirmwareWaitLimit, kFirmwarePollEvery));
  EXPECT_FALSE(Runtime->GetStatus().LockStatus.Locked);
}

// ---- Stop ---------------------------------------------------------------------------------

TEST_F(KktRuntimeFirmwareTest, StopDuringAnUpdateSendsTheCancel) {
  struct TCase {
    const char* Name;
    int CancelDelayMs;
    bool Quarantine;
  };
  const std::vector<TCase> cases = {{"honoured", 0, false}, {"never honoured", -1, true}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Script(c.CancelDelayMs);
    Start(300, 2);
    Clock->Hold();
    RunUpdate();
    ASSERT_TRUE(Clock->WaitEntered(1));
    // Asked for while the task is held between two polls, so the next poll is the one that passes
    // the stop on to the device.
    Runtime->RequestStop();
    Clock->Free();
    // A stopped update is no success.
    EXPECT_EQ(UpdateResult(), -1);
    EXPECT_TRUE(Emu.FirmwareCancelRequested());
    const TKKTStatus s = Runtime->GetStatus();
    // An empty reason means the device is free again; a cancel that is ignored leads to the
    // quarantine even during a stop.
    EXPECT_EQ(s.BusyReason, c.Quarantine ? "firmware_quarantine" : "");
    EXPECT_EQ(s.LastResultDescription,
              c.Quarantine ? "Firmware cancellation timeout after 2 sec; native updater is still "
                             "running; firmware quarantine remains active"
                           : "Firmware update cancelled");
    const std::string log = TakeLog();
    EXPECT_NE(log.find(Line("Firmware cancel request sent", ", reason=server_stop")),
              std::string::npos)
        << log;
    if (!c.Quarantine) {
      EXPECT_NE(log.find(Line("Firmware update failed",
                              ", source=manual, file=" + FirmwareFile +
                                  ", result_code=-1, description=" + "Firmware update cancelled")),
                std::string::npos);
    }
    // Ends the update the second case leaves running in the emulator; the runtime is already gone
    // by then, so nothing polls it.
    Emu.FinishFirmwareUpdate(0, "done");
  }
}

}  // namespace
}  // namespace vessor
