// Automatic firmware updates on a real runtime over the emulated device: the
// close-shift trigger of a legacy ".bin", a descriptor's verified download, the
// installed key, the gate before a download and the stop.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "emulator/kktemu.h"
#include "server/foundation/logger.h"
#include "server/platform/fs_path.h"
#include "server/platform/sha256.h"
#include "server/runtime/kkt_driver.h"
#include "server/runtime/kkt_runtime.h"
#include "server/testing/env_override.h"
#include "server/testing/files.h"
#include "server/testing/http_file_server.h"
#include "server/testing/temp_dir.h"
#include "server/testing/wait.h"

namespace vessor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_http::TRoute;

// Each test lays firmware out under a temporary root, starts a runtime against the emulator and
// looks for the outcome in the emulator's operation log, the HTTP server's request count or the
// server log. Delays and intervals follow a fake clock that the test advances, while the
// connection tick and the worker run on real threads. Expected events are therefore polled for,
// and LetChecksRun gives an unwanted event time to show before its absence is asserted. Where an
// image is served, Serve comes first: the descriptor needs the server's address and the runtime
// needs the CA file.
constexpr int kAutoWaitMs = 20000;
// Both the serial number the runtime must read from the device and the folder name under the root
// where its firmware lies.
const std::string kSerial = "0012345678901234";
const std::string kAutoImage = std::string(50000, 'I') + "image";
// The first byte is what ObserveCloseShiftCommand recognises.
const TBytes kCloseShift = {0x41, 0x1e, 0x00, 0x00, 0x00};

constexpr std::chrono::milliseconds kAutoWaitLimit{kAutoWaitMs};

class KktRuntimeAutoFirmwareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Downloaded copies go below TEMP, so the tests can look for them in a folder of their own.
    Env.Set("TEMP", Temp.Utf8());
    SetKktDriverClass({});
    kktemu::TFirmwareScript script;
    // Updates end without a wait by default; the cancel test replaces this script with one that
    // runs on.
    script.DurationMs = 0;
    Emu.SetFirmwareScript(script);
    Emu.Start(0);
    InitLogger(platform::PathToUtf8(Dir.Path / "logs"), true, true, 0, 0);
  }
  void TearDown() override {
    Server.Stop();
    // The runtime goes before the logger and the emulator, because its threads may log and talk to
    // the device until it is destroyed.
    Runtime.reset();
    FinalizeLogger();
    Emu.Stop();
  }

  void Start(bool Enabled = true, std::int64_t CloseShiftDelaySec = 20) {
    TKKTRegister r;
    r.Name = "Test KKT";
    r.ConnectionParams.ConnectionType = "tcp";
    r.ConnectionParams.ProtocolType.SetValue(0);
    r.ConnectionParams.IpAddress.SetValue("127.0.0.1");
    r.ConnectionParams.TcpPort.SetValue(Emu.Port());
    r.ConnectionParams.ConnectionTimeoutMs = 3000;
    TKktRuntimeOptions o = DefaultKktRuntimeOptions();
    o.DataDir = Dir.Utf8();
    o.KktLogDir = platform::PathToUtf8(Dir.Path / "logs" / "KKT");
    // Short ticks wake the worker often, so several checks fit into a short real time.
    o.ConnectionTickIntervalMs = 20;
    o.FirmwareUpdateEnabled = Enabled;
    o.FirmwareUpdateDir = Root.Utf8();
    o.FirmwareUpdateAfterCloseShiftDelaySec = CloseShiftDelaySec;
#ifdef VESSOR_TEST_TLS
    // Still empty unless Serve has run, which is why Serve has to be called before Start.
    o.FirmwareUpdateCaFile = CaFile;
#endif
    Runtime = std::make_unique<TKktRuntime>("kkt-auto-1", r, o, true, &Clock);
    // A check without a serial number ends with a warning, so the tests go on only once the
    // runtime has read it.
    ASSERT_TRUE(WaitUntil(
        [&] {
          const TKKTStatus s = Runtime->GetStatus();
          return s.Connected && s.Metrics.KktSerialNumber == kSerial;
        },
        kAutoWaitLimit));
  }

  // Serves the image; over TLS where the tests have OpenSSL.
  void Serve(TRoute Route = TRoute{200, "OK", "", kAutoImage}) {
#ifdef VESSOR_TEST_TLS
    const auto certificate = testing_http::MakeTestCertificate(11);
    CaFile = Dir.File("ca.pem");
    WriteWholeFile(platform::Utf8Path(CaFile), certificate.CertificatePem);
    Server.UseTls(certificate);
#endif
    Server.SetRoute("/fw.bin", std::move(Route));
    Server.Start();
  }

  void WriteDescriptor(const std::string& Version, const std::string& Schedule) {
    // The checksum is taken from kAutoImage whatever the route serves. A different version is how
    // the tests turn the descriptor into a new candidate.
    WriteWholeFile(Root.Path / kSerial / "update.json",
                   R"({"version":")" + Version + R"(","firmware_date":"2024-03-15",)" +
                       R"("requires_update":true,"download_url":")" + Server.Url("/fw.bin") +
                       R"(","checksum_sha256":")" + platform::ComputeSha256Hex(kAutoImage) +
                       R"(","update_schedule":)" + Schedule + "}");
  }

  int FirmwareStarts() const {
    int n = 0;
    // Counts from the start of the test, so a second installation shows as 2.
    for (const auto& op : Emu.OperationLog()) n += op == "StartFirmwareUpdate";
    return n;
  }
  std::string FirmwareFileSeen() const {
    const auto v = Emu.LastProperty("FirmwareFileName");
    return v.is_string() ? v.get<std::string>() : std::string();
  }
  bool Idle() {
    const TKKTStatus s = Runtime->GetStatus();
    return !s.Busy && s.Connected;
  }
  // The server log as far as written (the logger keeps it open).
  bool LogHas(const std::string& Text) {
    return WaitUntil(
        [&] {
          // The whole file is read at each poll, so a text logged earlier in the test matches as
          // well; use a text that is new at the point of the call.
          return ReadWholeFile(platform::PathToUtf8(Dir.Path / "logs" / "vessor.log")).find(Text) !=
                 std::string::npos;
        },
        kAutoWaitLimit);
  }
  // Lets several connection ticks and worker checks pass.
  void LetChecksRun() {
    // Connection ticks reach the device even while the fake clock stands still, so twenty more
    // operations show that ticks have passed without any delay running out.
    const auto ops = Emu.OperationCount();
    ASSERT_TRUE(WaitUntil([&] { return Emu.OperationCount() >= ops + 20; }, kAutoWaitLimit));
  }
  // WARN lines of the server log so far that hold Text.
  int WarnLines(const std::string& Text) {
    const std::string log = ReadWholeFile(platform::PathToUtf8(Dir.Path / "logs" / "vessor.log"));
    int n = 0;
    for (std::size_t at = log.find(Text); at != std::string::npos; at = log.find(Text, at + 1)) {
      const std::size_t begin = log.rfind('\n', at);
      // The text between the line's start and the match, so the level has to stand before Text. On
      // the first line begin is npos and at - begin wraps to at + 1: a match at 10 takes the first
      // 11 characters.
      const std::string head = log.substr(begin == std::string::npos ? 0 : begin, at - begin);
      n += head.find("[WARN]") != std::string::npos;
    }
    return n;
  }
  std::int32_t Send(const TBytes& Frame) {
    TBytes rx;
    return Runtime->SendCommand("client-1", Frame, rx, 5000);
  }

  TTestTempDir Dir{"vessor-auto-fw"};
  TTestTempDir Root{"vessor-auto-fw-root"};
  TTestTempDir Temp{"vessor-auto-fw-temp"};
  TEnvOverride Env;
  TFakeClock Clock;
  kktemu::TEmulator Emu;
  testing_http::TTestHttpFileServer Server;
  std::string CaFile;
  // Declared last and so destroyed first, before the clock it holds a pointer to and the emulator
  // it is connected to.
  std::unique_ptr<TKktRuntime> Runtime;
};

TEST_F(KktRuntimeAutoFirmwareTest, OffACloseShiftChangesNothing) {
  WriteWholeFile(Root.Path / kSerial / "20240301" / "fw.bin", "firmware");
  // With a delay of 0 a trigger would be due at once, so a wait that has not run out cannot
  // explain the missing update.
  Start(false, 0);
  EXPECT_EQ(Send(kCloseShift), 0);
  // Shows that the device did carry out the close-shift.
  EXPECT_EQ(Emu.EcrMode(), kktemu::kShiftClosedMode);
  LetChecksRun();
  EXPECT_EQ(FirmwareStarts(), 0);
  // Ends the runtime's threads before the log is read, so no later line can be missed.
  Runtime.reset();
  const std::string log = ReadWholeFile(platform::PathToUtf8(Dir.Path / "logs" / "vessor.log"));
  EXPECT_EQ(log.find("Auto firmware"), std::string::npos) << log.substr(0, 2000);
}

