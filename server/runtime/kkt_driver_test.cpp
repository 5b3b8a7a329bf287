/*
 * Checks TKktDriver from the outside: which properties it writes and in what order, which codes
 * and texts it leaves, and what a caller sees when a device answers, refuses or drops the link.
 * Tests of the write order give the driver RecordedSettings with a call log and compare the logged
 * lines; tests that need a device start an emulator and connect to its port. The fixture joins the
 * two, so its tests usually connect, clear the log, act, and then look at the log or at what the
 * emulator received. Subscribers and the replaceable driver class are set through free functions,
 * so the tests that set them take them back.
 */
#include "server/runtime/kkt_driver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <future>

#include "emulator/kktemu.h"
#include "server/runtime/kkt_driver_command_subscribers.h"
#include "server/testing/kkt_driver_support.h"

namespace vessor {
namespace {

using namespace std::chrono_literals;
using platform::TKktDriverCallLog;
using testing_support::EmulatorParams;
using testing_support::RecordedSettings;

// A null Port leaves ComPort unset, which is not the same as an empty name: the "unset port" case
// expects ComNumber=1, while ParseComPortNumber refuses "".
TConnectionParams ComParams(const char* Port) {
  TConnectionParams p;
  p.ConnectionType = "com_port";
  p.ProtocolType = TOptional<std::int32_t>::Some(1);
  p.ConnectionTimeoutMs = 5000;
  if (Port != nullptr) p.ComPort = TOptional<std::string>::Some(Port);
  p.Baudrate = TOptional<std::int32_t>::Some(115200);
  return p;
}

// ---- Connect: the exact write sequences ----

struct TWriteCase {
  const char* Name;
  TConnectionParams Params;
  bool Piot;
  // Given to Connect as it is. A name of blanks alone is expected to turn logging off and be
  // written as empty.
  std::string LogFile;
  std::vector<std::string> Tail;  // the writes after the common head, up to the end
  const char* Error;              // nullptr when Connect must not throw
};

// The twelve writes expected first for each connection type. One Piot flag gives two opposite
// writes and one Timeout gives two equal ones. The text must match the log to the character:
// strings are quoted, flags are words, but PlainTransfer is a number.
std::vector<std::string> Head(const std::string& LogName, bool LogOn, int Type, bool Pelliton,
                              const std::string& Url, bool Piot, int Protocol, int Timeout,
                              int Plain) {
  auto b = [](bool v) { return std::string(v ? "true" : "false"); };
  return {"put DriverLogFileName=\"" + LogName + "\"",
          "put DriverLogEnabled=" + b(LogOn),
          "put ConnectionType=" + std::to_string(Type),
          "put UsePelliton=" + b(Pelliton),
          "put PellitonUrl=\"" + Url + "\"",
          "put PiotEnabled=" + b(Piot),
          "put PiotDisabled=" + b(!Piot),
          "put ConnectOption=true",
          "put ProtocolType=" + std::to_string(Protocol),
          "put TimeoutMs=" + std::to_string(Timeout),
          "put ConnectTimeoutMs=" + std::to_string(Timeout),
          "put PlainTransfer=" + std::to_string(Plain)};
}

TEST(KktDriverConnectTest, WritesEveryMemberInOrder) {
  TConnectionParams tcpDefaults;
  tcpDefaults.ConnectionType = "tcp";
  TConnectionParams tcpPlain = EmulatorParams(1);
  tcpPlain.PlainTransfer = TOptional<bool>::Some(true);
  tcpPlain.IpAddress = TOptional<std::string>::Some("10.0.0.5");
  // Copied after tcpPlain is complete, so the true PlainTransfer comes along and has to be
  // replaced by an explicit false below.
  TConnectionParams remote = tcpPlain;
  remote.PlainTransfer = TOptional<bool>::Some(false);
  remote.UsePelliton = true;
  remote.PellitonUrl = "http://10.1.1.1:8080";
  TConnectionParams ssl = EmulatorParams(1);
  ssl.ConnectionType = "ssl";
  // Unset, not false; both are expected to be written as PlainTransfer=0.
  ssl.PlainTransfer = TOptional<bool>();
  TConnectionParams notPelliton = tcpPlain;
  notPelliton.PellitonUrl = "http://left.over";  // written empty while use_pelliton is off

  // "COM alone" has an empty tail because the port name is parsed after the common head is
  // written: the twelve writes are in the log, but neither a port number nor the call to Connect.
  const std::vector<TWriteCase> cases = {
      {"COM12",
       ComParams("COM12"),
       true,
       "",
       {"put ComNumber=12", "put ComPortOption=6", "call Connect"},
       nullptr},
      {"COM1234",
       ComParams("COM1234"),
       true,
       "",
       {"put ComNumber=1234", "put ComPortOption=6", "call Connect"},
       nullptr},
      {"unset port",
       ComParams(nullptr),
       true,
       "",
       {"put ComNumber=1", "put ComPortOption=6", "call Connect"},
       nullptr},
      {"COM alone",
       ComParams("COM"),
       true,
       "",
       {},
       "Connect failed at configure_windows_driver: Invalid COM port name \"COM\": expected COM "
       "followed by the port number"},
      {"tcp defaults",
       tcpDefaults,
       false,
       "",
       {"put IpAddress=\"192.168.137.111\"", "put TcpPort=7778", "call Connect"},
       nullptr},
      {"tcp plain",
       tcpPlain,
       false,
       "",
       {"put IpAddress=\"10.0.0.5\"", "put TcpPort=1", "call Connect"},
       nullptr},
      {"remote server",
       remote,
       false,
       "",
       {"put IpAddress=\"10.0.0.5\"", "put TcpPort=1", "call Connect"},
       nullptr},
      {"url dropped without remote server",
       notPelliton,
       false,
       "",
       {"put IpAddress=\"10.0.0.5\"", "put TcpPort=1", "call Connect"},
       nullptr},
      {"ssl writes no address", ssl, false, "", {"call Connect"}, nullptr},
      {"blank log name",
       tcpDefaults,
       false,
       "   ",
       {"put IpAddress=\"192.168.137.111\"", "put TcpPort=7778", "call Connect"},
       nullptr},
      {"log name",
       tcpDefaults,
       false,
       " C:\\logs\\kkt.log",
       {"put IpAddress=\"192.168.137.111\"", "put TcpPort=7778", "call Connect"},
       nullptr},
  };
  // Each case gets a driver and a log of its own, so no property written for one case can hide a
  // missing write in the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto log = std::make_shared<TKktDriverCallLog>();
    TKktDriver driver(RecordedSettings(log));
    // The constructor already writes the two log members, with logging off. They are checked and
    // cleared here so that the later comparison holds just what Connect wrote.
    EXPECT_EQ(log->Lines(), (std::vector<std::string>{"put DriverLogFileName=\"\"",
                                                      "put DriverLogEnabled=false"}));
    log->Clear();
    // Trimming decides whether logging is on, but the name itself is expected untrimmed: "
    // C:\\logs\\kkt.log" keeps its leading space, while three blanks become "" with logging off.
    const bool logOn = !TrimText(c.LogFile).empty();
    const TConnectionParams& p = c.Params;
    // Connection type 0 stands for com_port and 6 for the rest, so the ssl case expects 6 as well.
    std::vector<std::string> expected =
        Head(logOn ? c.LogFile : "", logOn, p.ConnectionType == "com_port" ? 0 : 6, p.UsePelliton,
             p.UsePelliton ? p.PellitonUrl : "", c.Piot, p.ProtocolType.GetValueOrDefault(0),
             p.ConnectionTimeoutMs, p.PlainTransfer.GetValueOrDefault(false) ? 1 : 0);
    expected.insert(expected.end(), c.Tail.begin(), c.Tail.end());
    if (c.Error != nullptr) {
      // Caught by hand instead of with EXPECT_THROW, because the whole message is compared;
      // ADD_FAILURE covers the case where nothing is thrown.
      try {
        driver.Connect(p, c.Piot, c.LogFile);
        ADD_FAILURE() << "no exception";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), c.Error);
      }
      // A failure before the native call leaves the same text in the driver as in the exception,
      // with code -1.
      EXPECT_EQ(driver.LastResultCode, -1);
      EXPECT_EQ(driver.LastResultDescription, c.Error);
    } else {
      // Nothing here reaches a device: every address is refused or unmapped.
      EXPECT_EQ(driver.Connect(p, c.Piot, c.LogFile), -1);
    }
    // No case here ends connected, yet the parameters must be kept each time, even after the
    // exception.
    EXPECT_FALSE(driver.Connected);
    EXPECT_EQ(log->Lines(), expected);
    EXPECT_EQ(driver.Params, p);
  }
}

