/*
 * Drives the emulated KKT driver object from value coercion and property checks down to the bytes
 * on its socket. The earlier tests talk to an in-process emulator through a fixture, while the
 * wire tests use a small scripted device that can send what the emulator would not. In both,
 * properties are put first, Connect opens the link, a method runs as one numbered request, and
 * results are read back as properties. An object must be used on the thread that created it, so
 * helpers that need a watchdog build and use it wholly inside one worker thread. The last tests
 * open no link and compare the handwritten line writer and reader with JSON library results.
 */
#include "server/platform/kkt_driver_object.h"

#include <gtest/gtest.h>

#include <utility>

#include <cstdlib>
#include <functional>
#include <future>
#include <ostream>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "emulator/kktemu.h"

namespace vessor::platform {
namespace {

using namespace std::chrono_literals;

// Changes the environment of the whole process and replaces a value already there, so a test that
// sets a variable must unset it before it ends or later tests inherit it.
void SetDriverEnv(const char* Name, const std::string& Value) {
#ifdef _WIN32
  _putenv_s(Name, Value.c_str());
#else
  setenv(Name, Value.c_str(), 1);
#endif
}

// On Windows an empty value given to _putenv_s removes the variable, so both branches leave it
// absent rather than set to an empty text.
void UnsetDriverEnv(const char* Name) {
#ifdef _WIN32
  _putenv_s(Name, "");
#else
  unsetenv(Name);
#endif
}

TEST(KktDriverValueTest, CoercesAsAutomationDoes) {
  EXPECT_TRUE(DriverValueToBool(std::int32_t{2}));
  EXPECT_FALSE(DriverValueToBool(std::string(" false ")));
  EXPECT_TRUE(DriverValueToBool(std::string("TRUE")));
  EXPECT_EQ(DriverValueToInt32(true), -1);
  EXPECT_EQ(DriverValueToInt32(std::string(" 42 ")), 42);
  EXPECT_EQ(DriverValueToInt32(TKktDriverDate{2.6}), 3);
  EXPECT_EQ(DriverValueToText(std::int32_t{-7}), "-7");
  EXPECT_EQ(DriverValueToText(false), "False");
  EXPECT_EQ(DriverValueToDate(std::int32_t{45000}).Value, 45000.0);
  EXPECT_THROW(DriverValueToInt32(std::string("COM")), EKktDriverCallError);
  EXPECT_THROW(DriverValueToInt32(std::string("99999999999")), EKktDriverCallError);
  EXPECT_THROW(DriverValueToBool(std::string("")), EKktDriverCallError);
  // The descriptions keep types apart: text is quoted and a date carries a prefix, so the text "3"
  // and the number 3 differ in a call log.
  EXPECT_EQ(DescribeDriverValue(std::string("COM3")), "\"COM3\"");
  EXPECT_EQ(DescribeDriverValue(TKktDriverDate{1.5}), "date:1.5");
}

// A class can be named by its program name or by a braced class id, and an unknown one of either
// form must throw rather than give a null pointer. An empty name is not an error: it still yields
// an object.
TEST(KktDriverObjectTest, UnknownClassFailsCleanly) {
  EXPECT_THROW(CreateKktDriverObject("No.Such.Driver"), EKktDriverCallError);
  EXPECT_THROW(CreateKktDriverObject("{00000000-0000-0000-0000-000000000001}"),
               EKktDriverCallError);
  EXPECT_NE(CreateKktDriverObject(""), nullptr);
}

// Gives each test a started emulator and a fresh, unconnected driver object. The object lives
// between the two apartment calls, which matters where the driver is a COM object and such an
// object must be released before its apartment is closed.
class EmulatedDriverObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitializeDriverApartment();
    Emu.Start();
    Obj = CreateKktDriverObject(kEmulatedKktDriverClass);
  }
  // The explicit reset comes first because Obj, as a member, would otherwise be destroyed after
  // UninitializeDriverApartment. A test that has moved Obj away leaves null here, and resetting
  // null does nothing.
  void TearDown() override {
    Obj.reset();
    UninitializeDriverApartment();
  }
  // Only stores properties; nothing is dialled until the test calls Connect. Tests call it again
  // to return to a known address and port after changing them. The port is cast because a driver
  // value holds integers as 32-bit signed numbers.
  void PointAtEmulator() {
    Obj->Put("ConnectionType", std::int32_t{6});
    Obj->Put("IpAddress", std::string("127.0.0.1"));
    Obj->Put("TcpPort", static_cast<std::int32_t>(Emu.Port()));
    // Two seconds is ample for an emulator in the same process. Tests that want a time-out lower
    // TimeoutMs themselves.
    Obj->Put("TimeoutMs", std::int32_t{2000});
    Obj->Put("ConnectTimeoutMs", std::int32_t{2000});
  }
  std::string Text(const char* Member) { return DriverValueToText(Obj->Get(Member)); }
  std::int32_t Int(const char* Member) { return DriverValueToInt32(Obj->Get(Member)); }

  kktemu::TEmulator Emu;
  std::unique_ptr<IKktDriverObject> Obj;
};

// Member misuse throws, unlike a failed device call, which returns a code. The cases are an
// unknown property, an unknown method, a write to a read-only property, a method read as a
// property, and a value that can't be converted to the property's type.
TEST_F(EmulatedDriverObjectTest, MembersAreCheckedLikeATypeLibrary) {
  EXPECT_THROW(Obj->Put("NoSuchProperty", true), EKktDriverCallError);
  EXPECT_THROW(Obj->Call("NoSuchMethod"), EKktDriverCallError);
  EXPECT_THROW(Obj->Put("ResultCode", std::int32_t{1}), EKktDriverCallError);
  EXPECT_THROW(Obj->Get("Connect"), EKktDriverCallError);
  EXPECT_THROW(Obj->Put("ComNumber", std::string("three")), EKktDriverCallError);
  // A put converts to the type of the property, so the text "3" is stored as the integer 3.
  // IpAddress was not put in this test and reads as its default, an empty text.
  Obj->Put("ComNumber", std::string("3"));
  EXPECT_EQ(Int("ComNumber"), 3);
  EXPECT_EQ(Text("IpAddress"), "");
}

// Walks one link from Connect to Disconnect. The order matters: the status and serial number
// properties are read after the method that fetches them.
TEST_F(EmulatedDriverObjectTest, ExchangesWithTheEmulatedDevice) {
  PointAtEmulator();
  ASSERT_EQ(Obj->Call("Connect"), 0);
  Obj->Put("ExchangeMode", std::int32_t{1});
  // TransferHex carries both directions: it holds the request frame before Exchange and the answer
  // frame after it. Here FC goes out and FC00 comes back, so a caller must put it again before the
  // next exchange.
  Obj->Put("TransferHex", std::string("FC"));
  EXPECT_EQ(Obj->Call("Exchange"), 0);
  EXPECT_EQ(Text("TransferHex"), "FC00");
  EXPECT_EQ(Obj->Call("RequestStatus"), 0);
  EXPECT_EQ(Text("DeviceName"), "KKT Emulator");
  EXPECT_EQ(Int("FirmwareBuild"), 1234);
  // Dates are day counts from 30 December 1899, with the time of day as the fraction; 45292.0 is
  // midnight on 1 January 2024.
  EXPECT_EQ(DriverValueToDate(Obj->Get("FirmwareDate")).Value, 45292.0);
  EXPECT_EQ(Obj->Call("ReadSerialNumber"), 0);
  EXPECT_EQ(Text("SerialNumber"), "0012345678901234");
  EXPECT_EQ(Obj->Call("Disconnect"), 0);
  // Using a closed link is reported through the return value and ResultDescription, not by an
  // exception.
  EXPECT_EQ(Obj->Call("RequestStatus"), -1);
  EXPECT_EQ(Text("ResultDescription"), "No connection");
}