TEST_F(KktRuntimeAutoFirmwareTest, LegacyBinWaitsForASuccessfulCloseShiftAndTheDelay) {
  const fs::path bin = Root.Path / kSerial / "20240301" / "fw.bin";
  WriteWholeFile(bin, "firmware");
  Start(true, 20);
  EXPECT_TRUE(LogHas("reason=legacy_bin_waits_for_close_shift_trigger"));

  // A refused close-shift arms nothing.
  Emu.AddAnswer({{0x41}, {0x41, 0x10}, 16, "Refused", 0});
  EXPECT_EQ(Send(kCloseShift), 16);
  // The shift is closed by hand, so the refused command is what holds the update back, not the
  // pre-check.
  Emu.SetEcrMode(4);
  LetChecksRun();
  EXPECT_EQ(FirmwareStarts(), 0);
  Emu.AddAnswer({{0x41}, {0x41, 0x00}, 0, "OK", 0});

  EXPECT_EQ(Send(kCloseShift), 0);
  EXPECT_TRUE(
      LogHas("Auto firmware update scheduled after close shift: kkt_id=kkt-auto-1, "
             "delay_sec=20"));
  LetChecksRun();
  EXPECT_EQ(FirmwareStarts(), 0);  // the delay has not passed
  // Exactly the 20 s delay; the due tick itself already counts as ready.
  Clock.Advance(20000);
  ASSERT_TRUE(WaitUntil([&] { return FirmwareStarts() == 1; }, kAutoWaitLimit));
  EXPECT_EQ(FirmwareFileSeen(), platform::PathToUtf8(bin));
  EXPECT_TRUE(LogHas("source=auto_local_file"));
  // The year comes from the fake clock through the time stamp in the task id.
  EXPECT_TRUE(LogHas("task_id=auto-fw:kkt-auto-1:2026"));
  ASSERT_TRUE(WaitUntil([&] { return Idle(); }, kAutoWaitLimit));

  // The same file is not installed twice; a different one is.
  EXPECT_EQ(Send(kCloseShift), 0);
  Clock.Advance(20000);
  // The skip clears the trigger before it logs this line, so the close-shift sent for the newer
  // file below cannot be wiped by it.
  EXPECT_TRUE(LogHas("reason=candidate_already_started, key=bin:"));
  EXPECT_EQ(FirmwareStarts(), 1);
  const fs::path newer = Root.Path / kSerial / "20240401" / "fw2.bin";
  WriteWholeFile(newer, "firmware 2");
  EXPECT_EQ(Send(kCloseShift), 0);
  Clock.Advance(20000);
  ASSERT_TRUE(WaitUntil([&] { return FirmwareStarts() == 2; }, kAutoWaitLimit));
  EXPECT_EQ(FirmwareFileSeen(), platform::PathToUtf8(newer));
}

TEST_F(KktRuntimeAutoFirmwareTest, LegacyBinNeedsTheShiftClosed) {
  WriteWholeFile(Root.Path / kSerial / "20240301" / "fw.bin", "firmware");
  Start(true, 20);
  // The frame succeeds, but the device reports the shift still open.
  EXPECT_EQ(Send(kCloseShift), 0);
  // Set before the clock moves: the trigger is not due until then, so the pre-check is certain to
  // meet mode 2.
  Emu.SetEcrMode(2);
  Clock.Advance(20000);
  EXPECT_TRUE(LogHas("reason=shift_not_closed, ecr_mode=2"));
  LetChecksRun();
  EXPECT_EQ(FirmwareStarts(), 0);  // the trigger was consumed by the failed pre-check
}

TEST_F(KktRuntimeAutoFirmwareTest, AHugeCloseShiftDelaySaturates) {
  WriteWholeFile(Root.Path / kSerial / "20240301" / "fw.bin", "firmware");
  // This is 900000000000000000 seconds; in milliseconds it would exceed the 64-bit range. The
  // delay is capped instead, and the hour that passes below comes nowhere near it. A wrapped value
  // could have been due at once.
  Start(true, 9000000000000000000LL / 1000 * 100);
  EXPECT_EQ(Send(kCloseShift), 0);
  Clock.Advance(3600000);
  LetChecksRun();
  EXPECT_EQ(FirmwareStarts(), 0);
}