TEST(KktDriverConnectTest, ResultTexts) {
  kktemu::TEmulator emu;
  emu.Start();
  TKktDriver driver;
  // A new driver reports "OK" before it has done anything.
  EXPECT_EQ(driver.LastResultDescription, "OK");
  EXPECT_EQ(driver.Connect(EmulatorParams(emu.Port()), false, ""), 0);
  EXPECT_TRUE(driver.Connected);
  EXPECT_EQ(driver.LastResultDescription, "Connected");

  emu.SetOperation("Connect", {5, "Device busy", 0});
  // Connecting again on a connected driver: when the second attempt fails, the first connection no
  // longer counts and Connected turns false.
  EXPECT_EQ(driver.Connect(EmulatorParams(emu.Port()), false, ""), 5);
  EXPECT_FALSE(driver.Connected);
  EXPECT_EQ(driver.LastResultCode, 5);
  EXPECT_EQ(driver.LastResultDescription, "Connection result: 5 (Device busy)");

  // The answer of 5 has not been cleared by the test, yet an address other than the emulator's is
  // expected to give -1 with its own text.
  TConnectionParams far = EmulatorParams(emu.Port());
  far.IpAddress = TOptional<std::string>::Some("192.168.137.111");
  EXPECT_EQ(driver.Connect(far, false, ""), -1);
  EXPECT_EQ(driver.LastResultDescription, "Connection result: -1 (No connection)");

  // A driver object that raises is told apart from a device that returns a code: the first throws
  // with the name of the step, here native_connect, the second returns the code and puts it into
  // the description.
  auto log = std::make_shared<TKktDriverCallLog>();
  TKktDriver failing(RecordedSettings(log, {"Connect"}));
  try {
    failing.Connect(EmulatorParams(emu.Port()), false, "");
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Connect failed at native_connect: Connect failed in the driver");
  }
}

