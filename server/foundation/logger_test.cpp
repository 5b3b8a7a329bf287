#include "server/foundation/logger.h"
#include "server/foundation/test_files.h"
#include "server/foundation/test_temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

namespace vessor {
namespace {

// A fresh folder per test, removed afterwards.
using TTempDir = TTestTempDir;

// Strips "yyyy-mm-dd hh:nn:ss.zzz [LEVEL] [tid=N] " to the level and message.
std::string LevelAndMessage(const std::string& line) {
  auto lb = line.find(" [");
  auto tid = line.find("] [tid=");
  auto msg = line.find("] ", tid + 2);
  return line.substr(lb + 2, tid - lb - 2) + " " + line.substr(msg + 2);
}

class LoggerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    InitLogger("", false, false, 0, 0);
    ::testing::internal::CaptureStdout();
    FinalizeLogger();
    ::testing::internal::GetCapturedStdout();
  }
  // Closes the server log (its queue is written first) and reads its file.
  std::vector<std::string> CloseAndRead(const std::string& path) {
    InitLogger("", false, false, 0, 0);
    return ReadCrLfLines(path);
  }
  TTempDir Dir;
};

TEST_F(LoggerTest, LineFormatWithFixedClockAndThread) {
  platform::TLocalTime t{2026, 3, 5, 14, 7, 9, 31};
  EXPECT_EQ(FormatLogLineAt("INFO", "Logger finalized", t, "5120"),
            "2026-03-05 14:07:09.031 [INFO] [tid=5120] Logger finalized");
  std::string live = FormatLogLine("WARN", "x");
  ASSERT_GE(live.size(), 23u);
  EXPECT_EQ(live.substr(23, 7), " [WARN]");
  EXPECT_NE(live.find("[tid=" + CurrentThreadIdText() + "] x"), std::string::npos);
}

TEST_F(LoggerTest, GatingByEnabledAndVerbose) {
  InitLogger((Dir.Path / "a").string(), true, false, -5, 0);
  std::string path = ServerLogPath();
  ASSERT_FALSE(path.empty());
  LogDebug("d");
  LogPerf("p");
  LogDebugEvent("a.b", "");
  LogInfo("i");
  LogWarn("w");
  LogError("e");
  auto Lines = CloseAndRead(path);
  ASSERT_EQ(Lines.size(), 4u);  // the init line first
  EXPECT_EQ(LevelAndMessage(Lines[1]), "INFO i");
  EXPECT_EQ(LevelAndMessage(Lines[3]), "ERROR e");

  InitLogger((Dir.Path / "b").string(), true, true, 0, 1);
  path = ServerLogPath();
  LogDebugEvent("a.b", "");
  LogPerfEvent("perf.x", "ms=3");
  Lines = CloseAndRead(path);
  ASSERT_EQ(Lines.size(), 5u);  // three init lines first
  EXPECT_EQ(LevelAndMessage(Lines[3]), "DEBUG a.b");
  EXPECT_EQ(LevelAndMessage(Lines[4]), "PERF perf.x: ms=3");

  InitLogger("", false, true, 0, 0);
  ::testing::internal::CaptureStdout();
  LogError("nothing");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(LoggerTest, InitLinesAndRotationLine) {
  std::string dir = (Dir.Path / "nested" / "logs").string();
  InitLogger(dir, true, true, 0, 1);
  std::string path = ServerLogPath();
  EXPECT_EQ(path,
            dir + static_cast<char>(std::filesystem::path::preferred_separator) + "vessor.log");
  auto Lines = CloseAndRead(path);
  ASSERT_EQ(Lines.size(), 3u);
  EXPECT_EQ(LevelAndMessage(Lines[0]), "INFO Async file logger initialized: " + path);
  EXPECT_EQ(LevelAndMessage(Lines[1]), "INFO Server log rotation: max_size_mb=0, max_files=1");
  EXPECT_EQ(LevelAndMessage(Lines[2]), "DEBUG Verbose logging enabled");

  InitLogger(dir, true, false, -5, 0);
  Lines = CloseAndRead(path);
  ASSERT_EQ(Lines.size(), 4u);  // one more line appended: no rotation line for 0/0
  EXPECT_EQ(LevelAndMessage(Lines[3]), "INFO Async file logger initialized: " + path);
}

TEST_F(LoggerTest, UnusableDirectoryFallsBackToConsole) {
  // A regular file where the folder should be: the folder cannot be created.
  std::ofstream(Dir.Path / "plain") << "x";
  ::testing::internal::CaptureStdout();
  InitLogger((Dir.Path / "plain" / "logs").string(), true, false, 0, 0);
  LogError("on the console");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(ServerLogPath().empty());
  EXPECT_NE(out.find("File logger initialization failed: "), std::string::npos);
  EXPECT_NE(out.find("[WARN] [tid="), std::string::npos);
  EXPECT_NE(out.find("File logger unavailable; console-only logging is active\n"),
            std::string::npos);
  EXPECT_NE(out.find("[ERROR] [tid="), std::string::npos);
  EXPECT_NE(out.find("on the console\n"), std::string::npos);
}

TEST_F(LoggerTest, BlankDirectoryStaysOnConsole) {
  ::testing::internal::CaptureStdout();
  InitLogger("   ", true, false, 0, 0);
  LogInfo("still here");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[WARN] [tid="), std::string::npos);
  EXPECT_NE(out.find("File logging disabled: log directory is empty\n"), std::string::npos);
  EXPECT_NE(out.find("[INFO] [tid="), std::string::npos);
  EXPECT_EQ(out.find("console-only"), std::string::npos);
  EXPECT_TRUE(ServerLogPath().empty());
}

TEST_F(LoggerTest, FinalizeWithoutInitWritesToConsole) {
  ::testing::internal::CaptureStdout();
  FinalizeLogger();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[INFO] [tid="), std::string::npos);
  EXPECT_NE(out.find("] Logger finalized\n"), std::string::npos);
  EXPECT_TRUE(IsLoggingEnabled());
  EXPECT_FALSE(IsVerboseLogging());
}

TEST(LoggerHelpers, EscapeLogTextCutsByBytes) {
  const std::string in = "a\r\nb\rc\nd";
  struct Case {
    std::int32_t MaxLen;
    std::string Want;
  } cases[] = {
      {0, "a\\nb\\rc\\nd"},
      {-1, "a\\nb\\rc\\nd"},
      {3, "a\\n...<truncated len=10>"},
      {10, "a\\nb\\rc\\nd"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeLogText(in, c.MaxLen), c.Want) << c.MaxLen;
  EXPECT_EQ(EscapeLogText("\t\"\\", 0), "\t\"\\");
  EXPECT_EQ(EscapeLogText("\xD0\x96\xD0\x96", 1), "\xD0...<truncated len=4>");
  EXPECT_EQ(BoolToLogText(true), "true");
  EXPECT_EQ(BoolToLogText(false), "false");
  EXPECT_EQ(ElapsedMs(GetTickMs() + 100000), 0u);
}

}  // namespace
}  // namespace vessor
