/*
 * Checks the exact text of the traffic log, from hex bytes and connection texts up to whole
 * command, result and header blocks. One test writes through a real TFileLogger and reads the file
 * back; the rest catch lines in memory or compare returned strings. The fake clocks are never
 * advanced, so one constant time prefix fits every stamped line.
 */
#include "server/runtime/kkt_traffic_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "server/foundation/build_info.h"
#include "server/foundation/file_logger.h"
#include "server/foundation/system_info.h"
#include "server/platform/fs_path.h"
#include "server/runtime/kkt_command_names.h"
#include "server/testing/files.h"

namespace vessor {
namespace {
namespace fs = std::filesystem;

// Keeps the lines in the order they were written. IsActive answers true, so a writer that asks
// before formatting still writes.
class TTrafficLineSink : public ILogLineSink {
 public:
  bool IsActive() const override { return true; }
  void WriteLine(const std::string& Line) override { Lines.push_back(Line); }
  std::vector<std::string> Lines;
};

TConnectionParams TrafficParams(const std::string& type) {
  TConnectionParams p;
  p.ConnectionType = type;
  return p;
}

const std::string kPrefix = "[05.03.2026 12:00:00.000] ";
const std::string kStars(77, '*');

TEST(KktTrafficLog, CommandExampleInTheFile) {
  static std::atomic<int> counter{0};
  // The random number keeps processes that run at once apart and the counter keeps repeats within
  // one process apart, so no run reads lines left by another.
  const fs::path dir =
      fs::temp_directory_path() / ("vessor-traffic-test-" + std::to_string(std::random_device{}()) +
                                   "-" + std::to_string(++counter));
  fs::create_directories(dir);
  const fs::path file = dir / "kkt.log";
  TFakeClock clock;
  auto logger = std::make_unique<TFileLogger>(platform::PathToUtf8(file), true, 0, 0, 0,
                                              kTrafficLogTag, true);
  ASSERT_TRUE(logger->IsActive());

  TConnectionParams p = TrafficParams("tcp");
  p.IpAddress.SetValue("192.168.137.111");
  p.TcpPort.SetValue(7778);
  p.ProtocolType.SetValue(0);
  const TBytes request{0x10, 0x1E};
  const TBytes response{0x10, 0x00, 0x04};
  const std::string code = FormatKktCommandCode(request);
  LogTrafficCommand(logger.get(), p, code, request, 30000, &clock);
  LogTrafficCommandResult(logger.get(), code, response, 0, "Ошибок нет", 12, &clock);

  // The logger has to be gone before the file is read, so that its lines are all there. It is
  // destroyed on a second thread to bound the wait: a close that hangs shows after 30 seconds.
  std::promise<void> done;
  auto future = done.get_future();
  std::thread closer([&] {
    logger.reset();
    done.set_value();
  });
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  closer.join();

  auto lines = ReadCrLfLines(file);
  fs::remove_all(dir);
  const std::string d = kPrefix + "[D] [VESSOR] ";
  // Three lines come from the command, two from its result. Protocol 0 reads as v1, and result 0
  // keeps the last line at level D.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       d + kStars,
                       d + "CMD: 10 (Короткий запрос состояния) -> TCP:192.168.137.111:7778; "
                           "T:30000; P:v1",
                       d + "-> 10 1E",
                       d + "<- 10 00 04",
                       d + "CMD 10 result: 0 (0x00) Ошибок нет; elapsed_ms: 12",
                   }));
}

TEST(KktTrafficLog, ResultLines) {
  // Any code but 0 raises the result line to level E. Hex has at least two digits and grows as
  // needed (5 gives 0x05, 300 gives 0x12C), and -1 gets none. A blank description vanishes
  // together with the space before it. In the last case the pair \r\n turns into one blank, not
  // two, and the trailing blank is trimmed.
  struct Case {
    std::int32_t Code;
    std::string Description;
    std::string Want;  // after the time prefix
  } cases[] = {
      {-1, "Нет связи", "[E] [VESSOR] CMD 10 result: -1 Нет связи; elapsed_ms: 7"},
      {300, "", "[E] [VESSOR] CMD 10 result: 300 (0x12C); elapsed_ms: 7"},
      {5, "  ", "[E] [VESSOR] CMD 10 result: 5 (0x05); elapsed_ms: 7"},
      {0, "line one\r\nline two\rthree\nfour ",
       "[D] [VESSOR] CMD 10 result: 0 (0x00) line one "
       "line two three four; elapsed_ms: 7"},
  };
  TFakeClock clock;
  for (const auto& c : cases) {
    TTrafficLineSink sink;
    LogTrafficCommandResult(&sink, "10", {}, c.Code, c.Description, 7, &clock);
    ASSERT_EQ(sink.Lines.size(), 2u);
    EXPECT_EQ(sink.Lines[0], kPrefix + "[D] [VESSOR] <- <empty>");
    EXPECT_EQ(sink.Lines[1], kPrefix + c.Want);
  }
}