TEST(KktDriverConnectTest, ComPortNumbers) {
  struct {
    const char* Text;
    std::int32_t Number;
  } good[] = {{"COM1", 1}, {"COM12", 12}, {"COM1234", 1234}, {"com7", 7}, {" COM3 ", 3}};
  // Letter case and surrounding blanks do not matter: "com7" gives 7 and " COM3 " gives 3.
  for (const auto& g : good) EXPECT_EQ(ParseComPortNumber(g.Text), g.Number) << g.Text;
  // The whole rest after COM must be digits that fit the result: "COM12a" is not read as 12, and
  // 99999999999 is above the 32-bit limit of 2147483647.
  for (const char* bad : {"COM", "COMX", "COM12a", "USB1", "", "COM-1", "COM99999999999"})
    EXPECT_THROW(ParseComPortNumber(bad), std::runtime_error) << bad;
}

// ---- helpers ----

TEST(KktDriverHelpersTest, ElapsedTimeRoundsUp) {
  std::int64_t now = 0;
  // Captures now by reference, so a case moves the time by assigning to it.
  TMicrosecondClock clock = [&now] { return now; };
  struct {
    std::int64_t Start, Now, Us, Ms;
  } cases[] = {{100, 100, 0, 0},   {100, 101, 1, 1},   {100, 1099, 999, 1},
               {0, 1000, 1000, 1}, {0, 1001, 1001, 2}, {500, 400, 0, 0}};
  // Any started millisecond counts as a whole one: from 100 to 1099 is 999 microseconds and gives
  // 1 ms, from 0 to 1001 gives 2 ms. A clock that went back, 500 to 400, gives 0 and not a
  // negative time.
  for (const auto& c : cases) {
    now = c.Now;
    EXPECT_EQ(ElapsedMicroseconds(c.Start, clock), c.Us);
    EXPECT_EQ(ElapsedMillisecondsRoundedUp(c.Start, clock), c.Ms);
  }
  // The real clock may return the same value twice in a row, hence "not less" instead of
  // "greater".
  const std::int64_t a = MonotonicMicroseconds();
  EXPECT_GE(MonotonicMicroseconds(), a);
}

