// The service log: whole lines at a fixed clock and thread id, the header
// block of a new file only, lazy opening, the code page, the log mode, named
// loggers and rotation.
#include "pppservice/log_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pppservice/logger.h"
#include "pppservice/platform/ansi_code_page.h"
#include "pppservice/version_info.h"
#include "server/platform/fs_path.h"
#include "server/testing/files.h"
#include "server/testing/temp_dir.h"

namespace quellmark {
namespace {

namespace fs = std::filesystem;

// The line head that the fixture's fixed clock and thread id 1234 must produce.
const std::string kHead = "[03.02.2026 09:05:07.042] [00001234] ";

// Gives each test its own log with a fixed clock and thread id, writing to a path in a fresh
// temporary directory. The order of the members matters: Path is built from Dir, and Log, declared
// last, is destroyed first and so closes its file before Dir goes away.
class LogFileTest : public ::testing::Test {
 protected:
  // The "logs" folder does not exist yet, so tests that write here also rely on the log creating
  // one missing folder level.
  LogFileTest() : Dir("quellmark-log"), Path(Dir.File("logs") + "/quellmark.log") {
    Log.SetSourcesForTesting(
        [] {
          vessor::platform::TLocalTime t;
          t.Year = 2026, t.Month = 2, t.Day = 3, t.Hour = 9, t.Minute = 5, t.Second = 7;
          t.Millisecond = 42;
          return t;
        },
        [] { return std::uint64_t{1234}; });
    Log.SetFileName(Path);
  }
  std::vector<std::string> Lines() const { return vessor::ReadCrLfLines(Path); }
  // The block without extra header lines. It has six lines, or seven on native ARM64, so tests use
  // its size instead of a fixed number.
  std::vector<std::string> HeaderBlock() const {
    std::vector<std::string> h = {kHead + std::string(60, '-'),
                                  kHead + platform::Utf8ToAnsi("Тандрел Кельван. Версия файла: ") +
                                      VersionToString(GetModuleVersion()) + " " + GetBitnessText(),
                                  kHead + "OS info: ", kHead + platform::OsDescription(),
                                  kHead + platform::OsArchitecture()};
    if (IsNativeArm64()) h.push_back(kHead + "ARM64: True");
    h.push_back(kHead + std::string(60, '-'));
    return h;
  }