TEST_F(KktRuntimeAutoFirmwareTest, ImmediateDescriptorInstallsAVerifiedDownload) {
  Serve();
  // No shift is closed in this test, as immediate mode does not ask for it.
  WriteDescriptor("3.1", R"({"mode":"immediate"})");
  Start();
  ASSERT_TRUE(WaitUntil([&] { return FirmwareStarts() == 1; }, kAutoWaitLimit));
  const std::string seen = FirmwareFileSeen();
  // The device was given the temporary copy.
  EXPECT_EQ(fs::path(platform::Utf8Path(seen)).parent_path(), Temp.Path / "vessor-firmware");
  EXPECT_TRUE(LogHas("source=auto_update_json"));
  EXPECT_TRUE(LogHas("task_id=auto-fw-json:kkt-auto-1:"));
  ASSERT_TRUE(WaitUntil([&] { return Idle(); }, kAutoWaitLimit));
  // The downloaded copy is deleted after the attempt.
  ASSERT_TRUE(WaitUntil([&] { return !fs::exists(platform::Utf8Path(seen)); }, kAutoWaitLimit));

  // The same descriptor again: not installed; a new version is.
  Clock.Advance(60000);
  EXPECT_TRUE(LogHas("reason=candidate_already_started, key=json:"));
  EXPECT_EQ(FirmwareStarts(), 1);
  // The key is compared before the download, so the repeated check did not fetch the image again.
  EXPECT_EQ(Server.RequestCount(), 1);
  WriteDescriptor("3.2", R"({"mode":"immediate"})");
  Clock.Advance(60000);
  ASSERT_TRUE(WaitUntil([&] { return FirmwareStarts() == 2; }, kAutoWaitLimit));
  EXPECT_EQ(Server.RequestCount(), 2);
}

TEST_F(KktRuntimeAutoFirmwareTest, AnOpenShiftDownloadsNothing) {
  Serve();
  WriteDescriptor("3.1", R"({"mode":"after_shift_close","delay_seconds":0})");
  Start();
  EXPECT_TRUE(LogHas("reason=shift_not_closed"));
  // Each round makes one more interval check due, and each has to stop at the schedule before the
  // download.
  for (int i = 0; i < 3; ++i) {
    Clock.Advance(60000);
    LetChecksRun();
  }
  EXPECT_EQ(Server.RequestCount(), 0);
  EXPECT_EQ(FirmwareStarts(), 0);

  // No close-shift command is sent: a descriptor depends on the mode the device reports, not on
  // the trigger. With a delay of 0 the first check that sees the closed shift may install.
  Emu.SetEcrMode(4);
  Clock.Advance(60000);
  ASSERT_TRUE(WaitUntil([&] { return FirmwareStarts() == 1; }, kAutoWaitLimit));
  EXPECT_EQ(Server.RequestCount(), 1);
}

TEST_F(KktRuntimeAutoFirmwareTest, AStopEndsADownloadInProgress) {
  // The server holds this response back, so the stop arrives while the download is still waiting
  // for data.
  Serve(TRoute{200, "OK", "", kAutoImage, -1, 1000, true});
  WriteDescriptor("3.1", R"({"mode":"immediate"})");
  Start();
  ASSERT_TRUE(WaitUntil([&] { return Server.IsHolding(); }, kAutoWaitLimit));
  // Stop runs on its own thread so that the test can put a time limit on it.
  auto stopped = std::async(std::launch::async, [&] { Runtime->Stop(); });
  // At once where the client can abort a blocking read (libcurl, WinHTTP on
  // Windows); Wine's WinHTTP ends it only with the 30 s socket time-out.
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(90)), std::future_status::ready);
  EXPECT_EQ(FirmwareStarts(), 0);
  std::error_code ec;
  // is_empty gives false on an error, so this also requires that the download folder exists.
  EXPECT_TRUE(fs::is_empty(Temp.Path / "vessor-firmware", ec));
}