TEST(KktDriverHelpersTest, ExchangeTimeComesFromTheInjectedClock) {
  kktemu::TEmulator emu;
  emu.Start();
  // Two ticks for each SendCommand, its start and its end. The first pair, 1000 and 1000, gives 0
  // ms; the second, 5000 and 5001, is one microsecond and rounds up to 1 ms. Connect must take
  // none, or the pairs would shift and the deque would run out.
  std::deque<std::int64_t> ticks = {1000, 1000, 5000, 5001};
  TKktDriverSettings s;
  s.MicrosecondClock = [&ticks] {
    std::int64_t t = ticks.front();
    ticks.pop_front();
    return t;
  };
  TKktDriver driver(s);
  ASSERT_EQ(driver.Connect(EmulatorParams(emu.Port()), false, ""), 0);
  TBytes rx;
  EXPECT_EQ(driver.SendCommand({0xFC}, rx, 1000), 0);
  EXPECT_EQ(driver.LastElapsedMs, 0);
  EXPECT_EQ(driver.SendCommand({0xFC}, rx, 1000), 0);
  EXPECT_EQ(driver.LastElapsedMs, 1);
}

TEST(KktDriverHelpersTest, DatesAndSearchJson) {
  // At midnight exactly the time part is left out.
  EXPECT_EQ(FormatShortDateLongTime(EncodeDateTime(2024, 1, 1, 0, 0, 0, 0)), "01.01.2024");
  EXPECT_EQ(FormatShortDateLongTime(EncodeDateTime(2024, 3, 5, 14, 7, 9, 0)),
            "05.03.2024 14:07:09");
  EXPECT_EQ(BuildSearchResultJson({}), "{\"devices\":[]}");
  TJson one = TJson::parse(BuildSearchResultJson({EmulatorParams(7)}));
  // A reference into the parsed document, so that document has to stay alive in a variable of its
  // own.
  const TJson& d = one["devices"][0];
  EXPECT_EQ(d["connection_params"]["tcp_port"], 7);
  // Compared as text, so the order of the keys counts too. A device that was found but not checked
  // carries performed=false.
  EXPECT_EQ(d["connection_check"].dump(),
            R"({"performed":false,"success":false,"error_code":0,"error_message":""})");
  EXPECT_EQ(d["metrics"], EmptyKktMetricsJson());
  // Unknown is -1, since 0 is already the type that Connect writes for a COM port.
  EXPECT_EQ(d["metrics"]["kkt_connection_type"], -1);
}

// ---- against the emulator ----

class KktDriverEmulatorTest : public ::testing::Test {
 protected:
  // The emulator and the driver share access code 17, so status requests pass once the driver has
  // written it. Mode 2 is what the metrics and native service tests later expect to read back.
  void SetUp() override {
    kktemu::TDeviceConfig c;
    c.AccessCode = 17;
    c.EcrMode = 2;
    Emu = std::make_unique<kktemu::TEmulator>(c);
    Emu->Start();
    Log = std::make_shared<TKktDriverCallLog>();
    Driver = std::make_unique<TKktDriver>(RecordedSettings(Log, {}, 17));
  }
  // ASSERT_EQ needs a function that returns void. When it fails it leaves this helper, not the
  // test that called it.
  void Connect() { ASSERT_EQ(Driver->Connect(EmulatorParams(Emu->Port()), false, ""), 0); }

  // Members are destroyed in reverse order, so the driver goes first and can still disconnect from
  // a running emulator and write to its log.
  std::unique_ptr<kktemu::TEmulator> Emu;
  std::shared_ptr<TKktDriverCallLog> Log;
  std::unique_ptr<TKktDriver> Driver;
};

TEST_F(KktDriverEmulatorTest, SendCommandBeforeConnect) {
  // Filled in advance, like LastElapsedMs below, to show that a refused send wipes the results of
  // an earlier one.
  TBytes rx = {1, 2};
  Driver->LastElapsedMs = 9;
  EXPECT_EQ(Driver->SendCommand({0xFC}, rx, 1000), -1);
  EXPECT_TRUE(rx.empty());
  EXPECT_EQ(Driver->LastElapsedMs, 0);
  EXPECT_EQ(Driver->LastResultDescription, "\"Connect\" should be called before sending commands");
}

