// The real server with automatic firmware updates on: a close-shift frame sent by
// a client is followed by the update of the device from the firmware folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "emulator/kktemu.h"
#include "server/platform/fs_path.h"
#include "server/testing/files.h"
#include "server/testing/temp_dir.h"
#include "server/testing/wait.h"
#include "tests/whole_server_harness.h"

namespace vessor::wholetest {
namespace {

namespace fs = std::filesystem;

// How long the waits below may take and how often they look.
constexpr std::chrono::milliseconds kWaitLimit{kCallWaitMs};
constexpr std::chrono::milliseconds kPollEvery{20};

TEST(WholeServerFirmwareTest, ACloseShiftThroughTheServerIsFollowedByAnAutomaticUpdate) {
  TTestTempDir dir("vessor-whole-fw");
  TEnvOverride env;
  // The server takes its environment from this process, so the overrides must be in place before
  // it starts.
  UseCleanServerEnvironment(env, dir.Utf8());

  kktemu::TDeviceConfig config;
  config.SerialNumber = "0099000000003333";
  // Long enough for the update to be seen as the device's task.
  config.Firmware.DurationMs = 1500;
  kktemu::TEmulator device(config);
  device.Start(0);

  // The folder below "firmware" carries the device's serial number, which ties the image to this
  // device. The same path is compared with FirmwareFileName at the end.
  const fs::path bin = dir.Path / "firmware" / config.SerialNumber / "20240301" / "fw.bin";
  fs::create_directories(bin.parent_path());
  // The stream is a temporary: it is flushed and closed at the end of this statement, so the image
  // is complete before the server starts.
  std::ofstream(bin, std::ios::binary) << "firmware image";

  const std::string data = platform::PathToUtf8(dir.Path / "data");
  TServer server(data, {"--firmware-update-enabled", "--firmware-update-dir",
                        platform::PathToUtf8(dir.Path / "firmware"),
                        "--firmware-update-after-close-shift-delay-sec", "0",
                        "--connection-tick-interval-ms", "200"});
  ASSERT_TRUE(server.Start());
  TRpcClient client(server.Port());
  const std::string id =
      client
          .Result("kkt.register",
                  {{"name", "Касса 3"}, {"connection_params", TcpParams(device.Port())}})
          .value("id", "");
  ASSERT_FALSE(id.empty());
  auto status = [&] { return client.Result("kkt.getStatus", {{"kkt_id", id}}); };
  // Waits for the serial number as well as the connection, because the firmware folder is named by
  // it and the frame should go out only once the server knows which device it has.
  ASSERT_TRUE(WaitUntil(
      [&] {
        const TJson s = status();
        return s.value("connected", false) &&
               s["metrics"].value("kkt_serial_number", "") == config.SerialNumber;
      },
      kWaitLimit, kPollEvery));

  const TJson sent =
      client.Result("kkt.sendCommand",
                    {{"kkt_id", id}, {"cmd", {{{"request", ToBase64({0x41, 0x1e, 0, 0, 0})}}}}});
  ASSERT_EQ(sent["command_results"][0].value("result_code", -1), 0) << sent.dump();

  // Kept outside the lambda because the log check at the end needs the exact id, while only its
  // prefix "auto-fw:<kkt id>:" is known beforehand.
  std::string taskId;
  ASSERT_TRUE(WaitUntil(
      [&] {
        const TJson s = status();
        taskId = s["current_task"].value("task_id", "");
        return taskId.rfind("auto-fw:" + id + ":", 0) == 0;
      },
      kWaitLimit, kPollEvery))
      << status().dump();
  // This is a fresh status call, so the task must still be current; the 1500 ms update leaves room
  // for that after a 20 ms poll.
  EXPECT_EQ(status()["current_task"].value("task_name", ""), "update_firmware");
  // Both sides must be done: the device reports status 0 and the server is no longer busy. A reply
  // without "busy" counts as busy, so the wait goes on.
  ASSERT_TRUE(
      WaitUntil([&] { return device.FirmwareStatus() == 0 && !status().value("busy", true); },
                kWaitLimit, kPollEvery));
  EXPECT_EQ(device.LastProperty("FirmwareFileName"), platform::PathToUtf8(bin));
  EXPECT_TRUE(server.Stop());
  // Read after Stop has waited for the process to end, so the server can no longer be writing to
  // the log.
  const std::string log =
      ReadWholeFile(platform::PathToUtf8(dir.Path / "data" / "logs" / "vessor.log"));
  EXPECT_NE(log.find("Firmware update finished: kkt_id=" + id + ", task_id=" + taskId +
                     ", source=auto_local_file"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace vessor::wholetest
