// kkt-emulator as its own process: "--devices N" serves N devices from one
// process, each on its own loopback port and with its own serial number.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "emulator/kktemu.h"
#include "tests/whole_server_harness.h"

namespace vessor::wholetest {
namespace {

TEST(EmulatorProgramTest, ManyDevicesFromOneProcess) {
  TProgram emulator(EmulatorPath(), {"--devices", "3", "--serial", "0012345678901234"},
                    platform::TChildStdio{false, false});
  const std::string mark = "listening 127.0.0.1:";
  std::vector<std::uint16_t> ports;
  // Output returns the whole text collected since the start, so the list is rebuilt on each pass;
  // keeping earlier entries would count the same port twice. The 600 looks, 50 ms apart, give the
  // process about 30 s to announce three ports.
  for (int i = 0; i < 600 && ports.size() < 3; ++i) {
    ports.clear();
    for (const std::string& line : SplitLines(emulator.Output()))
      if (line.rfind(mark, 0) == 0 && line.size() > mark.size())
        ports.push_back(static_cast<std::uint16_t>(std::stoi(line.substr(mark.size()))));
    if (ports.size() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(ports.size(), 3u) << emulator.Output();
  // A set drops duplicates, so a size of 3 proves that no two devices share a port.
  EXPECT_EQ(std::set<std::uint16_t>(ports.begin(), ports.end()).size(), 3u);

  std::vector<std::string> serials;
  for (std::uint16_t port : ports) {
    kktemu::TEmulatorClient client;
    client.Connect(port);
    const kktemu::TJson reply = client.Call("ReadSerialNumber", kktemu::TJson::object());
    ASSERT_EQ(reply.value("rc", -1), 0) << reply.dump();
    serials.push_back(reply["props"].value("SerialNumber", ""));
  }
  // The first ten digits of the given serial stay and the last six become the device's index:
  // 0012345678901234 gives 0012345678 followed by 000000, 000001 and 000002, in the order the
  // ports were printed.
  EXPECT_EQ(serials,
            (std::vector<std::string>{"0012345678000000", "0012345678000001", "0012345678000002"}));
}

}  // namespace
}  // namespace vessor::wholetest