TEST_F(KktDriverEmulatorTest, EndToEndConnectSendReadAndLoseTheLink) {
  Connect();
  TBytes rx;
  // The bytes travel as upper-case hex text: FC 01 is expected at the emulator as "FC01", sent in
  // exchange mode 1, and the answer comes back as bytes.
  EXPECT_EQ(Driver->SendCommand({0xFC, 0x01}, rx, 1000), 0);
  EXPECT_EQ(rx, (TBytes{0xFC, 0x00}));
  EXPECT_EQ(Emu->LastProperty("TransferHex"), "FC01");
  EXPECT_EQ(Emu->LastProperty("ExchangeMode"), 1);

  TKKTMetrics m;
  Driver->ReadMetrics(m);
  EXPECT_EQ(m.LastResultCode, 0);
  EXPECT_EQ(m.LastResultDescription, "OK");
  EXPECT_EQ(m.KktSerialNumber, "0012345678901234");
  EXPECT_EQ(m.FnSerialNumber, "9999078900001234");
  EXPECT_EQ(m.FirmwareVersion, "3.0.1234");
  EXPECT_EQ(m.FirmwareDate, "01.01.2024");
  EXPECT_EQ(m.KktName, "KKT Emulator");
  EXPECT_EQ(m.Mode, 2);
  // The same 6 that Connect writes as ConnectionType for tcp.
  EXPECT_EQ(m.KktConnectionType, 6);
  EXPECT_EQ(m.License, "LICENSE-0001");
  EXPECT_EQ(m.LicenseSignature, "SIGNATURE-0001");
  EXPECT_NE(m.LastCommandTime, 0);

  // A successful close-shift frame closes the device's shift.
  EXPECT_EQ(Driver->SendCommand({0x41}, rx, 1000), 0);
  // The mode was 2 from SetUp, so the change to 4 comes from the 0x41 frame.
  EXPECT_EQ(Emu->EcrMode(), 4);

  // The loss need not show in the very next send, so sending is repeated until it returns -1, at
  // most 200 times with 10 ms between, or about two seconds of waiting.
  Emu->DropNow();
  std::int32_t rc = 0;
  for (int i = 0; i < 200 && rc != -1; ++i) {
    rc = Driver->SendCommand({0xFC}, rx, 1000);
    if (rc != -1) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(rc, -1);
  EXPECT_TRUE(rx.empty());
  // The first check after the loss leaves Connected false; the second starts from that state and
  // must still answer -1 with the plain "No connection" text.
  EXPECT_EQ(Driver->CheckConnection(), -1);
  EXPECT_FALSE(Driver->Connected);
  EXPECT_EQ(Driver->CheckConnection(), -1);
  EXPECT_EQ(Driver->LastResultDescription, "No connection with KKT");
}

TEST_F(KktDriverEmulatorTest, NegativeExchangeLeavesTheResponseEmpty) {
  Connect();
  // Both answers carry bytes, and the sign of the code decides what happens to them: with -5 the
  // exchange itself failed and the bytes are dropped, with 7 the frame is kept for the caller.
  // Neither ends the connection.
  Emu->AddAnswer({{0xAA}, {0xAA, 0x33}, -5, "Frame refused", 0});
  Emu->AddAnswer({{0xBB}, {0xBB, 0x44}, 7, "Soft error", 0});
  TBytes rx;
  EXPECT_EQ(Driver->SendCommand({0xAA}, rx, 1000), -5);
  EXPECT_TRUE(rx.empty());
  EXPECT_EQ(Driver->LastResultDescription, "Frame refused");
  EXPECT_EQ(Driver->SendCommand({0xBB}, rx, 1000), 7);
  EXPECT_EQ(rx, (TBytes{0xBB, 0x44}));
  EXPECT_TRUE(Driver->Connected);
}

TEST_F(KktDriverEmulatorTest, CheckConnectionResults) {
  EXPECT_EQ(Driver->CheckConnection(), -1);
  EXPECT_EQ(Driver->LastResultDescription, "No connection with KKT");
  Connect();
  Log->Clear();
  EXPECT_EQ(Driver->CheckConnection(), 0);
  // The access code is written before the status request, in that order, because the device judges
  // the request by it.
  EXPECT_EQ(Log->Lines(), (std::vector<std::string>{"put AccessCode=17", "call RequestStatus"}));
  // A code such as 3 is the device's own answer, so the link stays up; -1 means the link is lost
  // and clears Connected.
  Emu->SetOperation("RequestStatus", {3, "Paper is out", 0});
  EXPECT_EQ(Driver->CheckConnection(), 3);
  EXPECT_TRUE(Driver->Connected);
  EXPECT_EQ(Driver->LastResultDescription, "Paper is out");
  Emu->SetOperation("RequestStatus", {-1, "Lost", 0});
  EXPECT_EQ(Driver->CheckConnection(), -1);
  EXPECT_FALSE(Driver->Connected);
}

TEST_F(KktDriverEmulatorTest, WrongAccessCodeIsTheDevicesRefusal) {
  auto log = std::make_shared<TKktDriverCallLog>();
  // Code 16 against the emulator's 17. Connect does not depend on the access code, so it still
  // succeeds, and the refusal shows up with the first status request.
  TKktDriver wrong(RecordedSettings(log, {}, 16));
  ASSERT_EQ(wrong.Connect(EmulatorParams(Emu->Port()), false, ""), 0);
  EXPECT_EQ(wrong.CheckConnection(), kktemu::kWrongAccessCode);
  EXPECT_TRUE(wrong.Connected);
  TKKTMetrics m;
  wrong.ReadMetrics(m);
  EXPECT_EQ(m.LastResultCode, kktemu::kWrongAccessCode);
  EXPECT_EQ(m.LastResultDescription, "Wrong access code");
}

TEST_F(KktDriverEmulatorTest, MetricsReadStopsAtTheFailingStep) {
  Connect();
  // The serial number is the third call of a metrics read, so this splits the read into a part
  // that was done and a part that was not.
  Emu->SetOperation("ReadSerialNumber", {2, "Serial number unreadable", 0});
  Log->Clear();
  TKKTMetrics m;
  Driver->ReadMetrics(m);
  EXPECT_EQ(Log->Lines(),
            (std::vector<std::string>{"put AccessCode=17", "call RequestDeviceInfo",
                                      "call RequestStatus", "call ReadSerialNumber"}));
  EXPECT_EQ(m.LastResultCode, 2);
  EXPECT_EQ(m.LastResultDescription, "Serial number unreadable");
  // Fields read before the failing step keep their values; the serial number and those after it
  // stay empty.
  EXPECT_EQ(m.FirmwareVersion, "3.0.1234");
  EXPECT_EQ(m.KktName, "KKT Emulator");
  EXPECT_EQ(m.Mode, 2);
  EXPECT_EQ(m.KktSerialNumber, "");
  EXPECT_EQ(m.FnSerialNumber, "");
  EXPECT_EQ(m.License, "");
  EXPECT_EQ(m.LicenseSignature, "");
  // The driver's code changes while its description does not, so after a metrics read the text
  // belongs to an earlier operation.
  EXPECT_EQ(Driver->LastResultCode, 2);
  EXPECT_EQ(Driver->LastResultDescription, "Connected");  // a metrics read never changes it

  // A complete read is reported as good even after a failed operation.
  Emu->ClearOperation("ReadSerialNumber");
  TBytes rx;
  // Leaves code 9 in the driver, so the 0 and "OK" below must come from the metrics read itself.
  Emu->AddAnswer({{0xCC}, {}, 9, "Bad frame", 0});
  EXPECT_EQ(Driver->SendCommand({0xCC}, rx, 1000), 9);
  Driver->ReadMetrics(m);
  EXPECT_EQ(m.LastResultCode, 0);
  EXPECT_EQ(m.LastResultDescription, "OK");
  EXPECT_EQ(m.KktSerialNumber, "0012345678901234");

  TKKTStatus status;
  Driver->GetStatus(status);
  EXPECT_TRUE(status.Connected);
  EXPECT_TRUE(status.MetricsStatus.HasMetrics);
  EXPECT_EQ(status.MetricsStatus.Source, "current");
  EXPECT_EQ(status.ConnectionParams, EmulatorParams(Emu->Port()));
}

TEST_F(KktDriverEmulatorTest, DiscoveryWritesTheTimeOutsAndFallsBackWithoutDevices) {
  Log->Clear();
  std::string json;
  // A time-out of 0 asks for the default: 15000 is expected in all three time-out members. The
  // driver is not connected here, and discovery does not need it to be.
  EXPECT_EQ(Driver->DiscoverDevices(0, json), 0);
  EXPECT_EQ(Log->Lines(),
            (std::vector<std::string>{"put UseVessor=false", "put PiotSuspended=true",
                                      "put OFDExchangeSuspended=true", "put Timeout=15000",
                                      "put ConnectionTimeout=15000", "put SearchTimeout=15000",
                                      "call DiscoverDevices"}));
  EXPECT_EQ(json, "{\"devices\":[]}");

  auto log = std::make_shared<TKktDriverCallLog>();
  // Two members fail. The final text names DiscoverDevices, which shows that the failed UseVessor
  // write did not stop the sequence. The caller still gets a well-formed empty list along with -1.
  TKktDriver failing(RecordedSettings(log, {"DiscoverDevices", "UseVessor"}));
  EXPECT_EQ(failing.DiscoverDevices(2500, json), -1);
  EXPECT_EQ(json, "{\"devices\":[]}");
  EXPECT_EQ(failing.LastResultCode, -1);
  EXPECT_EQ(failing.LastResultDescription, "DiscoverDevices failed in the driver");
}

TEST_F(KktDriverEmulatorTest, TableWriteIsNotSupportedAndTheStubsNeedAConnection) {
  // The missing connection is reported before the missing support; the same call after Connect
  // gives the other code and text.
  EXPECT_EQ(Driver->WriteTables("t.json"), -1);
  EXPECT_EQ(Driver->LastResultDescription, "No connection with KKT");
  EXPECT_EQ(Driver->UpdateFirmware("f.bin", 1), -1);
  Connect();
  EXPECT_EQ(Driver->WriteTables("t.json"), kTableWriteNotSupported);
  EXPECT_NE(Driver->LastResultCode, 0);
  EXPECT_EQ(Driver->LastResultDescription, "Table write is not supported by this driver binding");
  std::vector<TConnectionParams> list;
  EXPECT_EQ(Driver->SearchDevices(list), 0);
  EXPECT_TRUE(list.empty());
}

TEST_F(KktDriverEmulatorTest, DestroyDisconnectsFirst) {
  Connect();
  Log->Clear();
  // The log and the emulator belong to the fixture, so both can still be read after the driver is
  // gone.
  Driver.reset();
  EXPECT_EQ(Log->Lines(), (std::vector<std::string>{"call Disconnect"}));
  EXPECT_EQ(Emu->OperationLog().back(), "Disconnect");
}

// ---- native services ----

TEST_F(KktDriverEmulatorTest, NativeServicesNeedATrustedScope) {
  Connect();
  auto services = Driver->GetNativeServices();
  // Repeated calls hand out the same object.
  EXPECT_EQ(services, Driver->GetNativeServices());
  // The kind and SupportsConnectionUri answer without a trusted scope, unlike the calls below.
  EXPECT_EQ(services->GetNativeKind(), TKktDriverNativeKind::MavrelAutomation);
  EXPECT_EQ(static_cast<int>(services->GetNativeKind()), 1);
  EXPECT_FALSE(services->SupportsConnectionUri());
  const char* access =
      "Direct KKT native services access is allowed only inside command subscriber callback or "
      "trusted runtime native operation";
  try {
    services->GetResultCode();
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), access);
  }
  // The scope is checked before support: outside a scope this call complains about access, and the
  // same call inside one says that ConnectionUri is not supported.
  try {
    services->SetConnectionUri("tcp://x");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), access);
  }
  {
    TTrustedNativeOperationScope scope;
    try {
      services->SetConnectionUri("tcp://x");
      ADD_FAILURE();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "ConnectionUri is not supported by Windows Mavrel native driver");
    }
    // Reading the URI works although setting it does not; the expected text is put together from
    // the connection parameters.
    EXPECT_EQ(services->GetConnectionUri(), "tcp://127.0.0.1:" + std::to_string(Emu->Port()) +
                                                "?timeout=3000&plain_transfer=off");
    Emu->AddAnswer({{0x99}, {0x99, 0x05}, 55, "Refused", 0});
    std::string hex;
    EXPECT_EQ(services->ExchangeHex("99", hex), 55);
    EXPECT_EQ(hex, "9905");
    EXPECT_EQ(services->GetResultCode(), 55);
    EXPECT_EQ(services->GetResultDescription(), "Refused");
    // The access code written by the connection check stays with the driver.
    EXPECT_EQ(services->RequestEcrStatus(), kktemu::kWrongAccessCode);
    // The check writes access code 17 as its first step, which is why the same RequestEcrStatus is
    // refused before it and accepted after it.
    EXPECT_EQ(Driver->CheckConnection(), 0);
    EXPECT_EQ(services->RequestEcrStatus(), 0);
    EXPECT_EQ(services->GetEcrMode(), 2);
  }
  // The services object is still held here and outlives its driver. Its calls must then raise
  // instead of reaching for the destroyed owner.
  Driver.reset();
  // Opened again so that the access check passes and the error can come from the missing owner.
  TTrustedNativeOperationScope scope;
  EXPECT_THROW(
      {
        try {
          services->GetResultCode();
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "KKT native services owner is not available");
          // Rethrown so that EXPECT_THROW sees it too: the text is checked inside, the throw
          // outside.
          throw;
        }
      },
      std::runtime_error);
}

