/*
 * Drives the host thread against an emulated device and checks which thread runs the work, in what
 * order, and what comes back. Each test builds a fresh emulator, call log and host, connects where
 * it needs a driver, then submits work through the same blocking calls that callers use. To catch
 * the host at an exact moment, tests park its thread in a native operation or in the queue-empty
 * hook, queue more work from async threads and then let it go. The second fixture starts a
 * firmware update that ends only when told to, and probes the gate with ordinary sends.
 */
#include "server/runtime/kkt_driver_thread_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>

#include "emulator/kktemu.h"
#include "server/platform/thread.h"
#include "server/testing/kkt_driver_support.h"
#include "server/testing/wait.h"

namespace vessor {
namespace {

using namespace std::chrono_literals;
using platform::TKktDriverCallLog;
using testing_support::EmulatorParams;
using testing_support::RecordedSettings;

// Upper bound for waits on another thread. A passing run returns as soon as the event occurs, so
// the length matters only when something is stuck.
constexpr auto kHostWait = 20s;

// Lifts protected members into public view, so a test can submit a request it built itself and see
// when another thread's request has reached the queue.
class TTestHost : public TKktDriverThreadHost {
 public:
  using TKktDriverThreadHost::IsAccepting;
  using TKktDriverThreadHost::QueuedRequestCount;
  using TKktDriverThreadHost::SetQueueFoundEmptyHook;
  using TKktDriverThreadHost::SubmitRequest;
  using TKktDriverThreadHost::TKktDriverThreadHost;
};

// Holds the host thread inside a native operation until released.
class TBlockingHandler : public IKktDriverThreadNativeOperationHandler {
 public:
  // Adds 40 to the driver's result code so that a run is visible: after a successful call the
  // result is 0 + 40 = 40, while a request that never ran keeps its initial 0.
  std::int32_t RunNativeOperation(IKktDriverNativeServices& Services) override {
    ThreadId = platform::CurrentThreadId();
    // Tells the test that the host thread is now occupied. A promise can be set only once, so each
    // handler instance serves a single request.
    Started.set_value();
    // Returns at once if Release was set beforehand; otherwise the host thread stays here and
    // later requests pile up in the queue.
    Release.get_future().wait_for(kHostWait);
    return Services.GetResultCode() + 40;
  }
  std::promise<void> Started;
  std::promise<void> Release;
  std::uint64_t ThreadId = 0;
};

class KktDriverThreadHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Emu.Start();
    Log = std::make_shared<TKktDriverCallLog>();
    Host = std::make_unique<TTestHost>("kkt-1", RecordedSettings(Log));
  }
  // Connects without a prior CreateDriver, since the host makes the driver on demand. The odd
  // starting code 99 shows that the 0 was really written by the call.
  void Connect() {
    std::int32_t code = 99;
    std::string desc;
    ASSERT_EQ(Host->Connect(EmulatorParams(Emu.Port(), TimeoutMs), false, "", code, desc), 0);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(desc, "Connected");
  }
  // A failure reported by the driver comes back as the return value, such as -1 on a lost link; a
  // request the host refuses raises instead, which SendError turns into text.
  std::int32_t Send(const TBytes& Tx, TBytes* Rx = nullptr) {
    TBytes rx;
    std::int64_t elapsed = -1;
    std::int32_t code = 0;
    std::string desc;
    std::int32_t rc = Host->SendCommand(Tx, rx, 1000, elapsed, code, desc);
    if (Rx) *Rx = rx;
    return rc;
  }
  std::string SendError(const TBytes& Tx) {
    try {
      Send(Tx);
      return "no error";
    } catch (const std::runtime_error& e) {
      return e.what();
    }
  }

  kktemu::TEmulator Emu;
  std::shared_ptr<TKktDriverCallLog> Log;
  // Declared after Emu and Log, so it is destroyed first: the host thread disconnects and ends
  // while the emulator and the log still exist.
  std::unique_ptr<TTestHost> Host;
  std::int32_t TimeoutMs = 3000;  // the device time-out written by Connect
};