TEST(KktTrafficLog, EmptyRequest) {
  TFakeClock clock;
  TTrafficLineSink sink;
  TConnectionParams p = TrafficParams("com");
  p.ComPort.SetValue("com3");
  p.Baudrate.SetValue(115200);
  p.ProtocolType.SetValue(1);
  const TBytes empty;
  // With no bytes there is no command code to show, so the code text itself becomes "<empty>" with
  // the unknown-command name. The port given as com3 is logged as COM3.
  LogTrafficCommand(&sink, p, FormatKktCommandCode(empty), empty, 15000, &clock);
  ASSERT_EQ(sink.Lines.size(), 3u);
  EXPECT_EQ(sink.Lines[1], kPrefix +
                               "[D] [VESSOR] CMD: <empty> (Неизвестная команда) -> "
                               "COM:COM3:115200; T:15000; P:v2");
  EXPECT_EQ(sink.Lines[2], kPrefix + "[D] [VESSOR] -> <empty>");

  // No logger: nothing happens.
  LogTrafficCommand(nullptr, p, "10", {0x10}, 1, &clock);
  LogTrafficCommandResult(nullptr, "10", {}, 0, "", 0, &clock);
  WriteTrafficLogLine(nullptr, "E", "CONNECTION LOST", &clock);
}

TEST(KktTrafficLog, ConnectionAndProtocolTexts) {
  // The type is matched without regard to case or outer blanks, and serial and com_port share the
  // COM form. Only COM ports are put in capitals: rfcomm0 and ttyACM0 stay as given. Unset values
  // leave an empty text or 0, as in "TCP::0".
  struct Case {
    std::string Type;
    const char* ComPort;
    int Baudrate;  // < 0: unset
    const char* Ip;
    int TcpPort;  // < 0: unset
    std::string Want;
  } cases[] = {
      {"Com", "com3", -1, nullptr, -1, "COM:COM3:0"},
      {" serial ", "com4", 9600, nullptr, -1, "COM:COM4:9600"},
      {"com_port", nullptr, -1, nullptr, -1, "COM::0"},
      {"btserial", "rfcomm0", -1, nullptr, -1, "BTSERIAL:rfcomm0"},
      {"cdcacm", "ttyACM0", -1, nullptr, -1, "CDCACM:ttyACM0"},
      {"TCP", nullptr, -1, "10.0.0.5", 7778, "TCP:10.0.0.5:7778"},
      {"tcp", nullptr, -1, nullptr, -1, "TCP::0"},
      {"ssl", nullptr, -1, "kkt.local", 443, "SSL:kkt.local:443"},
      {"usb", nullptr, -1, nullptr, -1, "USB"},
  };
  for (const auto& c : cases) {
    TConnectionParams p = TrafficParams(c.Type);
    if (c.ComPort) p.ComPort.SetValue(c.ComPort);
    if (c.Baudrate >= 0) p.Baudrate.SetValue(c.Baudrate);
    if (c.Ip) p.IpAddress.SetValue(c.Ip);
    if (c.TcpPort >= 0) p.TcpPort.SetValue(c.TcpPort);
    EXPECT_EQ(FormatTrafficConnectionText(p), c.Want) << c.Type;
  }
  TConnectionParams p;
  // Only protocol 1 gives v2; unset and 2 both fall back to v1.
  EXPECT_EQ(FormatTrafficProtocolText(p), "v1");
  p.ProtocolType.SetValue(1);
  EXPECT_EQ(FormatTrafficProtocolText(p), "v2");
  p.ProtocolType.SetValue(2);
  EXPECT_EQ(FormatTrafficProtocolText(p), "v1");
  EXPECT_EQ(FormatTrafficHexBytes({0x00, 0xAB, 0x0F}), "00 AB 0F");
}

TEST(KktTrafficLog, HeaderBlock) {
  TFakeClock clock;
  const std::string i = kPrefix + "[I] [VESSOR] ";
  // Metrics of blanks and line breaks count as blank, so the METRICS line is left out and six
  // lines remain.
  auto six = BuildTrafficLogHeaderLines("REGISTRY: <unavailable>", "  \r\n", "{\"r\":1}", &clock);
  EXPECT_EQ(six, (TKktTrafficLogHeaderLines{i + kStars, i + "SERVER: " + GetBuildInfoJson(),
                                            i + "SYSTEM: " + GetSystemInfoJson(),
                                            i + "REGISTRY: <unavailable>", i + "RUNTIME: {\"r\":1}",
                                            i + kStars}));
  // Metrics that are not blank keep their own outer blanks, hence the two spaces after "METRICS:".
  auto seven = BuildTrafficLogHeaderLines("KKT: {}", " {\"m\":2} ", "{}", &clock);
  ASSERT_EQ(seven.size(), 7u);
  EXPECT_EQ(seven[3], i + "KKT: {}");
  EXPECT_EQ(seven[4], i + "METRICS:  {\"m\":2} ");
  EXPECT_EQ(seven[5], i + "RUNTIME: {}");
}

}  // namespace
}  // namespace vessor