// ---- command subscribers ----

class TRewritingSubscriber : public IKktDriverCommandSubscriber {
 public:
  // The frame info is copied before the request is replaced, so the test can compare the original
  // ABCD with the FC77 that reaches the emulator. If the nested send were observed, this method
  // would call itself again and Before would pass 1.
  void BeforeSend(TKktDriverCommandContext& C) override {
    ++Before;
    SeenRequest = C.RequestInfo;
    C.SetRequest({0xFC, 0x77});
    // A nested send from inside the callback is not observed again.
    TBytes nested;
    C.Driver->SendCommand({0x10}, nested, 100);
    // The native services are open inside the callback.
    NativeCode = C.NativeServices->GetResultCode();
  }
  // Runs after the exchange. Replacing the response changes what the caller of SendCommand
  // receives, while SeenResponse keeps the device's own FC00.
  void AfterSend(TKktDriverCommandContext& C) override {
    ++After;
    SeenResponse = C.ResponseInfo;
    SeenCode = C.ResultCode;
    C.SetResponse({0x01, 0x02, 0x03});
  }
  // The codes start at -100, which the test does not expect, so a callback that did not run cannot
  // pass for one that saw 0.
  int Before = 0, After = 0, NativeCode = -100;
  std::int32_t SeenCode = -100;
  TKktCommandFrameInfo SeenRequest, SeenResponse;
};