TEST_F(KktRuntimeAutoFirmwareTest, AStopCancelsAnUpdateInProgress) {
  kktemu::TFirmwareScript script;
  script.DurationMs = -1;  // until cancelled
  script.CancelDelayMs = 0;
  Emu.SetFirmwareScript(script);
  Serve();
  WriteDescriptor("3.1", R"({"mode":"immediate"})");
  Start();
  // Stopping earlier might end the check before an update had begun, and nothing would be
  // cancelled.
  ASSERT_TRUE(WaitUntil([&] { return Emu.FirmwareStatus() == 1; }, kAutoWaitLimit));
  auto stopped = std::async(std::launch::async, [&] { Runtime->Stop(); });
  ASSERT_EQ(stopped.wait_for(std::chrono::milliseconds(kAutoWaitMs)), std::future_status::ready);
  EXPECT_TRUE(Emu.FirmwareCancelRequested());
}

TEST_F(KktRuntimeAutoFirmwareTest, AFailingDownloadBacksOffWhileACloseShiftIsPending) {
  Serve(TRoute{404, "Not Found", "", "gone"});
  WriteDescriptor("3.1", R"({"mode":"immediate"})");
  Start(true, 0);
  ASSERT_TRUE(WaitUntil([&] { return Server.RequestCount() == 1; }, kAutoWaitLimit));
  // The pending trigger makes every connection tick check; the failed descriptor
  // still waits for the check interval, then twice as long each time, up to 1 h.
  EXPECT_EQ(Send(kCloseShift), 0);
  int fetches = 1;
  // The wait doubles from 60000 up to 1920000; the next step would be 3840000 and is cut to
  // 3600000. The first fetch and these eight make the nine failures expected in the log.
  for (const std::int64_t waitMs :
       {60000LL, 120000LL, 240000LL, 480000LL, 960000LL, 1920000LL, 3600000LL, 3600000LL}) {
    // The server counts a request before the client has dealt with the failure. Letting checks run
    // first makes sure the new wait is counted from the old time, not from the advanced one.
    LetChecksRun();
    // One second short of the wait nothing may be fetched; the last second then brings exactly one
    // more request.
    Clock.Advance(waitMs - 1000);
    LetChecksRun();
    ASSERT_EQ(Server.RequestCount(), fetches) << "wait " << waitMs;
    Clock.Advance(1000);
    ASSERT_TRUE(WaitUntil([&] { return Server.RequestCount() == fetches + 1; }, kAutoWaitLimit))
        << "wait " << waitMs;
    ++fetches;
  }
  // One WARN for the reason, however often it repeats.
  EXPECT_TRUE(LogHas("reason=download_failed, failures=9, retry_in_ms=3600000"));
  EXPECT_EQ(WarnLines("Auto firmware download failed"), 1);
  EXPECT_EQ(FirmwareStarts(), 0);

  // A changed descriptor is a new candidate: checked at once.
  Server.SetRoute("/fw.bin", TRoute{200, "OK", "", kAutoImage});
  WriteDescriptor("3.2", R"({"mode":"immediate"})");
  ASSERT_TRUE(WaitUntil([&] { return FirmwareStarts() == 1; }, kAutoWaitLimit));
}

TEST_F(KktRuntimeAutoFirmwareTest, AnUnparseableDescriptorWarnsOnceAndWaitsForTheInterval) {
  Serve();
  WriteWholeFile(Root.Path / kSerial / "update.json", "{ broken");
  Start(true, 0);
  EXPECT_TRUE(LogHas("reason=parse_failed"));
  // A descriptor leaves the trigger pending, so checks keep coming while the clock stands still
  // and run into the deferred retry.
  EXPECT_EQ(Send(kCloseShift), 0);
  LetChecksRun();
  LetChecksRun();
  EXPECT_TRUE(LogHas("reason=update_json_retry_deferred"));
  Clock.Advance(60000);
  EXPECT_TRUE(LogHas("reason=parse_failed, failures=2, retry_in_ms=120000"));
  LetChecksRun();
  // The second failure is in the log as well, but not as a warning.
  EXPECT_EQ(WarnLines("reason=parse_failed"), 1);

  // Mended, it is read at the next tick.
  WriteDescriptor("3.1", R"({"mode":"immediate"})");
  ASSERT_TRUE(WaitUntil([&] { return FirmwareStarts() == 1; }, kAutoWaitLimit));
  // The broken descriptor never led to a download; the one request belongs to the mended one.
  EXPECT_EQ(Server.RequestCount(), 1);
}

}  // namespace
}  // namespace vessor
