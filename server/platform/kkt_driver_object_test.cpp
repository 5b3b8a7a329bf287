#include "server/platform/kkt_driver_object.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "emulator/kktemu.h"

namespace vessor::platform {
namespace {

using namespace std::chrono_literals;

void SetEnv(const char* Name, const std::string& Value) {
#ifdef _WIN32
  _putenv_s(Name, Value.c_str());
#else
  setenv(Name, Value.c_str(), 1);
#endif
}

void UnsetEnv(const char* Name) {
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
  EXPECT_EQ(DescribeDriverValue(std::string("COM3")), "\"COM3\"");
  EXPECT_EQ(DescribeDriverValue(TKktDriverDate{1.5}), "date:1.5");
}

TEST(KktDriverObjectTest, UnknownClassFailsCleanly) {
  EXPECT_THROW(CreateKktDriverObject("No.Such.Driver"), EKktDriverCallError);
  EXPECT_THROW(CreateKktDriverObject("{00000000-0000-0000-0000-000000000001}"),
               EKktDriverCallError);
  EXPECT_NE(CreateKktDriverObject(""), nullptr);
}

class EmulatedDriverObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitializeDriverApartment();
    Emu.Start();
    Obj = CreateKktDriverObject(kEmulatedKktDriverClass);
  }
  void TearDown() override {
    Obj.reset();
    UninitializeDriverApartment();
  }
  void PointAtEmulator() {
    Obj->Put("ConnectionType", std::int32_t{6});
    Obj->Put("IpAddress", std::string("127.0.0.1"));
    Obj->Put("TcpPort", static_cast<std::int32_t>(Emu.Port()));
    Obj->Put("TimeoutMs", std::int32_t{2000});
    Obj->Put("ConnectTimeoutMs", std::int32_t{2000});
  }
  std::string Text(const char* Member) { return DriverValueToText(Obj->Get(Member)); }
  std::int32_t Int(const char* Member) { return DriverValueToInt32(Obj->Get(Member)); }

  kktemu::TEmulator Emu;
  std::unique_ptr<IKktDriverObject> Obj;
};

TEST_F(EmulatedDriverObjectTest, MembersAreCheckedLikeATypeLibrary) {
  EXPECT_THROW(Obj->Put("NoSuchProperty", true), EKktDriverCallError);
  EXPECT_THROW(Obj->Call("NoSuchMethod"), EKktDriverCallError);
  EXPECT_THROW(Obj->Put("ResultCode", std::int32_t{1}), EKktDriverCallError);
  EXPECT_THROW(Obj->Get("Connect"), EKktDriverCallError);
  EXPECT_THROW(Obj->Put("ComNumber", std::string("three")), EKktDriverCallError);
  Obj->Put("ComNumber", std::string("3"));
  EXPECT_EQ(Int("ComNumber"), 3);
  EXPECT_EQ(Text("IpAddress"), "");
}

TEST_F(EmulatedDriverObjectTest, ExchangesWithTheEmulatedDevice) {
  PointAtEmulator();
  ASSERT_EQ(Obj->Call("Connect"), 0);
  Obj->Put("ExchangeMode", std::int32_t{1});
  Obj->Put("TransferHex", std::string("FC"));
  EXPECT_EQ(Obj->Call("Exchange"), 0);
  EXPECT_EQ(Text("TransferHex"), "FC00");
  EXPECT_EQ(Obj->Call("RequestStatus"), 0);
  EXPECT_EQ(Text("DeviceName"), "KKT Emulator");
  EXPECT_EQ(Int("FirmwareBuild"), 1234);
  EXPECT_EQ(DriverValueToDate(Obj->Get("FirmwareDate")).Value, 45292.0);
  EXPECT_EQ(Obj->Call("ReadSerialNumber"), 0);
  EXPECT_EQ(Text("SerialNumber"), "0012345678901234");
  EXPECT_EQ(Obj->Call("Disconnect"), 0);
  EXPECT_EQ(Obj->Call("RequestStatus"), -1);
  EXPECT_EQ(Text("ResultDescription"), "No connection");
}

TEST_F(EmulatedDriverObjectTest, OnlyLoopbackAddressesAreDialled) {
  const char* addresses[] = {"192.168.137.111", "10.0.0.1", "8.8.8.8", "example.com", "", "::2"};
  for (const char* a : addresses) {
    PointAtEmulator();
    Obj->Put("IpAddress", std::string(a));
    EXPECT_EQ(Obj->Call("Connect"), -1) << a;
    EXPECT_EQ(Int("ResultCode"), -1) << a;
  }
  EXPECT_EQ(Emu.ConnectionCount(), 0u);
  PointAtEmulator();
  Obj->Put("UsePelliton", true);
  Obj->Put("PellitonUrl", "http://127.0.0.1:" + std::to_string(Emu.Port()) + "/api");
  Obj->Put("IpAddress", std::string("192.168.137.111"));
  EXPECT_EQ(Obj->Call("Connect"), 0);
  Obj->Put("PellitonUrl", std::string("https://pelliton.example:443"));
  EXPECT_EQ(Obj->Call("Connect"), -1);
}