// The emulated driver must not reach out to a real device or host, so private, public, named and
// empty addresses are all refused with -1. The neighbouring address ::2 checks that the IPv6
// comparison looks at the whole address.
TEST_F(EmulatedDriverObjectTest, OnlyLoopbackAddressesAreDialled) {
  const char* addresses[] = {"192.168.137.111", "10.0.0.1", "8.8.8.8", "example.com", "", "::2"};
  for (const char* a : addresses) {
    // Sets every connection property again, so each round differs from a working setup in its
    // address alone and a refusal can have no other cause.
    PointAtEmulator();
    Obj->Put("IpAddress", std::string(a));
    EXPECT_EQ(Obj->Call("Connect"), -1) << a;
    EXPECT_EQ(Int("ResultCode"), -1) << a;
  }
  // The port put in each round is the emulator's own, so a count of zero also shows that the
  // driver did not quietly fall back to loopback.
  EXPECT_EQ(Emu.ConnectionCount(), 0u);
  PointAtEmulator();
  // With UsePelliton on, the host in PellitonUrl is the one dialled and judged. The outside
  // IpAddress therefore does no harm in the first Connect, and an outside URL host makes the
  // second one fail.
  Obj->Put("UsePelliton", true);
  Obj->Put("PellitonUrl", "http://127.0.0.1:" + std::to_string(Emu.Port()) + "/api");
  Obj->Put("IpAddress", std::string("192.168.137.111"));
  EXPECT_EQ(Obj->Call("Connect"), 0);
  Obj->Put("PellitonUrl", std::string("https://pelliton.example:443"));
  EXPECT_EQ(Obj->Call("Connect"), -1);
}

// The spellings of one loopback address as a device's address: each is dialled
// as it, directly and as a remote server's host; the refused ones (a zone is no
// part of an address the comparisons read) never are.
struct TSpellingsOfAnAddress {
  // The address the second emulator listens on, and the text that names the case in messages.
  const char* Address;
  // Each entry must lead to exactly one connection, because the size of this list is also the
  // expected connection count.
  std::vector<const char*> Dialled;
  // An IPv6 host stands in brackets here, since a colon and the port are appended to it to form
  // the URL.
  const char* UrlHost;
  // Besides zones inside and outside the brackets, this can hold a different address that looks
  // much like the right one.
  std::vector<const char*> Refused;
};

// A case is named by its address in a failure.
void PrintTo(const TSpellingsOfAnAddress& Case, std::ostream* Out) {
  *Out << Case.Address;
}

// Adds a second emulator bound to the address under test. Reaching it proves where a spelling
// leads, which a plain return code from Connect would not.
class EmulatedDriverSpellingsTest : public EmulatedDriverObjectTest,
                                    public ::testing::WithParamInterface<TSpellingsOfAnAddress> {
 protected:
  // Listening on the address can fail, for instance on a machine without IPv6. The case is then
  // skipped rather than failed; the test body does not run, but TearDown still does, so the base
  // setup is undone as usual.
  void SetUp() override {
    EmulatedDriverObjectTest::SetUp();
    try {
      // Port 0 asks the system for a free port, which Home.Port() then reports.
      Home.Start(0, GetParam().Address);
    } catch (const std::runtime_error& e) {
      GTEST_SKIP() << "no loopback address " << GetParam().Address << " here: " << e.what();
    }
  }
  // Takes the connection type and time-outs from PointAtEmulator, then overrides address and port.
  // The overrides must come second or they would be overwritten.
  void PointAtHome(const std::string& Address) {
    PointAtEmulator();
    Obj->Put("IpAddress", Address);
    Obj->Put("TcpPort", static_cast<std::int32_t>(Home.Port()));
  }

  kktemu::TEmulator Home;
};

// The count on Home is the real check. In the first case ten spellings give ten connections, the
// refused ones leave it at ten, and the URL makes it eleven; in the second the numbers are nine,
// nine and ten.
TEST_P(EmulatedDriverSpellingsTest, EverySpellingOfALoopbackAddressIsDialled) {
  for (const char* a : GetParam().Dialled) {
    PointAtHome(a);
    EXPECT_EQ(Obj->Call("Connect"), 0) << a;
    // Each link is closed before the next spelling is tried, so every Connect has to open a new
    // one and be counted.
    EXPECT_EQ(Obj->Call("Disconnect"), 0) << a;
  }
  EXPECT_EQ(Home.ConnectionCount(), GetParam().Dialled.size());
  for (const char* a : GetParam().Refused) {
    PointAtHome(a);
    EXPECT_EQ(Obj->Call("Connect"), -1) << a;
  }
  EXPECT_EQ(Home.ConnectionCount(), GetParam().Dialled.size());
  // Puts an outside address in IpAddress, so the last Connect can succeed only through the URL.
  // The user and password before the @ must not be taken for part of the host.
  PointAtHome("192.168.137.111");
  Obj->Put("UsePelliton", true);
  Obj->Put("PellitonUrl", "http://u:p@" + std::string(GetParam().UrlHost) + ":" +
                              std::to_string(Home.Port()) + "/api");
  EXPECT_EQ(Obj->Call("Connect"), 0);
  EXPECT_EQ(Home.ConnectionCount(), GetParam().Dialled.size() + 1);
}

// The plain number 2130706433 is 127 * 2^24 + 1, the same 32 bits as 0x7f000001. The IPv4-mapped
// IPv6 forms must end up at the IPv4 listener. Padding blanks, brackets, leading zeros and letter
// case make no difference.
INSTANTIATE_TEST_SUITE_P(
    LoopbackAddresses, EmulatedDriverSpellingsTest,
    ::testing::Values(
        TSpellingsOfAnAddress{
            "127.0.0.1",
            {"127.1", "0x7f000001", "2130706433", "127.0.0.01", "LOCALHOST", " localhost ",
             "::ffff:127.0.0.1", "[::ffff:127.0.0.1]", "0:0:0:0:0:ffff:7f00:1", "::ffff:7f00:1"},
            "[::ffff:127.0.0.1]",
            {"::ffff:127.0.0.1%lo", "[::ffff:127.0.0.1%1]"}},
        TSpellingsOfAnAddress{
            "::1",
            {"::1", "[::1]", "0:0:0:0:0:0:0:1", "::0:1", "0::1",
             "0000:0000:0000:0000:0000:0000:0000:0001", "::0001", " [0::0:1] ", "::0.0.0.1"},
            "[0:0:0:0:0:0:0:1]",
            {"::1%lo", "[::1%lo]", "::1%1", "[::1%0]", "[::1]%lo", "::2"}}),
    [](const ::testing::TestParamInfo<TSpellingsOfAnAddress>& Info) {
      // Test names may hold only letters, digits and underscores, so the address itself can't
      // serve as one. They must also be unique: a third case needs a name of its own here.
      return std::string(Info.index == 0 ? "Ipv4" : "Ipv6");
    });

// A serial port number is turned into an emulator's TCP port by a comma-separated list in the
// environment. The blank after the comma and the lower-case "com12" are deliberate, since both
// must be accepted.
TEST_F(EmulatedDriverObjectTest, ComPortsMapToEmulatorsThroughTheEnvironment) {
  SetDriverEnv("KKTEMU_COM_PORTS", "COM4=1, com12=" + std::to_string(Emu.Port()));
  Obj->Put("ConnectionType", std::int32_t{0});
  Obj->Put("ComNumber", std::int32_t{12});
  EXPECT_EQ(Obj->Call("Connect"), 0);
  // COM5 has no entry in the list, and a port without one is a failed Connect, not a guess.
  Obj->Put("ComNumber", std::int32_t{5});
  EXPECT_EQ(Obj->Call("Connect"), -1);
  // The same object fails for COM12 once the variable is gone, so the list must be looked up at
  // each Connect and not kept from an earlier one.
  UnsetDriverEnv("KKTEMU_COM_PORTS");
  Obj->Put("ComNumber", std::int32_t{12});
  EXPECT_EQ(Obj->Call("Connect"), -1);
}

