/*
 * Drives an emulated device end to end over loopback, mostly as a real client would. A test fills
 * in a device configuration, starts an emulator from it on a free port, sends driver methods as
 * JSON lines and checks the result code and properties that come back. Faults, scripts and device
 * state are set from the side through the emulator object while the client stays connected. After
 * a dropped link or a timed-out call a test makes a fresh connection before it expects proper
 * answers again.
 */
#include "emulator/kktemu.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace kktemu {
namespace {

using namespace std::chrono_literals;

struct TRunning {
  explicit TRunning(TDeviceConfig C = {}) : Emu(std::move(C)) {
    Emu.Start();
    Client.Connect(Emu.Port());
    // Once answered, the connection is surely accepted: faults set later apply to it.
    Client.Call("Connect", TJson::object());
  }
  TJson Call(const std::string& Op, TJson Props = TJson::object(), int TimeoutMs = 5000) {
    return Client.Call(Op, Props, TimeoutMs);
  }
  // Declared before Client, so the client is destroyed first and the emulator outlives the link to
  // it. Initialization follows the same order.
  TEmulator Emu;
  TEmulatorClient Client;
};

// Polls until Pred holds; bounded so that a fault fails instead of hanging.
template <class P>
bool Eventually(P Pred, std::chrono::milliseconds Limit = 5000ms) {
  auto until = std::chrono::steady_clock::now() + Limit;
  while (std::chrono::steady_clock::now() < until) {
    if (Pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last check after the limit: the condition may have come true during the final sleep.
  return Pred();
}

// Both serial number operations answer in the same property, SerialNumber, so the two configured
// values differ to show which one was read.
TEST(EmulatorTest, ReportsItsIdentityThroughTheReadOperations) {
  TDeviceConfig c;
  c.SerialNumber = "SN-77";
  c.FnSerialNumber = "FN-88";
  c.Name = "Test KKT";
  c.FirmwareVersion = "2.5";
  c.FirmwareBuild = 42;
  c.EcrMode = 3;
  c.License = "L";
  c.LicenseSignature = "S";
  TRunning r(c);
  struct {
    const char* Op;
    const char* Prop;
    TJson Expected;
  } cases[] = {
      {"ReadSerialNumber", "SerialNumber", "SN-77"},
      {"ReadFnSerialNumber", "SerialNumber", "FN-88"},
      {"RequestStatus", "DeviceName", "Test KKT"},
      {"RequestStatus", "FirmwareVersion", "2.5"},
      {"RequestDeviceInfo", "FirmwareBuild", 42},
      {"RequestStatus", "EcrMode", 3},
      {"RequestEcrStatus", "EcrMode", 3},
      {"ReadLicense", "License", "L"},
      {"ReadLicense", "LicenseSignature", "S"},
  };
  for (const auto& k : cases) {
    TJson reply = r.Call(k.Op);
    EXPECT_EQ(reply["rc"], 0) << k.Op;
    EXPECT_EQ(reply["props"][k.Prop], k.Expected) << k.Op << " " << k.Prop;
  }
}

TEST(EmulatorTest, WrongAccessCodeIsRefusedOnQueries) {
  TDeviceConfig c;
  c.AccessCode = 30;
  TRunning r(c);
  EXPECT_EQ(r.Call("RequestStatus")["rc"], kWrongAccessCode);
  EXPECT_EQ(r.Call("RequestStatus", {{"AccessCode", 29}})["rc"], kWrongAccessCode);
  // The connection keeps the code it was sent.
  EXPECT_EQ(r.Call("RequestStatus", {{"AccessCode", 30}})["rc"], 0);
  // No access code goes with this request; it passes only because 30 was sent on this connection
  // by the request before.
  EXPECT_EQ(r.Call("ReadSerialNumber")["rc"], 0);
  EXPECT_EQ(r.Emu.LastProperty("AccessCode"), 30);
}

TEST(EmulatorTest, FramesGetScriptedOrDefaultAnswers) {
  TDeviceConfig c;
  c.Answers.push_back({{0xFC}, {0xFC, 0x00, 0x01, 0x02}, 0, "OK", 0});
  // Both prefix bytes must match: 1020FF gets 1037 with code 55, while 1021 shares only the first
  // byte and falls through to the default 1000 with code 0.
  c.Answers.push_back({{0x10, 0x20}, {0x10, 0x37}, 55, "Scripted failure", 0});
  TRunning r(c);
  struct {
    const char* Frame;
    int Rc;
    const char* Answer;
  } cases[] = {
      {"FC", 0, "FC000102"},  {"fc0a0b", 0, "FC000102"},
      {"1020FF", 55, "1037"}, {"1021", 0, "1000"},  // prefix does not match: the default answer
      {"", kEmptyFrame, ""},
  };
  for (const auto& k : cases) {
    TJson reply = r.Call("Exchange", {{"TransferHex", k.Frame}});
    EXPECT_EQ(reply["rc"], k.Rc) << k.Frame;
    EXPECT_EQ(reply["props"]["TransferHex"], k.Answer) << k.Frame;
  }
  // The configured FC answer is still there, but added answers are looked up first, so the same
  // frame now yields 01 instead of FC000102.
  r.Emu.AddAnswer({{0xFC}, {0x01}, 0, "OK", 0});
  EXPECT_EQ(r.Call("Exchange", {{"TransferHex", "FC"}})["props"]["TransferHex"], "01");
}

// The refused frame goes first, while the shift is still open: code 3 must leave mode 2 alone.
// 4100 does not match the 41 EE script, gets the default success and moves the mode to 4.
TEST(EmulatorTest, SuccessfulCloseShiftFrameClosesTheShift) {
  TRunning r;
  r.Emu.AddAnswer({{0x41, 0xEE}, {0x41, 0x01}, 3, "Refused", 0});
  EXPECT_EQ(r.Call("Exchange", {{"TransferHex", "41EE"}})["rc"], 3);
  EXPECT_EQ(r.Emu.EcrMode(), 2);
  EXPECT_EQ(r.Call("Exchange", {{"TransferHex", "4100"}})["rc"], 0);
  EXPECT_EQ(r.Emu.EcrMode(), kShiftClosedMode);
  EXPECT_EQ(r.Call("RequestEcrStatus")["props"]["EcrMode"], kShiftClosedMode);
}

TEST(EmulatorTest, OperationScriptsOverrideResultsAndSlowDown) {
  TRunning r;
  r.Emu.SetOperation("ReadSerialNumber", {2, "Serial number unreadable", 0});
  TJson reply = r.Call("ReadSerialNumber");
  EXPECT_EQ(reply["rc"], 2);
  EXPECT_EQ(reply["desc"], "Serial number unreadable");
  // Result code 0 keeps the method's normal outcome and only delays it. The answer takes 300 ms
  // and the client gives up after 50.
  r.Emu.SetOperation("RequestStatus", {0, "", 300});
  EXPECT_THROW(r.Call("RequestStatus", TJson::object(), 50), std::runtime_error);
  r.Emu.ClearOperation("ReadSerialNumber");
  // A second connection, so that the late RequestStatus answer of the first cannot be taken for
  // this one.
  TEmulatorClient other;
  other.Connect(r.Emu.Port());
  EXPECT_EQ(other.Call("ReadSerialNumber", TJson::object())["rc"], 0);
}

class EmulatorFirmwareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    File = std::filesystem::temp_directory_path() /
           ("kktemu_fw_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".bin");
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the test body runs.
    std::ofstream(File) << "firmware";
  }
  void TearDown() override { std::filesystem::remove(File); }
  TJson Start(TRunning& R) {
    return R.Call("StartFirmwareUpdate", {{"FirmwareFileName", File.string()}});
  }
  // The conversion to int throws if the answer lacks the property, so a missing status cannot pass
  // as 0.
  int Status(TRunning& R) { return R.Call("FirmwareStatus")["props"]["FirmwareUpdateStatus"]; }
  std::filesystem::path File;
};

TEST_F(EmulatorFirmwareTest, StartNeedsAnExistingFile) {
  TRunning r;
  EXPECT_EQ(r.Call("StartFirmwareUpdate")["rc"], kFirmwareFileMissing);
  EXPECT_EQ(r.Call("StartFirmwareUpdate", {{"FirmwareFileName", File.string() + ".none"}})["rc"],
            kFirmwareFileMissing);
  // Neither refused start may leave an update behind, so there is nothing to cancel.
  EXPECT_EQ(r.Call("CancelFirmwareUpdate")["rc"], kNoFirmwareUpdate);
}

TEST_F(EmulatorFirmwareTest, RunsForItsTimeThenReportsTheFinalStatus) {
  TDeviceConfig c;
  c.Firmware.DurationMs = 100;
  c.Firmware.FinalStatus = 7;
  c.Firmware.FinalText = "Flash failed";
  TRunning r(c);
  ASSERT_EQ(Start(r)["rc"], 0);
  // Relies on arriving within the 100 ms running time of the first start.
  EXPECT_EQ(Start(r)["rc"], kFirmwareBusy);
  EXPECT_TRUE(Eventually([&] { return Status(r) == 7; }));
  EXPECT_EQ(r.Call("FirmwareStatus")["props"]["FirmwareUpdateStatusText"], "Flash failed");
  // The state is the device's: a new connection sees it too.
  TEmulatorClient other;
  other.Connect(r.Emu.Port());
  EXPECT_EQ(other.Call("FirmwareStatus", TJson::object())["props"]["FirmwareUpdateStatus"], 7);
}

TEST_F(EmulatorFirmwareTest, CancelIsHonouredLateOrNever) {
  TDeviceConfig c;
  // With no running time of its own, the update can reach status 2 only through the cancel.
  c.Firmware.DurationMs = -1;
  c.Firmware.CancelDelayMs = 50;
  TRunning r(c);
  ASSERT_EQ(Start(r)["rc"], 0);
  EXPECT_EQ(Status(r), 1);
  EXPECT_EQ(r.Call("CancelFirmwareUpdate")["rc"], 0);
  EXPECT_TRUE(Eventually([&] { return Status(r) == 2; }));

  c.Firmware.CancelDelayMs = -1;
  // The emulator was built from a copy of the configuration, so the changed script has to be
  // handed over; it applies to the next start.
  r.Emu.SetFirmwareScript(c.Firmware);
  ASSERT_EQ(Start(r)["rc"], 0);
  // The cancel is accepted with 0 although it will never take effect; only the request is
  // recorded.
  EXPECT_EQ(r.Call("CancelFirmwareUpdate")["rc"], 0);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Status(r), 1);
  EXPECT_TRUE(r.Emu.FirmwareCancelRequested());
  r.Emu.FinishFirmwareUpdate(0, "Done by hand");
  EXPECT_EQ(Status(r), 0);
}

TEST(EmulatorFaultTest, DropNowAndDropAfterCloseTheLink) {
  TRunning r;
  // Closed by the time DropNow returns; a link made afterwards is a new one.
  r.Emu.DropNow();
  EXPECT_THROW(r.Call("RequestStatus", TJson::object(), 5000), std::runtime_error);
  r.Client.Connect(r.Emu.Port());
  r.Emu.DropAfter(2);
  EXPECT_EQ(r.Call("RequestStatus")["rc"], 0);
  EXPECT_EQ(r.Call("RequestStatus")["rc"], 0);
  // The two allowed answers are used up, so the third request loses the link. The drop happens
  // once: the connection made next is served normally.
  EXPECT_THROW(r.Call("RequestStatus"), std::runtime_error);
  r.Client.Connect(r.Emu.Port());
  EXPECT_EQ(r.Call("RequestStatus")["rc"], 0);
}

TEST(EmulatorFaultTest, HangHoldsAnswersUntilReleased) {
  TRunning r;
  r.Emu.Hang();
  // The call needs its own thread, since it blocks until this one calls Release. The 100 ms wait
  // is far below the client's 5000 ms time-out, so a pending call means a held answer.
  auto pending = std::async(std::launch::async, [&] { return r.Call("RequestStatus"); });
  EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
  r.Emu.Release();
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(pending.get()["rc"], 0);
}

TEST(EmulatorFaultTest, RefusedConnectionsCloseAtOnce) {
  TRunning r;
  r.Emu.Refuse(true);
  TEmulatorClient c;
  // Connecting still succeeds while refusing; the close shows only at the first request.
  c.Connect(r.Emu.Port());
  EXPECT_THROW(c.Call("Connect", TJson::object()), std::runtime_error);
  r.Emu.Refuse(false);
  c.Connect(r.Emu.Port());
  EXPECT_EQ(c.Call("Connect", TJson::object())["rc"], 0);
  // The fixture's connection and the last one count; the refused one does not.
  EXPECT_EQ(r.Emu.ConnectionCount(), 2u);
}

TEST(EmulatorFaultTest, AnswersRepeatTheRequestsNumberAndCanComeTwiceOrLate) {
  TRunning r;
  // The whole line is compared as text, which works because the ordered JSON type keeps keys in
  // insertion order.
  EXPECT_EQ(r.Client.CallLine(R"({"op":"ReadLicense","seq":41,"props":{}})"),
            R"({"seq":41,"rc":0,"desc":"OK","props":{"License":"LICENSE-0001",)"
            R"("LicenseSignature":"SIGNATURE-0001"}})");
  EXPECT_FALSE(r.Call("ReadLicense").contains("seq"));
  // A client that takes the oldest line gets the repeated answer for its next requests.
  const std::uint64_t before = r.Emu.OperationCount();
  // The link then carries answers 1, 1, 1, 2, 3, 4, and the four calls below read the first four
  // of them.
  r.Emu.RepeatNextAnswer(2);
  const auto seqOf = [&](int Seq) {
    const std::string line = R"({"op":"Connect","seq":)" + std::to_string(Seq) + R"(,"props":{}})";
    return TJson::parse(r.Client.CallLine(line))["seq"];
  };
  EXPECT_EQ(seqOf(1), 1);
  EXPECT_EQ(seqOf(2), 1);
  EXPECT_EQ(seqOf(3), 1);
  EXPECT_EQ(seqOf(4), 2);
  // Answers 3 and 4 are still on their way; the delay is for what comes after.
  ASSERT_TRUE(Eventually([&] { return r.Emu.OperationCount() == before + 4; }));
  r.Client.Connect(r.Emu.Port());
  r.Emu.DelayNextAnswer(300);
  EXPECT_THROW(r.Call("RequestStatus", TJson::object(), 50), std::runtime_error);
  // Only the next answer was late.
  r.Client.Connect(r.Emu.Port());
  EXPECT_EQ(seqOf(5), 5);
}

TEST(EmulatorTest, DiscoveryListsTheConfiguredDevices) {
  TDeviceConfig c;
  c.DiscoveryDevices.push_back(
      {{"connection_type", "tcp"}, {"ip_address", "127.0.0.1"}, {"tcp_port", 17003}});
  TRunning r(c);
  TJson reply = r.Call("DiscoverDevices");
  ASSERT_EQ(reply["rc"], 0);
  // JsonOutput is a string that itself holds JSON, hence the second parse. The bare entry
  // configured above comes back wrapped in connection_params.
  TJson out = TJson::parse(reply["props"]["JsonOutput"].get<std::string>());
  ASSERT_EQ(out["devices"].size(), 1u);
  EXPECT_EQ(out["devices"][0]["connection_params"]["tcp_port"], 17003);
}

TEST(EmulatorTest, ScenarioFileIsReadStrictly) {
  TDeviceConfig c = DeviceConfigFromJson(TJson::parse(R"({
    "serial_number": "A1", "firmware_date": "2024-03-05", "access_code": 12,
    "answers": [{"prefix": "fc", "answer": "FC 00", "delay_ms": 5}],
    "operations": {"ReadLicense": {"result_code": 9, "description": "No licence"}},
    "firmware": {"duration_ms": 10, "cancel_delay_ms": -1}})"));
  EXPECT_EQ(c.SerialNumber, "A1");
  // 2024-01-01 is day 45292, and March 5 is 31 + 29 + 4 = 64 days later in a leap year, which
  // gives 45356.
  EXPECT_DOUBLE_EQ(c.FirmwareDate, 45356.0);
  EXPECT_EQ(c.AccessCode, 12);
  ASSERT_EQ(c.Answers.size(), 1u);
  EXPECT_EQ(c.Answers[0].Answer, (std::vector<std::uint8_t>{0xFC, 0x00}));
  EXPECT_EQ(c.Operations["ReadLicense"].ResultCode, 9);
  EXPECT_EQ(c.Firmware.CancelDelayMs, -1);
  EXPECT_THROW(DeviceConfigFromJson(TJson::parse(R"({"serial": "x"})")), std::runtime_error);
  EXPECT_THROW(DeviceConfigFromJson(TJson::parse(R"({"firmware_date": "soon"})")),
               std::runtime_error);
}

TEST(EmulatorTest, StartFailsOnAPortInUse) {
  TEmulator a;
  a.Start();
  TEmulator b;
  // The first emulator stays alive and listening here, so its port on the same default address is
  // really taken.
  EXPECT_THROW(b.Start(a.Port()), std::runtime_error);
}

}  // namespace
}  // namespace kktemu