TEST_F(EmulatedDriverObjectTest, ComPortsMapToEmulatorsThroughTheEnvironment) {
  SetEnv("KKTEMU_COM_PORTS", "COM4=1, com12=" + std::to_string(Emu.Port()));
  Obj->Put("ConnectionType", std::int32_t{0});
  Obj->Put("ComNumber", std::int32_t{12});
  EXPECT_EQ(Obj->Call("Connect"), 0);
  Obj->Put("ComNumber", std::int32_t{5});
  EXPECT_EQ(Obj->Call("Connect"), -1);
  UnsetEnv("KKTEMU_COM_PORTS");
  Obj->Put("ComNumber", std::int32_t{12});
  EXPECT_EQ(Obj->Call("Connect"), -1);
}

TEST_F(EmulatedDriverObjectTest, LinkFaultsGiveNoConnection) {
  PointAtEmulator();
  ASSERT_EQ(Obj->Call("Connect"), 0);
  Emu.DropAfter(0);
  EXPECT_EQ(Obj->Call("RequestStatus"), -1);
  EXPECT_EQ(Text("ResultDescription"), "Connection lost");
  EXPECT_EQ(Obj->Call("RequestStatus"), -1);
  ASSERT_EQ(Obj->Call("Connect"), 0);
  Obj->Put("TimeoutMs", std::int32_t{100});
  Emu.Hang();
  EXPECT_EQ(Obj->Call("RequestStatus"), -1);
  EXPECT_EQ(Text("ResultDescription"), "No answer from device");
  Emu.Release();
  Emu.Refuse(true);
  EXPECT_EQ(Obj->Call("Connect"), -1);
}

TEST_F(EmulatedDriverObjectTest, FirmwareStatusIsReadFromTheDevice) {
  PointAtEmulator();
  ASSERT_EQ(Obj->Call("Connect"), 0);
  EXPECT_EQ(Obj->Call("StartFirmwareUpdate"), kktemu::kFirmwareFileMissing);
  EXPECT_EQ(Int("FirmwareUpdateStatus"), 0);
  Emu.Hang();
  Obj->Put("TimeoutMs", std::int32_t{100});
  EXPECT_THROW(Obj->Get("FirmwareUpdateStatus"), EKktDriverCallError);
  Emu.Release();
}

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

TEST_F(EmulatedDriverObjectTest, DiscoveryAsksTheNamedEmulator) {
  UnsetEnv("KKTEMU_DISCOVERY");
  EXPECT_EQ(Obj->Call("DiscoverDevices"), 0);
  EXPECT_EQ(Text("JsonOutput"), "{\"devices\":[]}");
  kktemu::TDeviceConfig c;
  c.DiscoveryDevices.push_back({{"connection_type", "tcp"}, {"ip_address", "127.0.0.1"}});
  kktemu::TEmulator finder(c);
  finder.Start();
  SetEnv("KKTEMU_DISCOVERY", std::to_string(finder.Port()));
  EXPECT_EQ(Obj->Call("DiscoverDevices"), 0);
  EXPECT_NE(Text("JsonOutput").find("\"ip_address\":\"127.0.0.1\""), std::string::npos);
  UnsetEnv("KKTEMU_DISCOVERY");
}

TEST_F(EmulatedDriverObjectTest, RecorderKeepsTheExactOrder) {
  auto log = std::make_shared<TKktDriverCallLog>();
  TRecordingKktDriverObject rec(std::move(Obj), log);
  rec.Put("TcpPort", std::int32_t{7});
  rec.Put("IpAddress", std::string("10.1.1.1"));
  EXPECT_EQ(rec.Call("Connect"), -1);
  (void)rec.Get("ResultCode");
  EXPECT_THROW(rec.Put("Bogus", true), EKktDriverCallError);
  EXPECT_EQ(log->Lines(), (std::vector<std::string>{"put TcpPort=7", "put IpAddress=\"10.1.1.1\"",
                                                    "call Connect", "put Bogus=true"}));
  EXPECT_EQ(log->Lines(true).size(), 5u);
}

}  // namespace
}  // namespace vessor::platform