TEST_F(KktDriverEmulatorTest, SubscribersSeeAndReplaceFrames) {
  Connect();
  auto sub = std::make_shared<TRewritingSubscriber>();
  RegisterCommandSubscriber(sub);
  TBytes rx;
  const std::int32_t rc = Driver->SendCommand({0xAB, 0xCD}, rx, 1000);
  // Taken out before the first check; the registration is not tied to this driver and would also
  // reach later tests.
  UnregisterCommandSubscriber(sub);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(sub->Before, 1);
  EXPECT_EQ(sub->After, 1);
  EXPECT_EQ(sub->SeenRequest.HexPrefix, "ABCD");
  EXPECT_EQ(sub->SeenResponse.HexPrefix, "FC00");
  EXPECT_EQ(sub->SeenCode, 0);
  EXPECT_EQ(sub->NativeCode, 0);
  EXPECT_EQ(rx, (TBytes{0x01, 0x02, 0x03}));
  // The last frame sent is the replaced one, after the nested 0x10 frame from inside the callback.
  EXPECT_EQ(Emu->LastProperty("TransferHex"), "FC77");
  EXPECT_EQ(Driver->LastResultDescription, "OK");
  EXPECT_FALSE(InCommandSubscriberCallback());
  EXPECT_EQ(GetCommandSubscriberCount(), 0);
}

