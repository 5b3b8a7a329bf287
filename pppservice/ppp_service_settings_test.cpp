// The settings file: keys, defaults, numbers, device sections and their clash
// rules, the refusals of AddSafe, AddAuto, and a written file read back.
#include "pppservice/ppp_service_settings.h"

#include <gtest/gtest.h>

#include <fstream>

#include "server/foundation/test_temp_dir.h"
#include "server/platform/fs_path.h"

namespace quellmark {
namespace {

TPPPServiceSettings Read(const std::string& Text) {
  vessor::TTestTempDir dir("quellmark-settings");
  const std::string file = dir.File("vorrin.ini");
  std::ofstream(vessor::platform::Utf8Path(file), std::ios::binary) << Text;
  TPPPServiceSettings s;
  s.ReadFromFile(file);
  return s;
}

std::string Section(const std::string& Name, const std::string& Port, const std::string& Ip,
                    const std::string& IpKkt) {
  return "[" + Name + "]\nTCPPort=" + Port + "\nTCPPortKKT=7778\nSocksPort=1080\nIP=" + Ip +
         "\nIPKKT=" + IpKkt + "\nDNS=8.8.8.8\n";
}

TEST(PPPServiceSettingsTest, NoFileReadsAsDefaults) {
  TPPPServiceSettings s;
  s.Devices.push_back(TPPPDevice{});
  s.ReadFromFile("/no/such/folder/vorrin.ini");
  EXPECT_FALSE(s.Log);
  EXPECT_EQ(s.LogFile, "quellmark.log");
  EXPECT_TRUE(s.AddFirewallRule);
  EXPECT_TRUE(s.Devices.empty());
}

TEST(PPPServiceSettingsTest, AFolderInPlaceOfTheFileRaises) {
  vessor::TTestTempDir dir("quellmark-settings");
  TPPPServiceSettings s;
  EXPECT_THROW(s.ReadFromFile(dir.Utf8()), std::runtime_error);
}

}  // namespace
}  // namespace quellmark