// Each fault has its own description but the same result, -1, so callers can treat them all as a
// missing connection.
TEST_F(EmulatedDriverObjectTest, LinkFaultsGiveNoConnection) {
  PointAtEmulator();
  ASSERT_EQ(Obj->Call("Connect"), 0);
  Emu.DropAfter(0);
  EXPECT_EQ(Obj->Call("RequestStatus"), -1);
  EXPECT_EQ(Text("ResultDescription"), "Connection lost");
  // A lost link stays lost: the next command fails too, and the driver does not reconnect by
  // itself. The caller has to call Connect again, as the next line does.
  EXPECT_EQ(Obj->Call("RequestStatus"), -1);
  ASSERT_EQ(Obj->Call("Connect"), 0);
  // The time-out is lowered after Connect, on a live link, and takes effect for the next request.
  Obj->Put("TimeoutMs", std::int32_t{100});
  Emu.Hang();
  EXPECT_EQ(Obj->Call("RequestStatus"), -1);
  EXPECT_EQ(Text("ResultDescription"), "No answer from device");
  // Ends the hang first, so the failure of the last Connect comes from the refusal and not from an
  // emulator that is still stuck.
  Emu.Release();
  Emu.Refuse(true);
  EXPECT_EQ(Obj->Call("Connect"), -1);
}

// A device that sends an answer twice, floods the link with extra lines or answers
// after the driver gave up on it: each command gets its own answer or "no
// connection" (-1, after which the link is made again, as for a lost link), never
// another command's answer. The dropped answers are reported once per link.
TEST(EmulatedDriverAnswerTest, EveryCommandGetsItsOwnAnswer) {
  // Only command 1 is disturbed. Command 0 shows that the link worked before, and the eighteen
  // after it show that answers don't stay shifted by one for the rest of the session.
  constexpr int kCommands = 20;
  // Long enough that a slow machine does not turn an undisturbed command into a time-out, which
  // would add an unexpected entry to the lost list.
  constexpr int kTimeoutMs = 5000;
  struct TCase {
    const char* Name;
    // The fault of the answer to command 1: copies sent after it, its delay, its
    // frame's length (0: as every other) and the time-out it is awaited with.
    int Copies;
    // The late case delays by 3000 ms against a time-out of 200 ms, so the driver gives up well
    // before the answer is sent.
    int DelayMs;
    // With 40000 bytes a frame is 80000 hex digits, so three extra copies come to more than 240000
    // characters. They break the limit where five short copies do not: the limit is not on the
    // number of lines alone.
    std::size_t AnswerBytes;
    int TimeoutMs;
    const char* LostText;  // the one -1 result expected; empty: none
    // Zero for the late answer: the link is replaced after the time-out, so that answer belongs to
    // the old link and is not met on the new one.
    std::size_t Warnings;
  } cases[] = {
      {"an answer sent twice", 1, 0, 0, kTimeoutMs, "", 1},
      {"a few extra lines", 5, 0, 0, kTimeoutMs, "", 1},
      {"a flood of extra lines", 5000, 0, 0, kTimeoutMs,
       "Invalid answer from device: too many answers to other requests", 1},
      {"a flood of long lines", 3, 0, 40000, kTimeoutMs,
       "Invalid answer from device: too many answers to other requests", 1},
      {"a late answer after a time-out", 0, 3000, 0, 200, "No answer from device", 0},
  };
  // Upper-case, two digits for each byte, high half first: 0xFC gives F and then C. The driver's
  // TransferHex is compared with this as text, so the case of the letters counts.
  const auto hex = [](const std::vector<std::uint8_t>& Bytes) {
    std::string out;
    for (std::uint8_t b : Bytes) out += {"0123456789ABCDEF"[b >> 4], "0123456789ABCDEF"[b & 15]};
    return out;
  };
  // The command's index is the second byte, which makes each request frame distinct and lets the
  // emulator pick the matching answer.
  const auto frame = [](int I) {
    return std::vector<std::uint8_t>{0xFC, static_cast<std::uint8_t>(I)};
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // An answer begins with its own request frame and is padded with 0x5A, to three bytes
    // normally: command 5 gets FC055A. An answer taken for the wrong command therefore can't
    // compare equal.
    const auto answer = [&](int I) {
      std::vector<std::uint8_t> a = frame(I);
      a.resize(I == 1 && c.AnswerBytes > 0 ? c.AnswerBytes : 3, 0x5A);
      return a;
    };
    // A new emulator for each case, so no leftover fault or queued copy reaches the next one. The
    // answers are registered before it starts.
    kktemu::TEmulator emu;
    for (int i = 0; i < kCommands; ++i) emu.AddAnswer({frame(i), answer(i), 0, "OK", 0});
    emu.Start();
    // Declared before the driver object, because the callback given to it holds a reference to
    // this vector and must not outlive it.
    std::vector<std::string> warnings;
    // Created directly, not by class name, so that the warnings can be collected by the callback.
    auto obj = CreateEmulatedKktDriverObject(
        [&warnings](const std::string& Text) { warnings.push_back(Text); });
    obj->Put("ConnectionType", std::int32_t{6});
    obj->Put("IpAddress", std::string("127.0.0.1"));
    obj->Put("TcpPort", static_cast<std::int32_t>(emu.Port()));
    obj->Put("ConnectTimeoutMs", std::int32_t{kTimeoutMs});
    obj->Put("TimeoutMs", std::int32_t{kTimeoutMs});
    ASSERT_EQ(obj->Call("Connect"), 0);
    std::vector<std::string> lost;
    for (int i = 0; i < kCommands; ++i) {
      if (i == 1) {
        // Arms the fault for the next answer only, then puts the time-out of this case. All three
        // must come before Exchange sends the request.
        emu.RepeatNextAnswer(c.Copies);
        emu.DelayNextAnswer(c.DelayMs);
        obj->Put("TimeoutMs", std::int32_t{c.TimeoutMs});
      }
      obj->Put("TransferHex", hex(frame(i)));
      const std::int32_t rc = obj->Call("Exchange");
      // Restored at once, so a short time-out does not carry over to commands that have no fault.
      if (i == 1) obj->Put("TimeoutMs", std::int32_t{kTimeoutMs});
      // A lost answer is allowed, but the link must then be made again before the next command.
      // The loss may show on a later command than the faulty one: extra copies are met while the
      // following answer is awaited. The list is checked after the loop for at most one entry.
      if (rc == -1) {
        lost.push_back(DriverValueToText(obj->Get("ResultDescription")));
        ASSERT_EQ(obj->Call("Connect"), 0) << "command " << i;
        continue;
      }
      EXPECT_EQ(rc, 0) << "command " << i;
      // Compared whole, shown by their start: an answer may be long.
      const std::string got = DriverValueToText(obj->Get("TransferHex"));
      EXPECT_TRUE(got == hex(answer(i)))
          << "command " << i << " got " << got.substr(0, 12) << " (" << got.size() << " digits)";
    }
    EXPECT_EQ(lost,
              *c.LostText == 0 ? std::vector<std::string>{} : std::vector<std::string>{c.LostText});
    ASSERT_EQ(warnings.size(), c.Warnings);
    if (!warnings.empty()) {
      // Connect is request 1, so command i is request i + 2. The extra copies repeat the answer to
      // command 1, which is request 3, and are noticed while command 2, request 4, is waiting.
      EXPECT_EQ(warnings[0], "KKT device at 127.0.0.1:" + std::to_string(emu.Port()) +
                                 " sent an answer to request 3 while awaiting the answer to "
                                 "request 4; answers to other requests are dropped on this link");
    }
  }
}