// ---- the driver class ----

class TMarkedDriver : public TKktDriver {
 public:
  using TKktDriver::TKktDriver;
  // The base class does the real work first; the text is overwritten afterwards, or the base could
  // replace the mark.
  std::int32_t Disconnect() override {
    TKktDriver::Disconnect();
    LastResultDescription = "Marked";
    return 0;
  }
};

TEST(KktDriverClassTest, CreateKktDriverUsesTheReplaceableClass) {
  EXPECT_EQ(dynamic_cast<TMarkedDriver*>(CreateKktDriver().get()), nullptr);
  SetKktDriverClass([](const TKktDriverSettings& S) { return std::make_unique<TMarkedDriver>(S); });
  auto d = CreateKktDriver();
  // An empty function brings back the default class. This comes before the assertion below,
  // because a failed ASSERT leaves the test and the replacement would stay for the tests after it.
  SetKktDriverClass({});
  ASSERT_NE(dynamic_cast<TMarkedDriver*>(d.get()), nullptr);
  EXPECT_EQ(d->Disconnect(), 0);
  EXPECT_EQ(d->LastResultDescription, "Marked");
  EXPECT_EQ(dynamic_cast<TMarkedDriver*>(CreateKktDriver().get()), nullptr);
}

TEST(KktDriverClassTest, AnUnknownDriverClassFailsCreation) {
  TKktDriverSettings s;
  s.DriverClass = "Vessor.NoSuchDriver";
  // The braces matter: TKktDriver(s) as a statement would declare a new variable s and not use the
  // settings.
  EXPECT_THROW(TKktDriver{s}, platform::EKktDriverCallError);
}

}  // namespace
}  // namespace vessor