TEST_F(KktDriverThreadHostTest, RunsEveryCallOnItsOwnThread) {
  EXPECT_FALSE(Host->IsDriverCreated());
  Connect();
  EXPECT_TRUE(Host->IsDriverCreated());
  TBytes rx;
  EXPECT_EQ(Send({0xFC}, &rx), 0);
  EXPECT_EQ(rx, (TBytes{0xFC, 0x00}));
  std::int32_t code = 0;
  std::string desc;
  EXPECT_EQ(Host->CheckConnection(code, desc), 0);
  TKKTMetrics m;
  Host->ReadMetrics(m);
  EXPECT_EQ(m.KktSerialNumber, "0012345678901234");
  std::int32_t ecr = -1;
  EXPECT_EQ(Host->GetEcrStatus(ecr, code, desc), 0);
  EXPECT_EQ(ecr, 2);
  EXPECT_EQ(Host->WriteTables("t.json", code, desc), kTableWriteNotSupported);
  EXPECT_EQ(desc, "Table write is not supported by this driver binding");
  // The emulated driver object raises on any other thread; it was made on the host's.
  auto handler = std::make_shared<TBlockingHandler>();
  // Released before submitting, because SubmitRequest blocks this very thread and nobody else
  // could release the handler meanwhile.
  handler->Release.set_value();
  TKktDriverHostRequest r(TKktDriverHostRequestKind::NativeOperation);
  r.NativeHandler = handler;
  Host->SubmitRequest(r);
  EXPECT_NE(handler->ThreadId, platform::CurrentThreadId());
  EXPECT_EQ(r.Result, 40);
  EXPECT_EQ(r.DriverResultCode, 0);
}

TEST_F(KktDriverThreadHostTest, RequestsRunInQueueOrder) {
  Connect();
  auto handler = std::make_shared<TBlockingHandler>();
  auto blocker = std::async(std::launch::async, [&] {
    TKktDriverHostRequest r(TKktDriverHostRequestKind::NativeOperation);
    r.NativeHandler = handler;
    Host->SubmitRequest(r);
    return r.Result;
  });
  handler->Started.get_future().wait_for(kHostWait);
  std::vector<std::future<std::int32_t>> sends;
  for (std::uint8_t b = 1; b <= 3; ++b) {
    sends.push_back(std::async(std::launch::async, [this, b] { return Send({b}); }));
    // Waits until this send is queued before starting the next, otherwise the three threads could
    // queue in any order. The running blocker is not counted, so the count equals b: 1, 2, 3.
    ASSERT_TRUE(WaitUntil([&] { return Host->QueuedRequestCount() == b; }));
  }
  // Drops the lines logged by Connect while the host thread is still held, so what follows comes
  // from the queued sends.
  Log->Clear();
  handler->Release.set_value();
  EXPECT_EQ(GetWithin(blocker, kHostWait), 40);
  for (auto& f : sends) EXPECT_EQ(GetWithin(f, kHostWait), 0);
  std::vector<std::string> frames;
  for (const auto& line : Log->Lines())
    if (line.rfind("put TransferHex", 0) == 0) frames.push_back(line);
  EXPECT_EQ(frames, (std::vector<std::string>{"put TransferHex=\"01\"", "put TransferHex=\"02\"",
                                              "put TransferHex=\"03\""}));
}

TEST_F(KktDriverThreadHostTest, StopRunsQueuedRequestsThenRefusesNewOnes) {
  Connect();
  auto handler = std::make_shared<TBlockingHandler>();
  auto blocker = std::async(std::launch::async, [&] {
    TKktDriverHostRequest r(TKktDriverHostRequestKind::NativeOperation);
    r.NativeHandler = handler;
    Host->SubmitRequest(r);
  });
  handler->Started.get_future().wait_for(kHostWait);
  auto queued = std::async(std::launch::async, [this] { return Send({0x05}); });
  ASSERT_TRUE(WaitUntil([&] { return Host->QueuedRequestCount() == 1; }));
  auto stopper = std::async(std::launch::async, [this] { Host->Stop(); });
  // Stop must still be waiting here, since the host thread is held and one request is queued
  // behind it.
  EXPECT_EQ(stopper.wait_for(50ms), std::future_status::timeout);
  handler->Release.set_value();
  GetWithin(blocker, kHostWait);
  EXPECT_EQ(GetWithin(queued, kHostWait), 0);
  GetWithin(stopper, kHostWait);
  // Disconnect as the last operation shows that the queued send ran before the driver was shut
  // down.
  EXPECT_EQ(Emu.OperationLog().back(), "Disconnect");
  EXPECT_FALSE(Host->IsDriverCreated());
  EXPECT_EQ(SendError({0x01}), "KKT driver thread host is stopping");
  Host->Stop();  // a second call returns at once
}