// A refusal by the device comes back as the device's own code, not as the -1 of a broken link, and
// leaves the update status at 0.
TEST_F(EmulatedDriverObjectTest, FirmwareStatusIsReadFromTheDevice) {
  PointAtEmulator();
  ASSERT_EQ(Obj->Call("Connect"), 0);
  EXPECT_EQ(Obj->Call("StartFirmwareUpdate"), kktemu::kFirmwareFileMissing);
  EXPECT_EQ(Int("FirmwareUpdateStatus"), 0);
  Emu.Hang();
  Obj->Put("TimeoutMs", std::int32_t{100});
  // Reading this property asks the device. A read has no result code to return, so when the device
  // stays silent for 100 ms Get throws, where a method would return -1.
  EXPECT_THROW(Obj->Get("FirmwareUpdateStatus"), EKktDriverCallError);
  Emu.Release();
}

// The object belongs to the thread that created it, and even a simple Put from another is refused.
// The exception is caught on the worker and handed back as text, so the comparison runs on the
// test's own thread.
TEST_F(EmulatedDriverObjectTest, RefusesCallsFromAnotherThread) {
  PointAtEmulator();
  auto f = std::async(std::launch::async, [&] {
    try {
      Obj->Put("TcpPort", std::int32_t{1});
      return std::string("no error");
    } catch (const EKktDriverCallError& e) {
      return std::string(e.what());
    }
  });
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(),
            "The driver object was called from a thread other than the one that created it");
}

// Needs no Connect: discovery goes to the emulator named in the environment, whatever the
// connection properties say. The variable is cleared first in case the surrounding environment has
// set it; with none set the call succeeds with an empty list.
TEST_F(EmulatedDriverObjectTest, DiscoveryAsksTheNamedEmulator) {
  UnsetDriverEnv("KKTEMU_DISCOVERY");
  EXPECT_EQ(Obj->Call("DiscoverDevices"), 0);
  EXPECT_EQ(Text("JsonOutput"), "{\"devices\":[]}");
  kktemu::TDeviceConfig c;
  c.DiscoveryDevices.push_back({{"connection_type", "tcp"}, {"ip_address", "127.0.0.1"}});
  // A second emulator with one device in its configuration. The fixture's own emulator is not
  // asked, so the device found can only come from the one the variable names.
  kktemu::TEmulator finder(c);
  finder.Start();
  SetDriverEnv("KKTEMU_DISCOVERY", std::to_string(finder.Port()));
  EXPECT_EQ(Obj->Call("DiscoverDevices"), 0);
  EXPECT_NE(Text("JsonOutput").find("\"ip_address\":\"127.0.0.1\""), std::string::npos);
  UnsetDriverEnv("KKTEMU_DISCOVERY");
}

// The recorder takes over the driver object, while the log is shared and can be read independently
// of it.
TEST_F(EmulatedDriverObjectTest, RecorderKeepsTheExactOrder) {
  auto log = std::make_shared<TKktDriverCallLog>();
  TRecordingKktDriverObject rec(std::move(Obj), log);
  rec.Put("TcpPort", std::int32_t{7});
  rec.Put("IpAddress", std::string("10.1.1.1"));
  EXPECT_EQ(rec.Call("Connect"), -1);
  (void)rec.Get("ResultCode");
  // The put is logged although it throws, so the log shows the attempts made and not just those
  // that succeeded.
  EXPECT_THROW(rec.Put("Bogus", true), EKktDriverCallError);
  // Reads are left out by default. Lines(true) adds the one Get, which makes five entries instead
  // of four.
  EXPECT_EQ(log->Lines(), (std::vector<std::string>{"put TcpPort=7", "put IpAddress=\"10.1.1.1\"",
                                                    "call Connect", "put Bogus=true"}));
  EXPECT_EQ(log->Lines(true).size(), 5u);
}

}  // namespace
}  // namespace vessor::platform

namespace vessor::platform {
namespace {

// A device that misbehaves on the wire: it answers the first request (Connect) and
// then, for the second, does what the test says; "$seq" in an answer stands for the
// request's number. Ahead is sent right after the first answer, in the same write,
// before the second request is written. One connection, on its own thread.
class TStubDevice {
 public:
  // Says what happens after the second request: a normal answer line, no reading at all, or a
  // stream of bytes without a line end.
  enum class TMode { Answer, NeverRead, EndlessLine };

