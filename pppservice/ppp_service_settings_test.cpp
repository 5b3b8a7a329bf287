// The settings file: keys, defaults, numbers, device sections and their clash
// rules, the refusals of AddSafe, AddAuto, a written file read back, and the
// link library's settings text.
#include "pppservice/ppp_service_settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "server/platform/fs_path.h"
#include "server/testing/temp_dir.h"

namespace quellmark {
namespace {

// Writes Text to a scratch "vorrin.ini" and reads it through ReadFromFile, so every case takes the
// real file path and not a parser shortcut. The settings are returned by value.
TPPPServiceSettings Read(const std::string& Text) {
  vessor::TTestTempDir dir("quellmark-settings");
  const std::string file = dir.File("vorrin.ini");
  // Binary mode keeps the line ends just as the case spells them, "\n" or "\r\n". The unnamed
  // stream is destroyed at the semicolon, which flushes and closes the file before ReadFromFile
  // opens it.
  std::ofstream(vessor::platform::Utf8Path(file), std::ios::binary) << Text;
  TPPPServiceSettings s;
  s.ReadFromFile(file);
  return s;
}

// Builds one complete device section: the KKT port, the SOCKS port and the DNS address are fixed,
// valid values, so a case varies only the name, the TCP port and the two addresses. The text ends
// in a line break, so two results can be joined into a two-section file.
std::string Device(const std::string& Name, const std::string& Port, const std::string& Ip,
                   const std::string& IpKkt, const std::string& Extra = "") {
  return "[" + Name + "]\r\nTCPPort=" + Port + "\r\nTCPPortKKT=7778\r\nSocksPort=1080\r\nIP=" + Ip +
         "\r\nIPKKT=" + IpKkt + "\r\nDNS=8.8.8.8\r\n" + Extra;
}

// "COM<n>:<port>" of each accepted device, in order.
std::string Accepted(const TPPPServiceSettings& S) {
  // An empty result means that no section was accepted. The space goes before each entry but the
  // first, giving "COM5:7005 COM4:7004" with file order kept.
  std::string out;
  for (const TPPPDevice& d : S.Devices)
    out += (out.empty() ? "" : " ") + std::string("COM") + std::to_string(d.ComNumber) + ":" +
           std::to_string(d.TCPPort);
  return out;
}

TEST(PPPServiceSettingsTest, NoFileReadsAsDefaults) {
  TPPPServiceSettings s;
  // Log and the device list start out different from their defaults, so a ReadFromFile that
  // returned early on a missing file and left the object alone would fail here.
  s.Log = true;
  s.Devices.push_back(TPPPDevice{});
  s.ReadFromFile("/no/such/folder/vorrin.ini");
  EXPECT_FALSE(s.Log);
  EXPECT_EQ(s.LogFile, "quellmark.log");
  EXPECT_TRUE(s.AddFirewallRule);
  EXPECT_TRUE(s.Devices.empty());
}

// A path that exists but cannot be read as a file is an error, unlike a missing one, which counts
// as empty.
TEST(PPPServiceSettingsTest, AFolderInPlaceOfTheFileRaises) {
  vessor::TTestTempDir dir("quellmark-settings");
  TPPPServiceSettings s;
  EXPECT_THROW(s.ReadFromFile(dir.Utf8()), std::runtime_error);
}

TEST(PPPServiceSettingsTest, SettingsSectionKeys) {
  struct TCase {
    std::string Text;
    bool Log;
    std::string LogFile;
    bool Firewall;
  } cases[] = {
      {"", false, "quellmark.log", true},
      {"[settings]\nLog=1\nLogFile=logs\\q.log\nAddFirewallRule=0\n", true, "logs\\q.log", false},
      // Not a number: the default. Any other number is true.
      {"[Settings]\nlog=true\naddfirewallrule=abc\n", false, "quellmark.log", true},
      {"[settings]\nLog=2\nAddFirewallRule=0x0\n", true, "quellmark.log", false},
      {"[settings]\nLog=-1\n", true, "quellmark.log", true},
  };
  // A fresh object is read for each case, so no value carries over from one to the next. The text
  // is printed with a failure because the cases have no names.
  for (const TCase& c : cases) {
    const TPPPServiceSettings s = Read(c.Text);
    EXPECT_EQ(s.Log, c.Log) << c.Text;
    EXPECT_EQ(s.LogFile, c.LogFile) << c.Text;
    EXPECT_EQ(s.AddFirewallRule, c.Firewall) << c.Text;
  }
}

TEST(PPPServiceSettingsTest, DeviceSectionsAndTheirValues) {
  const TPPPServiceSettings s = Read(
      "[settings]\r\nLog=1\r\n"
      "[COM12]\r\ntcpport=0x1E62\r\nTCPPortKKT=abc\r\nSocksPort=1081\r\nIP=10.0.0.1\r\n"
      "IPKKT=10.0.0.2\r\nDNS=\r\n");
  ASSERT_EQ(s.Devices.size(), 1u);
  const TPPPDevice& d = s.Devices[0];
  EXPECT_EQ(d.ComNumber, 12);
  // 0x1E62 is 7778, one more than the 7777 that an unreadable TCPPort falls back to. The result
  // therefore shows both that hexadecimal is understood and that the lower-case key "tcpport" was
  // found.
  EXPECT_EQ(d.TCPPort, 7778);
  EXPECT_EQ(d.TCPPortKKT, 7778);  // not a number: the default
  EXPECT_EQ(d.SocksPort, 1081);
  EXPECT_EQ(d.IP, "10.0.0.1");
  EXPECT_EQ(d.IPKKT, "10.0.0.2");
  EXPECT_EQ(d.DNS, "");  // present, so no default
}

// A value that does not convert and a value out of range end differently: 99999999999 does not fit
// 32 bits and becomes the default 7777, while 65536 converts, is no valid port and drops the whole
// section. "COM03" clashes with "COM3" because the numbers are compared, not the names. An address
// clashes with either address of an earlier device, and the comparison is case-sensitive, so "A"
// and "a" may stand side by side.
TEST(PPPServiceSettingsTest, WhichSectionsAreDevices) {
  struct TCase {
    std::string Text;
    std::string Accepted;
  } cases[] = {
      {Device("COM3", "7777", "a", "b"), "COM3:7777"},
      {Device("COM3", "abc", "a", "b"), "COM3:7777"},
      {Device("COM3", "0x1E61", "a", "b"), "COM3:7777"},
      // Not a device section: the name, a missing key, values no port can have.
      {Device("com3", "7777", "a", "b"), ""},
      {Device("COM", "7777", "a", "b"), ""},
      {Device("COMX", "7777", "a", "b"), ""},
      {Device("COM0", "7777", "a", "b"), ""},
      {Device("COM-2", "7777", "a", "b"), ""},
      {"[COM3]\nTCPPort=1\nTCPPortKKT=2\nSocksPort=3\nIP=a\nIPKKT=b\n", ""},
      {Device("COM3", "0", "a", "b"), ""},
      {Device("COM3", "65536", "a", "b"), ""},
      {Device("COM3", "65535", "a", "b"), "COM3:65535"},
      {Device("COM3", "-7777", "a", "b"), ""},
      {Device("COM3", "99999999999", "a", "b"), "COM3:7777"},  // does not convert: default
      {"[COM3]\nTCPPort=7777\nTCPPortKKT=0\nSocksPort=1080\nIP=a\nIPKKT=b\nDNS=d\n", ""},
      {"[COM3]\nTCPPort=7777\nTCPPortKKT=1\nSocksPort=70000\nIP=a\nIPKKT=b\nDNS=d\n", ""},
      {Device("COM3", "7777", "a", "a"), ""},
      {Device("COM3", "7777", "", ""), ""},
      // Clashes: the first section wins.
      {Device("COM3", "7777", "a", "b") + Device("COM03", "7000", "c", "d"), "COM3:7777"},
      {Device("COM3", "7777", "a", "b") + Device("COM4", "7777", "c", "d"), "COM3:7777"},
      {Device("COM3", "7777", "a", "b") + Device("COM4", "7000", "a", "d"), "COM3:7777"},
      {Device("COM3", "7777", "a", "b") + Device("COM4", "7000", "b", "d"), "COM3:7777"},
      {Device("COM3", "7777", "a", "b") + Device("COM4", "7000", "c", "b"), "COM3:7777"},
      {Device("COM3", "7777", "a", "b") + Device("COM4", "7000", "c", "a"), "COM3:7777"},
      {Device("COM3", "7777", "a", "b") + Device("COM4", "7000", "A", "B"), "COM3:7777 COM4:7000"},
      // A repeated section is the first one (the profile functions' rule).
      {Device("COM3", "7777", "a", "b") + Device("COM3", "7000", "c", "d"), "COM3:7777"},
      {Device("COM5", "7005", "e", "f") + "[settings]\nLog=1\n" + Device("COM4", "7004", "c", "d"),
       "COM5:7005 COM4:7004"},
  };
  for (const TCase& c : cases) EXPECT_EQ(Accepted(Read(c.Text)), c.Accepted) << c.Text;
}

// Covers both spellings of the hexadecimal prefix and the two ends of the 32-bit range. The
// negative end reaches one further than the positive one, so "-2147483648" is accepted while
// "2147483648" is not. The whole text must be a number: "12a" and "1 2" are refused, not cut short
// to 12 and 1.
TEST(PPPServiceSettingsTest, Integers) {
  EXPECT_EQ(ParseSettingsInteger("7777"), 7777);
  EXPECT_EQ(ParseSettingsInteger("0x1E61"), 7777);
  EXPECT_EQ(ParseSettingsInteger("0X1e61"), 7777);
  EXPECT_EQ(ParseSettingsInteger("-12"), -12);
  EXPECT_EQ(ParseSettingsInteger("2147483647"), 2147483647);
  EXPECT_EQ(ParseSettingsInteger("-2147483648"), INT32_MIN);
  for (const char* bad : {"", "0x", "abc", "12a", "1 2", "2147483648", "0x1G", "true", "-"})
    EXPECT_FALSE(ParseSettingsInteger(bad).has_value()) << bad;
}

// Each case repeats several clashes or removes the earlier ones, which pins the order of the
// checks: COM number, TCP port, IP, IP KKT, and last the device's own two addresses. The first
// case breaks the first three rules and also has equal addresses, yet only the COM number is
// reported.
TEST(PPPServiceSettingsTest, AddSafeRefusesInOrder) {
  TPPPServiceSettings s;
  s.AddSafe(3, 7777, 7778, 1080, "192.168.1.1", "192.168.1.2", "8.8.8.8");
  struct TCase {
    std::int32_t Com, Port;
    std::string Ip, IpKkt, Message;
  } cases[] = {
      {3, 7777, "192.168.1.1", "192.168.1.1", "Устройство с таким номером COM порта уже добавлено"},
      {4, 7777, "192.168.1.1", "192.168.1.1", "Устройство с таким номером TCP порта уже добавлено"},
      {4, 7000, "192.168.1.1", "x", "Устройство с таким адресом IP уже добавлено"},
      {4, 7000, "192.168.1.2", "x", "Устройство с таким адресом IP уже добавлено"},
      {4, 7000, "x", "192.168.1.1", "Устройство с таким адресом IP KKT уже добавлено"},
      {4, 7000, "x", "192.168.1.2", "Устройство с таким адресом IP KKT уже добавлено"},
      {4, 7000, "x", "x", "Адреса IP и KKT IP не должны совпадать"},
  };
  for (const TCase& c : cases) {
    try {
      // The values 1, 2 and "d" are filler: the KKT port, the SOCKS port and the DNS address are
      // no reason for any refusal expected here.
      s.AddSafe(c.Com, c.Port, 1, 2, c.Ip, c.IpKkt, "d");
      ADD_FAILURE() << "accepted " << c.Message;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.Message);
    }
  }
  // A refused device must not stay in the list, so only the one added at the top is left.
  EXPECT_EQ(s.Devices.size(), 1u);
  EXPECT_EQ(s.GetTCPPortByComNumber(3), 7777);
  EXPECT_EQ(s.GetTCPPortByComNumber(4), -1);
}

TEST(PPPServiceSettingsTest, AddAutoTakesTheFirstFreePortAndAddressPair) {
  TPPPServiceSettings s;
  s.AddSafe(1, 7777, 7778, 1080, "192.168.1.1", "192.168.1.3", "8.8.8.8");
  // This device shares its KKT port and SOCKS port with the first one, and its TCP port equals the
  // first one's KKT port. None of that is a clash: TCP ports are compared only with other TCP
  // ports.
  s.AddSafe(2, 7778, 7778, 1080, "192.168.1.4", "192.168.1.10", "8.8.8.8");
  s.AddAuto(5, 7777, 9000);
  ASSERT_EQ(s.Devices.size(), 3u);
  const TPPPDevice& d = s.Devices[2];
  EXPECT_EQ(d.ComNumber, 5);
  // 7777 and 7778 are held, so the search that starts at 7777 ends at 7779.
  EXPECT_EQ(d.TCPPort, 7779);
  EXPECT_EQ(d.TCPPortKKT, 9000);
  EXPECT_EQ(d.SocksPort, 1080);
  // Of the numbers in 192.168.1.x, 1, 3, 4 and 10 are taken by either address of a device. The
  // pairs 1-2 and 3-4 are thus blocked, and 5-6 is the first with both numbers free.
  EXPECT_EQ(d.IP, "192.168.1.5");
  EXPECT_EQ(d.IPKKT, "192.168.1.6");
  EXPECT_EQ(d.DNS, "8.8.8.8");
}

TEST(PPPServiceSettingsTest, AddAutoWithoutAFreePairIsRefused) {
  TPPPServiceSettings s;
  // 128 devices take the pairs 1-2, 3-4 and so on up to 255-256, leaving no address free. Their
  // TCP ports run from 1001 to 1255 and their COM numbers end at 255, so neither port 7777 nor
  // COM999 can be the reason for the refusal.
  for (int i = 1; i <= 255; i += 2)
    s.AddSafe(i, 1000 + i, 1, 1, "192.168.1." + std::to_string(i),
              "192.168.1." + std::to_string(i + 1), "d");
  try {
    s.AddAuto(999, 7777, 1);
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    // Running out of address pairs is reported with the same text as a device whose two addresses
    // are equal.
    EXPECT_EQ(std::string(e.what()), "Адреса IP и KKT IP не должны совпадать");
  }
}

TEST(PPPServiceSettingsTest, SaveToFileThenReadFromFile) {
  vessor::TTestTempDir dir("quellmark-settings");
  const std::string file = dir.File("vorrin.ini");
  // The file already has content, so the save has to replace it.
  std::ofstream(vessor::platform::Utf8Path(file)) << "[old]\nkey=value\n";
  TPPPServiceSettings s;
  s.Log = true;
  s.LogFile = "logs\\ppp.log";
  s.AddFirewallRule = false;
  s.AddSafe(3, 7777, 7778, 1080, "192.168.1.1", "192.168.1.2", "8.8.8.8");
  // The empty DNS matters: its key must still be written, because a section with only five of the
  // six keys is not read back as a device.
  s.AddSafe(12, 0x1F00, 17, 1090, "10.0.0.1", "10.0.0.2", "");
  s.SaveToFile(file);
  TPPPServiceSettings back;
  back.ReadFromFile(file);
  EXPECT_EQ(back.Log, s.Log);
  EXPECT_EQ(back.LogFile, s.LogFile);
  EXPECT_EQ(back.AddFirewallRule, s.AddFirewallRule);
  ASSERT_EQ(back.Devices.size(), 2u);
  // The JSON text contains all seven fields of a device, so one comparison covers the whole
  // record.
  for (std::size_t i = 0; i < 2; ++i)
    EXPECT_EQ(back.Devices[i].ToJsonString(), s.Devices[i].ToJsonString());
  EXPECT_EQ(back.Devices[1].ComNumber, 12);
}

TEST(PPPServiceSettingsTest, SettingsTextOfTheLinkLibrary) {
  TPPPDevice com5{5, 7777, 7778, 1080, "192.168.1.1", "192.168.1.2", "8.8.8.8"};
  // IPKKT becomes "our_ip" and IP becomes "peer_ip"; swapping them would turn the link's two ends
  // around.
  EXPECT_EQ(com5.ToJsonString(),
            R"({"handle_signals":false,"resender":{"host":"127.0.0.1","port":7777,)"
            R"("remote_port":7778,"socks_port":1080},"transport":{"type":"serial","path":"COM5"},)"
            R"("ppp":{"our_ip":"192.168.1.2","peer_ip":"192.168.1.1","peer_dns":"8.8.8.8"}})");
  // A quote and a backslash are escaped, while Cyrillic letters and "/" pass through as they are.
  TPPPDevice odd{12, 1, 2, 3, "a\"b\\c", "кт", "x/y"};
  EXPECT_EQ(odd.ToJsonString(),
            R"({"handle_signals":false,"resender":{"host":"127.0.0.1","port":1,)"
            R"("remote_port":2,"socks_port":3},"transport":{"type":"serial","path":"COM12"},)"
            R"("ppp":{"our_ip":"кт","peer_ip":"a\"b\\c","peer_dns":"x/y"}})");
}

}  // namespace
}  // namespace quellmark