// A request queued just before Stop, while the host thread has found the queue
// empty and not yet looked at the stop request, still runs: no submitter is left
// waiting for a thread that has ended.
TEST_F(KktDriverThreadHostTest, RequestQueuedAsTheThreadFindsTheQueueEmptyStillRuns) {
  Connect();
  std::promise<std::int32_t> sent;
  auto sentResult = sent.get_future();
  std::future<void> sender;
  std::future<void> stopper;
  std::promise<void> hookDone;
  auto hookReturned = hookDone.get_future();
  std::atomic<bool> armed{true};
  // No request is queued after this call, so the test relies on installing the hook to make an
  // idle host look at its queue again.
  Host->SetQueueFoundEmptyHook([&] {
    // The host finds the queue empty again after running the send; the exchange lets the scenario
    // play only once.
    if (!armed.exchange(false)) return;
    // Between the host's look at the queue and its look at the stop request: a
    // request arrives, then Stop closes the queue.
    sender = std::async(std::launch::async, [&] {
      // The result travels through a promise made before the hook, so the test thread can wait for
      // it without touching sender, which the host thread assigns.
      try {
        sent.set_value(Send({0x07}));
      } catch (...) {
        sent.set_exception(std::current_exception());
      }
    });
    WaitUntil([&] { return Host->QueuedRequestCount() == 1; });
    stopper = std::async(std::launch::async, [this] { Host->Stop(); });
    // Holds the host thread in the hook until Stop has closed the queue, so both the request and
    // the stop are pending when it goes on.
    WaitUntil([&] { return !Host->IsAccepting(); });
    hookDone.set_value();
  });
  GetWithin(hookReturned, kHostWait);
  EXPECT_EQ(GetWithin(sentResult, kHostWait), 0);
  GetWithin(stopper, kHostWait);
  sender.wait();
  EXPECT_EQ(Emu.OperationLog().back(), "Disconnect");
}

TEST_F(KktDriverThreadHostTest, DisconnectOutcomes) {
  std::int32_t code = 7;
  std::string desc;
  // Without a driver, disconnecting succeeds and creates none; the stale code 7 is overwritten
  // with 0.
  EXPECT_EQ(Host->Disconnect(code, desc), 0);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(desc, "Driver is not created");
  EXPECT_EQ(Host->DisconnectAndDestroy(code, desc), 0);
  EXPECT_EQ(desc, "Driver is not created");
  EXPECT_FALSE(Host->IsDriverCreated());

  Connect();
  EXPECT_EQ(Host->DisconnectAndDestroy(code, desc), 0);
  EXPECT_EQ(desc, "Disconnected");
  EXPECT_FALSE(Host->IsDriverCreated());
  Connect();  // a later request makes a new driver
  EXPECT_TRUE(Host->IsDriverCreated());
}

TEST_F(KktDriverThreadHostTest, FailingDisconnectStillDestroys) {
  // A separate host whose driver is set up to fail Disconnect. The failure is returned as -1
  // rather than raised, and the driver is gone all the same.
  TKktDriverThreadHost host("kkt-2", RecordedSettings(Log, {"Disconnect"}));
  std::int32_t code = 0;
  std::string desc;
  ASSERT_EQ(host.Connect(EmulatorParams(Emu.Port()), false, "", code, desc), 0);
  EXPECT_EQ(host.DisconnectAndDestroy(code, desc), -1);
  EXPECT_EQ(code, -1);
  EXPECT_EQ(desc, "Disconnect failed in the driver");
  EXPECT_FALSE(host.IsDriverCreated());
}

TEST_F(KktDriverThreadHostTest, ConnectFailureReachesTheCallerWithEmptyOutputs) {
  TConnectionParams p = EmulatorParams(Emu.Port());
  p.ConnectionType = "com_port";
  p.ComPort = TOptional<std::string>::Some("COM");
  std::int32_t code = 5;
  std::string desc = "old";
  try {
    Host->Connect(p, false, "", code, desc);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Connect failed at configure_windows_driver: ", 0), 0u);
  }
  // Outputs are handed over before the error is raised, so the old values 5 and "old" are replaced
  // even though the call threw.
  EXPECT_EQ(code, 0);
  EXPECT_EQ(desc, "");
}

TEST_F(KktDriverThreadHostTest, LosingTheLinkEndToEnd) {
  Connect();
  EXPECT_EQ(Send({0xFC}), 0);
  Emu.DropNow();
  std::int32_t code = 0;
  std::string desc;
  // The drop may not be noticed at once, so the check is repeated until it reports -1.
  ASSERT_TRUE(WaitUntil([&] { return Host->CheckConnection(code, desc) == -1; }));
  EXPECT_EQ(code, -1);
  EXPECT_EQ(Send({0xFC}), -1);
}