  // The listener is ready before the thread starts, so Port() is valid and a driver can connect as
  // soon as the constructor returns. The thread uses the other members, so it has to start last.
  TStubDevice(TMode Mode, std::string Answer = {}, std::string Ahead = {})
      : Mode(Mode), Answer(std::move(Answer)), Ahead(std::move(Ahead)) {
    Acceptor.open(tcp::v4());
    Acceptor.bind(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    Acceptor.listen();
    Done = std::async(std::launch::async, [this] { Serve(); });
  }
  // Lets a NeverRead device go, then waits for the thread, which still uses the members. If it
  // doesn't end, the process is aborted: the future returned by std::async would otherwise block
  // in its own destructor and hang the run.
  ~TStubDevice() {
    Release.set_value();
    if (Done.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "stub device did not end";
      std::abort();
    }
  }
  std::uint16_t Port() const { return Acceptor.local_endpoint().port(); }
  // The request lines as they came, once the device has read them.
  std::vector<std::string> ReceivedLines() {
    if (Lines.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "the stub device read no request";
      return {};
    }
    return Lines.get();
  }

 private:
  using tcp = boost::asio::ip::tcp;

  // Runs the whole life of the device: accept, answer Connect, then act by mode. Received is set
  // on each path after a connection is accepted, before any long wait, so ReceivedLines can return
  // while the device is still busy.
  void Serve() {
    boost::system::error_code ec;
    tcp::socket s(Io);
    Acceptor.accept(s, ec);
    if (ec) return;
    boost::asio::streambuf in;
    std::size_t n = boost::asio::read_until(s, in, '\n', ec);
    std::vector<std::string> lines{TakeLine(in, n)};
    boost::asio::write(
        s,
        boost::asio::buffer(Numbered(R"({"seq":$seq,"rc":0,"desc":"OK"})", lines.back()) + "\n" +
                            Ahead),
        ec);
    // The socket must stay open while nothing is read. Closing it would end the driver's write
    // with a lost connection, and the test needs the write to be stuck until the driver's own
    // time-out.
    if (Mode == TMode::NeverRead) {
      Received.set_value(std::move(lines));
      Released.wait_for(20s);
      return;
    }
    n = boost::asio::read_until(s, in, '\n', ec);
    if (ec) {
      // The driver closed the link instead of writing its request.
      Received.set_value(std::move(lines));
      return;
    }
    lines.push_back(TakeLine(in, n));
    // Built before the lines are moved into the promise on the next line, after which they can't
    // be read here.
    const std::string answer = Numbered(Answer, lines.back());
    Received.set_value(std::move(lines));
    if (Mode == TMode::Answer) {
      boost::asio::write(s, boost::asio::buffer(answer + "\n"), ec);
    } else {
      // Thirty-two chunks of 64 KiB make 2 MiB without a line end. The loop stops early when the
      // driver hangs up, which shows as a write error.
      const std::string chunk(64 * 1024, 'x');
      for (int i = 0; i < 32 && !ec; ++i) boost::asio::write(s, boost::asio::buffer(chunk), ec);
    }
    // Until the driver closes its end.
    char c;
    while (!ec) s.read_some(boost::asio::buffer(&c, 1), ec);
  }

  // Copies the number from the request into each "$seq". For request 2, "seq":$seq becomes
  // "seq":2, while a quoted "$seq" becomes the text "2", which one of the malformed cases relies
  // on. A request without a number would give null.
  static std::string Numbered(std::string Answer, const std::string& Request) {
    const std::string seq =
        nlohmann::json::parse(Request, nullptr, false).value("seq", nlohmann::json()).dump();
    for (std::size_t at; (at = Answer.find("$seq")) != std::string::npos;)
      Answer.replace(at, 4, seq);
    return Answer;
  }

  // N counts the line end, so the returned line keeps it and expected lines must have it too. The
  // rest of the buffer is thrown away, which works because the driver sends a request only after
  // the previous one was answered.
  static std::string TakeLine(boost::asio::streambuf& In, std::size_t N) {
    std::string line(static_cast<const char*>(In.data().data()), N);
    In.consume(In.size());
    return line;
  }

  TMode Mode;
  std::string Answer;
  std::string Ahead;
  // Order matters in these members: Acceptor is built from Io, and each future from the promise
  // declared just above it.
  boost::asio::io_context Io;
  tcp::acceptor Acceptor{Io};
  std::promise<void> Release;
  std::future<void> Released = Release.get_future();
  std::promise<std::vector<std::string>> Received;
  std::future<std::vector<std::string>> Lines = Received.get_future();
  // Holds the end of Serve. The destructor waits on it before the members used by that thread go
  // away.
  std::future<void> Done;
};

// Plain copies of what the call left behind, because the driver object is gone by the time the
// test looks. An empty Serial and a Build of 0 mean that the answer set neither.
struct TCallOutcome {
  std::int32_t Rc = 0;
  std::string Description;
  std::string Serial;
  std::int32_t Build = 0;
};

// Connect and one call, on a thread of their own (the object's owner): a call that
// never returns fails the test instead of hanging it.
TCallOutcome CallStub(std::uint16_t Port, const std::string& Method, std::int32_t TimeoutMs,
                      const std::string& TransferHex = {}) {
  // Capturing by reference is sound because the function either waits for this thread to finish or
  // aborts the process.
  auto f = std::async(std::launch::async, [&] {
    InitializeDriverApartment();
    TCallOutcome out;
    {
      // The inner scope ends the object's life before the apartment is closed on the same thread.
      auto obj = CreateKktDriverObject(kEmulatedKktDriverClass);
      obj->Put("ConnectionType", std::int32_t{6});
      obj->Put("IpAddress", std::string("127.0.0.1"));
      obj->Put("TcpPort", static_cast<std::int32_t>(Port));
      obj->Put("TimeoutMs", TimeoutMs);
      obj->Put("ConnectTimeoutMs", std::int32_t{5000});
      EXPECT_EQ(obj->Call("Connect"), 0);
      // Left alone when empty, so that the request carries no TransferHex at all rather than an
      // empty one.
      if (!TransferHex.empty()) obj->Put("TransferHex", TransferHex);
      out.Rc = obj->Call(Method);
      out.Description = DriverValueToText(obj->Get("ResultDescription"));
      out.Serial = DriverValueToText(obj->Get("SerialNumber"));
      out.Build = DriverValueToInt32(obj->Get("FirmwareBuild"));
    }
    UninitializeDriverApartment();
    return out;
  });
  // Abort is needed here, since leaving the function would destroy the future and wait for the
  // stuck thread without limit.
  if (f.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "the driver call did not return";
    std::abort();
  }
  return f.get();
}

// A request carries the writable properties the device has not yet seen with their
// current value, in name order.
TEST(EmulatedDriverWireTest, RequestsCarryWhatTheDeviceHasNotSeen) {
  // The answer has no desc and no props, and is still a good one.
  TStubDevice device(TStubDevice::TMode::Answer, R"({"seq":$seq,"rc":0})");
  const TCallOutcome out = CallStub(device.Port(), "Exchange", 5000, "FC01");
  EXPECT_EQ(out.Rc, 0);
  const std::string port = std::to_string(device.Port());
  // Connect carries all five properties that were put, sorted by name, although TimeoutMs was put
  // before ConnectTimeoutMs. Exchange then carries just TransferHex, since the other five have not
  // changed since request 1.
  EXPECT_EQ(device.ReceivedLines(),
            (std::vector<std::string>{R"({"op":"Connect","seq":1,"props":{"ConnectTimeoutMs":5000,)"
                                      R"("ConnectionType":6,"IpAddress":"127.0.0.1","TcpPort":)" +
                                          port + R"(,"TimeoutMs":5000}})" + "\n",
                                      R"({"op":"Exchange","seq":2,"props":{"TransferHex":"FC01"}})"
                                      "\n"}));
}

// The time-out of 500 ms must cover sending as well as waiting for the answer. Without that, a 16
// MiB request to a device that doesn't read would block once the buffers are full.
TEST(EmulatedDriverWireTest, ADeviceThatStopsReadingCannotHoldAWriteForever) {
  TStubDevice device(TStubDevice::TMode::NeverRead);
  // Far more than the socket buffers hold.
  const TCallOutcome out =
      CallStub(device.Port(), "Exchange", 500, std::string(16 * 1024 * 1024, 'A'));
  EXPECT_EQ(out.Rc, -1);
  EXPECT_EQ(out.Description, "No answer from device");
}

TEST(EmulatedDriverWireTest, AnEndlessAnswerLineIsAFailedExchange) {
  // The device sends at most 2 MiB, so the driver's cap on a line has to be below that for this
  // test to see it.
  TStubDevice device(TStubDevice::TMode::EndlessLine);
  // The time-out is far away: the line cap, not the clock, ends the exchange.
  const TCallOutcome out = CallStub(device.Port(), "RequestDeviceInfo", 30000);
  EXPECT_EQ(out.Rc, -1);
  EXPECT_EQ(out.Description, "Invalid answer from device: the answer line is too long");
}

// A malformed answer fails the call and is rejected as a whole. Several cases put a valid
// SerialNumber beside a bad value, in either order, to catch a driver that stores properties while
// it is still checking them.
TEST(EmulatedDriverWireTest, MalformedAnswersChangeNothing) {
  struct TCase {
    // The numbers sit right at the edges: 4294967296 is 2^32 and would turn into a harmless 0 if
    // cut to 32 bits, and 2147483648 is one more than the largest FirmwareBuild accepted in the
    // last case.
    const char* Answer;
    const char* Problem;  // empty: a good answer
  } cases[] = {
      {R"({"seq":$seq,"rc":4294967296})", "result code out of range"},
      {R"({"seq":$seq,"rc":-2147483649})", "result code out of range"},
      {R"({"seq":$seq,"rc":1.5})", "no result code"},
      {R"({"seq":$seq,"rc":"0"})", "no result code"},
      {R"([0])", "not a JSON object"},
      {R"({"rc":0,"props":{"SerialNumber":"77"}})", "no sequence number"},
      {R"({"seq":-1,"rc":0,"props":{"SerialNumber":"77"}})", "no sequence number"},
      {R"({"seq":"$seq","rc":0,"props":{"SerialNumber":"77"}})", "no sequence number"},
      {R"({"seq":$seq,"rc":0,"desc":5})", "desc is not text"},
      {R"({"seq":$seq,"rc":0,"props":[]})", "props is not an object"},
      {R"({"seq":$seq,"rc":0,"props":{"SerialNumber":"77","FirmwareBuild":1e300}})",
       "bad value for FirmwareBuild"},
      {R"({"seq":$seq,"rc":0,"props":{"SerialNumber":"77","FirmwareBuild":2147483648}})",
       "bad value for FirmwareBuild"},
      {R"({"seq":$seq,"rc":0,"props":{"SerialNumber":"77","FirmwareBuild":"12"}})",
       "bad value for FirmwareBuild"},
      {R"({"seq":$seq,"rc":0,"props":{"SerialNumber":"77","FirmwareDate":1e308}})",
       "bad value for FirmwareDate"},
      {R"({"seq":$seq,"rc":0,"props":{"FirmwareBuild":7,"SerialNumber":77}})",
       "bad value for SerialNumber"},
      {R"({"seq":$seq,"rc":0,"props":{"SerialNumber":"77","FirmwareBuild":2147483647}})", ""},
  };
  for (const TCase& c : cases) {
    // A fresh device for each case, because a stub serves one connection.
    TStubDevice device(TStubDevice::TMode::Answer, c.Answer);
    const TCallOutcome out = CallStub(device.Port(), "RequestDeviceInfo", 5000);
    // The good answer shows that the setup works, so the failures of the other cases come from
    // their answers.
    if (*c.Problem == 0) {
      EXPECT_EQ(out.Rc, 0) << c.Answer;
      EXPECT_EQ(out.Serial, "77") << c.Answer;
      EXPECT_EQ(out.Build, 2147483647) << c.Answer;
      continue;
    }
    EXPECT_EQ(out.Rc, -1) << c.Answer;
    EXPECT_EQ(out.Description, std::string("Invalid answer from device: ") + c.Problem) << c.Answer;
    // Nothing of a malformed answer is taken.
    EXPECT_EQ(out.Serial, "") << c.Answer;
    EXPECT_EQ(out.Build, 0) << c.Answer;
  }
  // An answer to another request is not taken: the driver waits for its own.
  TStubDevice device(TStubDevice::TMode::Answer,
                     R"({"seq":1,"rc":0,"props":{"SerialNumber":"77"}})");
  // The answer is numbered 1 but the request is number 2, as Connect was 1. It is well formed, so
  // it is skipped rather than reported as invalid, and the call ends by its 300 ms time-out.
  const TCallOutcome out = CallStub(device.Port(), "RequestDeviceInfo", 300);
  EXPECT_EQ(out.Rc, -1);
  EXPECT_EQ(out.Description, "No answer from device");
  EXPECT_EQ(out.Serial, "");
}

// A line that was waiting before a request was written answers no request, not even
// one numbered as that request (a device, or a proxy on the way, that runs ahead):
// it is dropped, within the bound of stale input, and the request gets the answer
// that comes after it.
TEST(EmulatedDriverWireTest, ALineSentBeforeItsRequestIsNotItsAnswer) {
  // The two answers differ in their serial number, 77 after the request and 66 before it, so the
  // result tells which one was taken.
  const std::string real = R"({"seq":$seq,"rc":0,"props":{"SerialNumber":"77"}})";
  // The number 2 is fixed, not copied from a request: it is what the call after Connect will use.
  // The number alone therefore can't give this line away as premature.
  const std::string ahead = R"({"seq":2,"rc":0,"props":{"SerialNumber":"66"}})";
  std::string flood;
  // Seventeen lines are enough to pass the bound on stale input, so the call fails although the
  // real answer follows them.
  for (int i = 0; i < 17; ++i) flood += ahead + "\n";
  struct TCase {
    const char* Name;
    // In the second case the first 20 characters are sent ahead and the rest after the request.
    // The line counts as early by its first byte, although its end arrives later.
    std::string Ahead;   // sent before the request
    std::string Answer;  // sent after it
    std::int32_t Rc;
    const char* Description;
    const char* Serial;
  } cases[] = {
      {"a line numbered as the next request", ahead + "\n", real, 0, "", "77"},
      {"such a line ended after the request", ahead.substr(0, 20), ahead.substr(20) + "\n" + real,
       0, "", "77"},
      {"a line that is no answer", "[0]\n", real, 0, "", "77"},
      {"more lines than the bound", flood, real, -1,
       "Invalid answer from device: too many answers to other requests", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TStubDevice device(TStubDevice::TMode::Answer, c.Answer, c.Ahead);
    const TCallOutcome out = CallStub(device.Port(), "RequestDeviceInfo", 5000);
    EXPECT_EQ(out.Rc, c.Rc);
    EXPECT_EQ(out.Description, c.Description);
    EXPECT_EQ(out.Serial, c.Serial);
  }
}

// The driver writes its request lines, and reads the usual answers, by hand; these
// pin both to the JSON library that wrote and read them before.
TEST(EmulatedDriverWireTest, RequestLinesAreTheJsonLibrarysBytes) {
  using TJsonLine = nlohmann::ordered_json;
  // Builds the expected line with an ordered JSON object, which keeps op, seq and props in the
  // order they are added. The dump is compact, leaves non-ASCII text unescaped and puts U+FFFD in
  // place of malformed UTF-8, and the handwritten writer must match all of it byte for byte.
  const auto viaLibrary = [](const std::string& Op, std::uint64_t Seq,
                             const TKktDriverWireProps& Props) {
    TJsonLine props = TJsonLine::object();
    for (const auto& [name, value] : Props) {
      if (auto* b = std::get_if<bool>(&value))
        props[name] = *b;
      else if (auto* i = std::get_if<std::int32_t>(&value))
        props[name] = *i;
      else if (auto* d = std::get_if<TKktDriverDate>(&value))
        props[name] = d->Value;
      else
        props[name] = std::get<std::string>(value);
    }
    TJsonLine req = TJsonLine::object();
    req["op"] = Op;
    req["seq"] = Seq;
    req["props"] = std::move(props);
    return req.dump(-1, ' ', false, TJsonLine::error_handler_t::replace) + "\n";
  };
  // Texts with a zero byte are given their length, or they would end at it. The "5" after the
  // numero sign is a separate literal because a hex escape would swallow it. The last entry puts a
  // cut-off character at the end of a very long text, where a writer that works in blocks could
  // miss it.
  const std::vector<std::string> texts = {
      "",
      "FC01",
      "quote \" backslash \\ slash /",
      std::string("\x01\x02\x1f\b\t\n\v\f\r\x7f", 10),
      std::string("nul\0inside", 10),
      // Cyrillic and the numero sign.
      "\xD0\x9A\xD0\xB0\xD1\x81\xD1\x81\xD0\xB0 \xE2\x84\x96"
      "5",
      "\xF0\x9F\x98\x80 four bytes",
      "\xEF\xBB\xBF\xEF\xBF\xBD",
      "\xFF",
      "trailing lead \xD0",
      "a\xC3(b",
      "\xC0\xAF overlong",
      "\xE0\x80\x80 overlong",
      "\xED\xA0\x80 surrogate",
      "\xF4\x90\x80\x80 past U+10FFFF",
      "\xF5\x80\x80\x80",
      "ok\xFFok\xD0\x9F",
      "\x80 lone continuation",
      std::string(70000, 'A') + "\xD0",
  };
  // Covers the other value types at their limits: the smallest and largest 32-bit integers,
  // negative zero, very small dates, and not-a-number and infinity, which JSON can't express and
  // the library writes as null.
  std::vector<std::pair<std::string, TKktDriverWireProps>> cases = {
      {"Exchange", {}},
      {"Exchange", {{"TransferHex", std::string("FC01")}}},
      {"Connect",
       {{"ConnectTimeoutMs", std::int32_t{5000}},
        {"ConnectionType", std::int32_t{6}},
        {"DriverLogEnabled", false},
        {"IpAddress", std::string("127.0.0.1")},
        {"PiotEnabled", true},
        {"TcpPort", std::int32_t{65535}}}},
      {"Integers",
       {{"A", std::int32_t{0}},
        {"B", std::int32_t{-1}},
        {"C", std::numeric_limits<std::int32_t>::min()},
        {"D", std::numeric_limits<std::int32_t>::max()}}},
      {"Dates",
       {{"A", TKktDriverDate{45000.5}},
        {"B", TKktDriverDate{45000.0}},
        {"C", TKktDriverDate{0.0}},
        {"D", TKktDriverDate{-0.0}},
        {"E", TKktDriverDate{1e-7}},
        {"F", TKktDriverDate{2958465.999988426}},
        {"G", TKktDriverDate{std::nan("")}},
        {"H", TKktDriverDate{std::numeric_limits<double>::infinity()}}}},
      {"Op \"quoted\" \xFF", {{"Name\n\xD0", std::string("x")}}},
  };
  // Uses each text as operation, value and property name, since all three need the same escaping.
  // The integer after it checks that the separator is still right once an awkward text was
  // written.
  for (const std::string& t : texts) {
    cases.push_back({t, {{"Text", t}}});
    cases.push_back({"Exchange", {{t, t}, {"After", std::int32_t{1}}}});
  }
  // The four numbers are dealt out in turn by index: case 5 gets 5 % 4 = 1, the second one. The
  // largest 64-bit number checks that none is squeezed through a signed type.
  const std::uint64_t seqs[] = {0, 1, 42, std::numeric_limits<std::uint64_t>::max()};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [op, props] = cases[i];
    const std::uint64_t seq = seqs[i % std::size(seqs)];
    EXPECT_EQ(WriteEmulatedDriverRequestLine(op, seq, props), viaLibrary(op, seq, props)) << op;
  }
}

TEST(EmulatedDriverWireTest, AnswersAreReadAsTheJsonLibraryReadsThem) {
  // Flattens an answer into text so that two readings can be compared in one step and a difference
  // is readable. The index of the value's type is added because different types could otherwise
  // print alike.
  const auto describe = [](const TKktDriverWireAnswer& A) {
    std::string out = "problem=" + A.Problem + " stale=" + std::to_string(A.Stale) +
                      " seq=" + std::to_string(A.Seq) + " rc=" + std::to_string(A.Rc) +
                      " desc=" + A.Description + " props:";
    for (const auto& [name, value] : A.Props)
      out += " " + name + "=" + DescribeDriverValue(value) + "/" + std::to_string(value.index());
    return out;
  };
  // Each line below is read as it is and with a number, the awaited one or another:
  // "seq" goes first, as the emulator writes it.
  const auto numbered = [](const std::string& Line, std::uint64_t Seq) {
    if (Line.rfind("{\"", 0) != 0) return Line;
    return "{\"seq\":" + std::to_string(Seq) + "," + Line.substr(1);
  };
  // Grouped by what they stress: numbers, result codes, text, value types, names, member order and
  // broken syntax. New lines belong after the first two, which are used by index further down.
  const std::vector<std::string> lines = {
      // Numbers of every shape; 7 is the awaited one.
      R"({"seq":7,"rc":0,"desc":"OK","props":{"TransferHex":"FC00"}})",
      R"({"seq":8,"rc":0,"desc":"OK","props":{"TransferHex":"FC00"}})",
      R"({"seq":0,"rc":0,"desc":"OK","props":{}})",
      R"({"seq":07,"rc":0,"desc":"OK","props":{}})",
      R"({"seq":-7,"rc":0,"desc":"OK","props":{}})",
      R"({"seq":-0,"rc":0,"desc":"OK","props":{}})",
      R"({"seq":7.0,"rc":0,"desc":"OK","props":{}})",
      R"({"seq":7e0,"rc":0,"desc":"OK","props":{}})",
      R"({"seq":"7","rc":0,"desc":"OK","props":{}})",
      R"({"seq":null,"rc":0,"desc":"OK","props":{}})",
      R"({"seq":true,"rc":0,"desc":"OK","props":{}})",
      R"({"seq":999999999999999999,"rc":0,"desc":"OK","props":{}})",
      R"({"seq":18446744073709551615,"rc":0,"desc":"OK","props":{}})",
      R"({"seq":18446744073709551616,"rc":0,"desc":"OK","props":{}})",
      R"({"seq":7,"seq":8,"rc":0,"desc":"OK","props":{}})",
      R"({"seq":8,"seq":7,"rc":0,"desc":"OK","props":{}})",
      R"({"rc":0,"desc":"OK","props":{},"seq":7})",
      R"({"rc":0,"desc":"OK","props":{},"seq":8})",
      R"({"seq":8,"rc":"bad","props":[]})",
      R"({"seq":8,"rc":0,"desc":"OK","props":{}}x)",
      R"({"seq":7 ,"rc":0,"desc":"OK","props":{}})",
      // What the emulator writes.
      R"({"rc":0,"desc":"OK","props":{"TransferHex":"FC00"}})",
      R"({"rc":0,"desc":"OK","props":{}})",
      R"({"rc":-3,"desc":"Wrong access code","props":{}})",
      R"({"rc":0,"desc":"OK","props":{"FirmwareVersion":"3.0","FirmwareBuild":12,)"
      R"("FirmwareDate":45000.5,"DeviceName":"Emu","EcrMode":4,"EcrAdvancedMode":0,)"
      R"("DeviceConnectionType":6}})",
      R"({"rc":0,"desc":"OK","props":{"FirmwareUpdateStatus":1,)"
      R"("FirmwareUpdateStatusText":"Firmware update in progress"}})",
      R"({"rc":0,"desc":"OK","props":{"JsonOutput":"{\"devices\":[{\"a\":1}]}"}})",
      // Result codes at and past their limits.
      R"({"rc":2147483647,"desc":"","props":{}})",
      R"({"rc":-2147483648,"desc":"","props":{}})",
      R"({"rc":2147483648,"desc":"","props":{}})",
      R"({"rc":-2147483649,"desc":"","props":{}})",
      R"({"rc":999999999999999999,"desc":"","props":{}})",
      R"({"rc":9223372036854775807,"desc":"","props":{}})",
      R"({"rc":9223372036854775808,"desc":"","props":{}})",
      R"({"rc":18446744073709551615,"desc":"","props":{}})",
      R"({"rc":18446744073709551616,"desc":"","props":{}})",
      R"({"rc":-9223372036854775809,"desc":"","props":{}})",
      R"({"rc":-0,"desc":"","props":{}})",
      R"({"rc":00,"desc":"","props":{}})",
      R"({"rc":01,"desc":"","props":{}})",
      R"({"rc":1.0,"desc":"","props":{}})",
      R"({"rc":1e2,"desc":"","props":{}})",
      R"({"rc":1E2,"desc":"","props":{}})",
      R"({"rc":-,"desc":"","props":{}})",
      R"({"rc":+1,"desc":"","props":{}})",
      R"({"rc":true,"desc":"","props":{}})",
      R"({"rc":"0","desc":"","props":{}})",
      R"({"rc":null,"desc":"","props":{}})",
      // Texts: escapes, control characters, Cyrillic, malformed UTF-8.
      R"({"rc":0,"desc":"a\"b\\c\/d\b\f\n\r\t","props":{}})",
      R"({"rc":0,"desc":"\u0041\u0416\u00ff","props":{}})",
      R"({"rc":0,"desc":"\ud83d\ude00","props":{}})",
      R"({"rc":0,"desc":"\ud800","props":{}})",
      R"({"rc":0,"desc":"\x","props":{}})",
      R"({"rc":0,"desc":"\","props":{}})",
      "{\"rc\":0,\"desc\":\"tab\there\",\"props\":{}}",
      std::string("{\"rc\":0,\"desc\":\"nul\0\",\"props\":{}}", 30),
      "{\"rc\":0,\"desc\":\"del\x7f\",\"props\":{}}",
      "{\"rc\":0,\"desc\":\"\xD0\xA1\xD0\xBC\xD0\xB5\xD0\xBD\xD0\xB0 "
      "\xD0\xB7\xD0\xB0\xD0\xBA\xD1\x80\xD1\x8B\xD1\x82\xD0\xB0\",\"props\":{}}",
      "{\"rc\":0,\"desc\":\"\xF0\x9F\x98\x80\",\"props\":{}}",
      "{\"rc\":0,\"desc\":\"\xFF\",\"props\":{}}",
      "{\"rc\":0,\"desc\":\"\xD0\",\"props\":{}}",
      "{\"rc\":0,\"desc\":\"\xD0\\n\x9F\",\"props\":{}}",
      "{\"rc\":0,\"desc\":\"\xC0\xAF\",\"props\":{}}",
      "{\"rc\":0,\"desc\":\"\xED\xA0\x80\",\"props\":{}}",
      "{\"rc\":0,\"desc\":\"\xF4\x90\x80\x80\",\"props\":{}}",
      "{\"rc\":0,\"desc\":\"OK\",\"props\":{\"SerialNumber\":\"\xD0\x9A\xD0\x9A\xD0\xA2\"}}",
      // Values of every member type, fitting and not.
      R"({"rc":0,"desc":"OK","props":{"SerialNumber":"0012","FirmwareBuild":-12,)"
      R"("EcrMode":true,"EcrAdvancedMode":false}})",
      R"({"rc":0,"desc":"OK","props":{"DriverFlag":true,"BooleanOption":0,"UsePelliton":7,)"
      R"("PiotEnabled":-9223372036854775808}})",
      R"({"rc":0,"desc":"OK","props":{"DriverFlag":123456789012345678901}})",
      R"({"rc":0,"desc":"OK","props":{"DriverFlag":18446744073709551615}})",
      R"({"rc":0,"desc":"OK","props":{"DriverFlag":1.0}})",
      R"({"rc":0,"desc":"OK","props":{"DriverFlag":"true"}})",
      R"({"rc":0,"desc":"OK","props":{"DriverFlag":null}})",
      R"({"rc":0,"desc":"OK","props":{"FirmwareBuild":2147483648}})",
      R"({"rc":0,"desc":"OK","props":{"FirmwareBuild":-2147483648}})",
      R"({"rc":0,"desc":"OK","props":{"FirmwareBuild":12.0}})",
      R"({"rc":0,"desc":"OK","props":{"FirmwareBuild":12.5}})",
      R"({"rc":0,"desc":"OK","props":{"FirmwareBuild":"12"}})",
      R"({"rc":0,"desc":"OK","props":{"SerialNumber":77}})",
      R"({"rc":0,"desc":"OK","props":{"SerialNumber":null}})",
      R"({"rc":0,"desc":"OK","props":{"FirmwareDate":45000}})",
      R"({"rc":0,"desc":"OK","props":{"FirmwareDate":1e308}})",
      R"({"rc":0,"desc":"OK","props":{"FirmwareDate":"45000"}})",
      // Names the driver does not know, methods, escaped and repeated names.
      R"({"rc":0,"desc":"OK","props":{"Nope":[1,{"a":null}],"Other":{"b":2.5},"Null":null,)"
      R"("TransferHex":"01"}})",
      R"({"rc":0,"desc":"OK","props":{"Nope":1,"Connect":"x","Exchange":[],"TransferHex":"01"}})",
      R"({"rc":0,"desc":"OK","props":{"Transfer\u0048ex":"01"}})",
      "{\"rc\":0,\"desc\":\"OK\",\"props\":{\"\xD0\xA1\":1,\"TransferHex\":\"01\"}}",
      R"({"rc":0,"desc":"OK","props":{"TransferHex":"01","TransferHex":"02"}})",
      R"({"rc":0,"desc":"OK","props":{"TransferHex":"01","SerialNumber":"5","TransferHex":7}})",
      R"({"rc":0,"desc":"OK","props":{"Nope":1,"Nope":"2"}})",
      R"({"rc":0,"rc":1,"desc":"OK","props":{}})",
      R"({"rc":0,"desc":"OK","props":{},"props":{"TransferHex":"01"}})",
      // Missing and reordered members.
      R"({"rc":0})",
      R"({"desc":"x"})",
      R"({})",
      R"({"rc":0,"desc":null,"props":null})",
      R"({"rc":0,"props":{"TransferHex":"01"}})",
      R"({"props":{"TransferHex":"01"},"desc":"OK","rc":0})",
      R"({"rc":0,"desc":5,"props":{}})",
      R"({"rc":0,"desc":"OK","props":[]})",
      R"({"rc":0,"desc":"OK","props":"x"})",
      R"({"rc":0,"desc":"OK","props":{},"extra":1})",
      // Malformed lines and blanks.
      "",
      " ",
      "{",
      "null",
      "[]",
      "[0]",
      R"("text")",
      "{\"rc\":0,\"desc\":\"OK\",\"props\":{}}x",
      "{\"rc\":0,\"desc\":\"OK\",\"props\":{}} ",
      "{\"rc\":0,\"desc\":\"OK\",\"props\":{}}\r",
      "\t{\"rc\":0,\"desc\":\"OK\",\"props\":{}}",
      R"({"rc":0 ,"desc":"OK","props":{}})",
      R"({"rc":0,"desc":"OK","props":{"TransferHex" :"FC00"}})",
      R"({"rc":0,"desc":"OK","props":{"TransferHex":"FC00",}})",
      R"({"rc":0,"desc":"OK","props":{"TransferHex":"FC00"})",
      R"({"rc":0,"desc":"OK","props":{"TransferHex":"FC00"}}})",
      R"({"rc":0,"desc":"OK","props":{"TransferHex":"FC00}})",
      R"({"rc":0,"desc":"OK","props":{"TransferHex"}})",
      R"({"rc":0,"desc":"OK","props":{"Nope":tru}})",
      R"({"rc":0,"desc":"OK","props":{"DriverFlag":truex}})",
      R"({"rc":0,"desc":"OK","props":{"FirmwareBuild":-}})",
  };
  for (const std::string& plain : lines) {
    // The awaited number is 7, so each line is tried as written, as the right answer and, with 6,
    // as an answer to another request.
    for (const std::string& line : {plain, numbered(plain, 7), numbered(plain, 6)}) {
      // The two readings differ in the last argument alone, and must agree on every field,
      // including the wording of the problem for a bad line.
      EXPECT_EQ(describe(ReadEmulatedDriverAnswerLine(line, 7)),
                describe(ReadEmulatedDriverAnswerLine(line, 7, true)))
          << line;
    }
  }
  // The loop would also pass if both readings were wrong in the same way, so a few results are
  // fixed here. An accepted answer leaves Seq at 0 even though the line says 7.
  EXPECT_EQ(describe(ReadEmulatedDriverAnswerLine(lines[0], 7)),
            "problem= stale=0 seq=0 rc=0 desc=OK props: TransferHex=\"FC00\"/2");
  // An answer to request 8 is marked stale and reports that number. Its description and properties
  // are left out, and Problem stays empty because the line itself is not an error.
  EXPECT_EQ(describe(ReadEmulatedDriverAnswerLine(lines[1], 7)),
            "problem= stale=1 seq=8 rc=0 desc= props:");
  EXPECT_EQ(ReadEmulatedDriverAnswerLine(R"({"rc":0,"desc":"OK","props":{}})", 7).Problem,
            "no sequence number");
  EXPECT_EQ(ReadEmulatedDriverAnswerLine("{", 7).Problem, "not a JSON object");
}

}  // namespace
}  // namespace vessor::platform