  vessor::TTestTempDir Dir;
  std::string Path;
  TLogFile Log;
};

// Switching the log on must not create the file; the first line does. After that, each of the
// eight level methods adds one line with its tag.
TEST_F(LogFileTest, NothingIsCreatedWhileOffAndTheFirstLineBringsTheHeader) {
  Log.Debug("lost");
  EXPECT_FALSE(fs::exists(vessor::platform::Utf8Path(Path)));
  Log.SetEnabled(true);
  EXPECT_FALSE(fs::exists(vessor::platform::Utf8Path(Path)));
  Log.Debug("first");
  Log.Trace("t");
  Log.Info("i");
  Log.Error("e");
  Log.Warning("w");
  Log.Critical("c");
  Log.SpecialD("sd");
  Log.SpecialE("se");
  std::vector<std::string> expected = HeaderBlock();
  for (const char* line : {"[DEBUG] first", "[TRACE] t", "[ INFO] i", "[ERROR] e", "[ WARN] w",
                           "[ CRIT] c", "[DEBUG] sd", "[ERROR] se"})
    expected.push_back(kHead + line);
  EXPECT_EQ(Lines(), expected);
}

TEST_F(LogFileTest, AnExistingFileGetsNoNewHeader) {
  Log.SetEnabled(true);
  Log.Debug("one");
  // Off and on again closes the file, so "two" has to reopen one that already exists.
  Log.SetEnabled(false);
  Log.SetEnabled(true);
  Log.SetHeader("extra 1\r\nextra 2");
  Log.Debug("two");
  std::vector<std::string> expected = HeaderBlock();
  expected.push_back(kHead + "[DEBUG] one");
  expected.push_back(kHead + "[DEBUG] two");
  EXPECT_EQ(Lines(), expected);
  // Asked for, the header comes now, with the extra lines.
  Log.WriteHeader();
  // The 3 are the two extra lines and the rule that closes them. As indexes start at 0, the first
  // extra line sits right after the second header block.
  EXPECT_EQ(Lines().size(), expected.size() + HeaderBlock().size() + 3);
  EXPECT_EQ(Lines()[expected.size() + HeaderBlock().size()], kHead + "extra 1");
}

TEST_F(LogFileTest, RussianTextIsWrittenInWindows1251) {
  Log.SetEnabled(true);
  Log.Debug("  Запуск службы");
  // Read as raw bytes: each Cyrillic letter must be one byte, where UTF-8 would take two.
  const std::string text = vessor::ReadWholeFile(Path);
  const std::string tail = "[DEBUG]   \xC7\xE0\xEF\xF3\xF1\xEA \xF1\xEB\xF3\xE6\xE1\xFB\r\n";
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST_F(LogFileTest, LogModeLeavesOnlyTheSpecialLevels) {
  Log.SetEnabled(true);
  Log.SetLogMode(1);
  Log.Debug("d");
  Log.Info("i");
  Log.Warning("w");
  Log.SpecialE("se");
  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), HeaderBlock().size() + 2);
  EXPECT_EQ(lines[lines.size() - 2], kHead + "[ WARN] w");
  EXPECT_EQ(lines.back(), kHead + "[ERROR] se");
}

// Two levels are missing, "a" and "a/b". The log tries to create just "a/b", which fails without
// "a", so the open fails too and the line is lost without an error.
TEST_F(LogFileTest, AMissingParentIsNotCreated) {
  Log.SetFileName(Dir.File("a") + "/b/quellmark.log");
  Log.SetEnabled(true);
  Log.Debug("lost");
  EXPECT_FALSE(fs::exists(Dir.Path / "a"));
}

TEST_F(LogFileTest, RotationKeepsNumberedFiles) {
  Log.SetEnabled(true);
  Log.SetMaxFileSize(1);
  Log.SetMaxFileCount(2);
  // A line takes 409600 bytes plus its head, tag and CR LF. Two stay below the limit of 1048576
  // and the third passes it, so nine lines rotate three times. The third rotation drops the oldest
  // file, and the ninth line leaves a new file that holds nothing but its header.
  const std::string big(400 * 1024, 'x');
  for (int i = 0; i < 9; ++i) Log.Debug(big);
  EXPECT_TRUE(fs::exists(vessor::platform::Utf8Path(Path + ".1.log")));
  EXPECT_TRUE(fs::exists(vessor::platform::Utf8Path(Path + ".2.log")));
  EXPECT_FALSE(fs::exists(vessor::platform::Utf8Path(Path + ".3.log")));
  // Each new file starts with its header.
  EXPECT_EQ(Lines().front(), kHead + std::string(60, '-'));
}

TEST(LoggerTest, NamedLinesAndHex) {
  vessor::TTestTempDir dir("quellmark-logger");
  // This is the process-wide log, so its settings outlast the test; it is switched off again
  // below.
  TLogFile& log = GetLogFile();
  log.SetFileName(dir.File("q.log"));
  log.SetEnabled(true);
  TLogger logger("TPPPServiceV2");
  logger.Debug("Thread stopped");
  logger.WriteTxData({0x01, 0x0A, 0xFF});
  // No bytes still give a line, ending in the blank after the arrow.
  logger.WriteRxData({});
  logger.WriteMethodValue("port", "7777");
  const std::runtime_error err("boom");
  logger.Error("failed", &err);
  logger.Error("plain");
  // Closes the file before it is read back and before the directory object is destroyed.
  log.SetEnabled(false);
  const std::vector<std::string> lines = vessor::ReadCrLfLines(dir.File("q.log"));
  ASSERT_GE(lines.size(), 6u);
  // Counts from the end because the header's length varies by system. The search finds "] ["
  // between time and thread id, then the "] " that ends the id, so the real clock and thread id
  // drop out.
  auto tail = [&](std::size_t fromEnd) {
    const std::string& l = lines[lines.size() - fromEnd];
    return l.substr(l.find("] ", l.find("] [") + 2) + 2);  // after the thread id
  };
  EXPECT_EQ(tail(6), "[DEBUG] TPPPServiceV2 Thread stopped");
  EXPECT_EQ(tail(5), "[DEBUG] TPPPServiceV2 -> 01 0A FF");
  EXPECT_EQ(tail(4), "[DEBUG] TPPPServiceV2 <- ");
  EXPECT_EQ(tail(3), "[DEBUG] TPPPServiceV2 port: 7777");
  EXPECT_EQ(tail(2), "[ERROR] TPPPServiceV2 failed (boom)");
  EXPECT_EQ(tail(1), "[ERROR] TPPPServiceV2 plain");
  EXPECT_EQ(BytesToHex({0x00, 0xAB}), "00 AB");
}

}  // namespace
}  // namespace quellmark