class KktDriverFirmwareGateTest : public KktDriverThreadHostTest {
 protected:
  void SetUp() override {
    KktDriverThreadHostTest::SetUp();
    File = std::filesystem::temp_directory_path() /
           ("vessor_gate_" + std::to_string(platform::CurrentThreadId()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".bin");
    std::ofstream(File) << "fw";
    kktemu::TFirmwareScript s;
    s.DurationMs = -1;  // runs until the test ends it
    Emu.SetFirmwareScript(s);
    // Must precede Connect, which passes this value to the device.
    TimeoutMs = 300;  // a held-back answer times out soon
    Connect();
  }
  void TearDown() override {
    // Ends the host thread and its driver before the firmware file is removed.
    Host.reset();
    std::filesystem::remove(File);
  }
  void Start() {
    std::int32_t status = 0, code = 0;
    std::string text, desc;
    ASSERT_EQ(Host->StartFirmwareUpdate(File.string(), 1, status, text, code, desc), 0);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(text, "Firmware update started");
    EXPECT_EQ(desc, "Firmware update started");
  }
  // Raises when the status cannot be read. A successful poll is also how the host learns that the
  // update has ended.
  std::int32_t Poll() {
    std::int32_t status = 0, code = 0;
    std::string text, desc;
    Host->GetFirmwareUpdateStatus(status, text, code, desc);
    return status;
  }
  std::filesystem::path File;
};

TEST_F(KktDriverFirmwareGateTest, OnlyStatusAndCancelPassWhileAnUpdateRuns) {
  Start();
  EXPECT_EQ(SendError({0xFC}), "KKT driver host is busy with firmware update");
  std::int32_t code = 0;
  std::string desc;
  EXPECT_THROW(Host->Disconnect(code, desc), std::runtime_error);
  EXPECT_THROW(Host->DisconnectAndDestroy(code, desc), std::runtime_error);
  EXPECT_EQ(Poll(), 1);
  EXPECT_EQ(Host->CancelFirmwareUpdate(code, desc), 0);
  EXPECT_EQ(desc, "Firmware cancellation requested");
  EXPECT_TRUE(Emu.FirmwareCancelRequested());
  // Cancelling only asks the device to stop; the gate stays shut until a poll sees a final status.
  EXPECT_EQ(SendError({0xFC}), "KKT driver host is busy with firmware update");
  Emu.FinishFirmwareUpdate(3, "Flash failed");
  // Status 3 ends the update for the host, so the send after it passes.
  EXPECT_EQ(Poll(), 3);
  EXPECT_EQ(Send({0xFC}), 0);
  EXPECT_EQ(Host->CancelFirmwareUpdate(code, desc), kktemu::kNoFirmwareUpdate);
  EXPECT_EQ(desc, "CancelFirmwareUpdate failed with result_code=4");
}

TEST_F(KktDriverFirmwareGateTest, AFailedStartLeavesTheGateOpen) {
  std::int32_t status = 0, code = 0;
  std::string text, desc;
  // A start the driver rejects is returned, not raised, with status 2 and the same message in both
  // texts.
  EXPECT_EQ(Host->StartFirmwareUpdate("", 1, status, text, code, desc),
            kktemu::kFirmwareFileMissing);
  EXPECT_EQ(status, 2);
  EXPECT_EQ(code, kktemu::kFirmwareFileMissing);
  EXPECT_EQ(desc, "Firmware file name is empty");
  EXPECT_EQ(text, desc);
  EXPECT_EQ(Send({0xFC}), 0);
}

TEST_F(KktDriverFirmwareGateTest, TheEndOfTheTaskOpensTheGateAfterAFailedPoll) {
  Start();
  Emu.Hang();
  // The link times out: the status read raises and the gate stays shut.
  EXPECT_THROW(Poll(), std::runtime_error);
  Emu.Release();
  EXPECT_EQ(SendError({0xFC}), "KKT driver host is busy with firmware update");
  Host->EndFirmwareExclusive();
  std::int32_t code = 0;
  std::string desc;
  // Connects anew after the time-out. While the gate was shut this request would have been refused
  // like the send above.
  EXPECT_EQ(Host->Connect(EmulatorParams(Emu.Port()), false, "", code, desc), 0);
  EXPECT_EQ(Send({0xFC}), 0);
}

}  // namespace
}  // namespace vessor
