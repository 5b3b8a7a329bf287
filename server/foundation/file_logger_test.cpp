/*
 * Runs the file logger against real files in temporary folders and compares what reached the disk
 * or standard output with exact expectations. The writer works on its own thread, so a test either
 * destroys the logger, which drains the queue, or polls the file size before it reads anything.
 * Destruction goes through a helper with a time limit. A fake clock pins the time in rotated names
 * and notices, and standard output is captured where the logger reports rotations, failures or
 * fallback lines.
 */
#include "server/foundation/file_logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "server/platform/fs_path.h"
#include "server/testing/files.h"
#include "server/testing/temp_dir.h"
#include "server/testing/wait.h"

namespace vessor {
namespace {
namespace fs = std::filesystem;

// Collects bare names into a sorted set, so a comparison does not depend on the order in which the
// directory lists its entries.
std::set<std::string> LogFileNames(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Frees the object on another thread so that a writer that never finishes fails
// the test instead of hanging it.
template <typename T>
void DestroyWithin(std::unique_ptr<T>& Object,
                   std::chrono::seconds Limit = std::chrono::seconds(30)) {
  // The promise is fulfilled only after reset returns, so a ready future means the destructor has
  // finished and the file can be read.
  std::promise<void> done;
  auto future = done.get_future();
  std::thread t([&Object, &done] {
    Object.reset();
    done.set_value();
  });
  // FAIL records a fatal failure and returns from this helper alone, which is why the helper
  // returns void; the calling test goes on to its next statement.
  if (future.wait_for(Limit) != std::future_status::ready) {
    t.detach();
    FAIL() << "logger did not finish within the limit";
  }
  t.join();
}

bool WaitForFileSize(const std::string& path, std::uintmax_t atLeast) {
  return WaitUntil(
      [&] {
        // On an error file_size returns the largest uintmax_t, which would pass the size
        // comparison; checking ec after the call keeps a missing file from counting as large
        // enough.
        std::error_code ec;
        return fs::file_size(platform::Utf8Path(path), ec) >= atLeast && !ec;
      },
      std::chrono::seconds(5), std::chrono::milliseconds(10));
}

TEST(FileLoggerFormat, TaggedLine) {
  // Single-digit fields show the zero padding: month 8 and day 4 become 04.08, and 5 milliseconds
  // become 005.
  platform::TLocalTime t{2026, 8, 4, 6, 3, 2, 5};
  EXPECT_EQ(FormatTaggedLogLineAt("D", "VESSOR", "x y", t),
            "[04.08.2026 06:03:02.005] [D] [VESSOR] x y");
}

// The parameter is the logger's tag. An empty tag and a set one give the dropped-lines notice two
// different layouts.
class QueueLimitTest : public ::testing::TestWithParam<std::string> {};

TEST_P(QueueLimitTest, FullQueueDropsAndReportsOnce) {
  TTestTempDir dir;
  const std::string path = dir.File("q.log");
  TFakeClock clock;
  // The writer starts suspended so that it cannot empty the queue while the loop fills it;
  // otherwise the number of dropped lines would depend on timing.
  auto writer = std::make_unique<TAsyncLogWriterThread>(path, 0, 0, 0, GetParam(), false, &clock,
                                                        /*StartSuspended=*/true);
  for (int i = 0; i < 2001; ++i) writer->Enqueue("line " + std::to_string(i));
  EXPECT_EQ(writer->DroppedCount(), 1u);
  writer->Resume();
  DestroyWithin(writer);

  auto lines = ReadCrLfLines(path);
  ASSERT_EQ(lines.size(), 2001u);
  const std::string msg =
      "Async file logger dropped 1 message(s) because queue limit=2000 was exceeded";
  if (GetParam().empty()) {
    // The untagged form carries a thread id that differs between runs, so only its fixed middle
    // and its ending are compared.
    EXPECT_NE(lines[0].find(" [WARN] [tid="), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].substr(lines[0].size() - msg.size()), msg);
  } else {
    EXPECT_EQ(lines[0], "[05.03.2026 12:00:00.000] [E] [VESSOR] " + msg);
  }
  EXPECT_EQ(lines[1], "line 0");
  EXPECT_EQ(lines[2000], "line 1999");
}

INSTANTIATE_TEST_SUITE_P(BothForms, QueueLimitTest, ::testing::Values("", "VESSOR"));

TEST(FileLogger, LongLinesAreCutWithMarker) {
  TTestTempDir dir;
  struct Case {
    // The limit counts only the kept part of the line, so the marker comes on top of the 2048
    // bytes and names the original length, 3000. A line of exactly 2048 bytes stays whole, and
    // zero or a negative limit means no cutting.
    std::int32_t MaxLineLength;
    std::size_t Length;
    std::string Want;  // empty: the line unchanged
  } cases[] = {
      {2048, 3000, std::string(2048, 'x') + "...<truncated log line len=3000>"},
      {2048, 2048, ""},
      {0, 3000, ""},
      {-1, 3000, ""},
  };
  // Each case gets a file of its own, because the logger appends and a shared file would hold more
  // than the one expected line.
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = dir.File("cut" + std::to_string(n++) + ".log");
    auto logger = std::make_unique<TFileLogger>(path, true, 0, 0, c.MaxLineLength, "", false);
    ASSERT_TRUE(logger->IsActive());
    logger->WriteLine(std::string(c.Length, 'x'));
    DestroyWithin(logger);
    auto lines = ReadCrLfLines(path);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], c.Want.empty() ? std::string(c.Length, 'x') : c.Want) << c.MaxLineLength;
  }
}

// Lines of 100000 bytes: ten fit into 1 MB, the eleventh starts a new file.
std::string BigLine(int n) {
  // The number counts towards the 100000 bytes, so lines are equally long whatever n is. With CR
  // LF ten take 1000020 bytes and eleven 1100022; the rotation tests need the size limit to fall
  // between the two.
  std::string prefix = std::to_string(n) + ":";
  return prefix + std::string(100000 - prefix.size(), 'a');
}

TEST(FileLogger, RawLinesAreRepairedToUtf8) {
  TTestTempDir dir;
  struct Case {
    bool RawUtf8;
    // Byte C0 is never valid in UTF-8. With RawUtf8 it comes out as D0 90, the letter that C0
    // stands for in Windows-1251, while the valid pair D0 96 is left alone, so the repair does not
    // convert the whole line. Without RawUtf8 the bytes pass through unchanged.
    std::string Want;
  } cases[] = {{true, "\xD0\x90 \xD0\x96 ok"}, {false, "\xC0 \xD0\x96 ok"}};
  for (const auto& c : cases) {
    const std::string path = dir.File(c.RawUtf8 ? "raw.log" : "plain.log");
    auto logger = std::make_unique<TFileLogger>(path, true, 0, 0, 0, "VESSOR", c.RawUtf8);
    logger->WriteLine("\xC0 \xD0\x96 ok");
    DestroyWithin(logger);
    EXPECT_EQ(ReadWholeFile(path), c.Want + "\r\n") << c.RawUtf8;
  }
}

TEST(FileLogger, RotationKeepsNewestRotatedFiles) {
  TTestTempDir dir;
  const std::string path = dir.File("vessor.log");
  // Files that are not this logger's own rotated names must survive the cleanup;
  // the one old rotated file is the first to go.
  const std::vector<std::string> foreign = {"vessor.backup.log", "vessor.20200101-000000.txt",
                                            "other.20200101-000000.log", "vessor.2020-01-01.log",
                                            "vessor.20200101-000000-x.log"};
  // The temporary stream closes at the end of the statement, so the files are complete before the
  // logger starts.
  for (const auto& f : foreign) std::ofstream(dir.Path / f) << "keep";
  std::ofstream(dir.Path / "vessor.20200101-000000.log") << "old";

  TFakeClock clock;  // every rotation falls in the same second
  ::testing::internal::CaptureStdout();
  // The file limit of 3 includes the current file, which leaves room for two rotated ones.
  auto logger = std::make_unique<TFileLogger>(path, true, 1, 3, 0, "", false, &clock);
  ASSERT_TRUE(logger->IsActive());
  for (int i = 1; i <= 130; ++i) logger->WriteLine(BigLine(i));
  DestroyWithin(logger);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("File log rotated: " + path + " -> "), std::string::npos);

  // 130 lines make 13 files: twelve rotations, named .log, -1 ... -11 within
  // one second; the two newest stay beside the current file.
  std::set<std::string> want(foreign.begin(), foreign.end());
  // Suffixes have to be ordered as numbers: as text, -9 sorts after -11 and would outlive it.
  // Numbering also has to go on past names the cleanup has already removed; reusing the freed
  // plain name would make a new file look like the oldest.
  want.insert({"vessor.log", "vessor.20260305-120000-10.log", "vessor.20260305-120000-11.log"});
  EXPECT_EQ(LogFileNames(dir.Path), want);
  auto current = ReadCrLfLines(path);
  ASSERT_EQ(current.size(), 10u);
  EXPECT_EQ(current.front(), BigLine(121));
  auto newest = ReadCrLfLines(dir.File("vessor.20260305-120000-11.log"));
  ASSERT_EQ(newest.size(), 10u);
  EXPECT_EQ(newest.front(), BigLine(111));
}

TEST(FileLogger, RotationLimitsTable) {
  struct Case {
    std::int32_t MaxSizeMb, MaxFiles;
    int Lines;
    // Counts rotated files beside the current one. 35 lines fill three files of ten and leave five
    // lines in the current file, so three rotations happen when the size limit is on.
    std::size_t WantRotated;
  } cases[] = {
      {1, 0, 35, 3},                 // no cleanup: rotated files accumulate
      {0, 1, 35, 0},                 // no size limit: never rotates
      {0, 0, 35, 0}, {1, 1, 35, 0},  // rotates, keeps only the current file
      {1, 2, 35, 1},
  };
  for (const auto& c : cases) {
    // A new folder for each case keeps rotated files of earlier cases out of the count.
    TTestTempDir dir;
    const std::string path = dir.File("vessor.log");
    TFakeClock clock;
    ::testing::internal::CaptureStdout();
    auto logger =
        std::make_unique<TFileLogger>(path, true, c.MaxSizeMb, c.MaxFiles, 0, "", false, &clock);
    for (int i = 1; i <= c.Lines; ++i) logger->WriteLine(BigLine(i));
    DestroyWithin(logger);
    ::testing::internal::GetCapturedStdout();
    auto names = LogFileNames(dir.Path);
    EXPECT_EQ(names.size(), c.WantRotated + 1) << c.MaxSizeMb << "/" << c.MaxFiles;
    EXPECT_EQ(names.count("vessor.log"), 1u);
    std::size_t total = ReadCrLfLines(path).size();
    for (const auto& n : names) {
      if (n != "vessor.log") total += ReadCrLfLines(dir.File(n)).size();
    }
    // The sum over the files must equal the lines written only where nothing is deleted. With
    // limits of 1 and 2 files the cleanup removes older lines, so the total is not checked there.
    if (c.MaxFiles == 0 || c.MaxSizeMb == 0) {
      EXPECT_EQ(total, static_cast<std::size_t>(c.Lines));
    }
  }
}

TEST(FileLogger, RotatedNamesParse) {
  // Stem and extension match in any letter case. The suffix -0 is refused because Number 0 already
  // means a name without a suffix; an empty suffix, a date one digit short and a longer stem such
  // as vessorx are refused too.
  struct Case {
    std::string Name;
    bool Ok;
    std::string Stamp;
    std::uint64_t Number;
  } cases[] = {
      {"vessor.20260814-061312.log", true, "20260814061312", 0},
      {"vessor.20260814-061312-1.log", true, "20260814061312", 1},
      {"VESSOR.20260814-061312-12.LOG", true, "20260814061312", 12},
      {"vessor.20260814-061312-0.log", false, "", 0},
      {"vessor.20260814-061312-.log", false, "", 0},
      {"vessor.2026081-061312.log", false, "", 0},
      {"vessor.backup.log", false, "", 0},
      {"vessorx.20260814-061312.log", false, "", 0},
      {"vessor.log", false, "", 0},
  };
  for (const auto& c : cases) {
    std::string stamp;
    // Starting from 99 proves that the parser itself stores 0 for a name without a suffix. The
    // outputs are compared only after a successful parse.
    std::uint64_t number = 99;
    EXPECT_EQ(ParseRotatedLogFileName(c.Name, "vessor", stamp, number), c.Ok) << c.Name;
    if (c.Ok) {
      EXPECT_EQ(stamp, c.Stamp) << c.Name;
      EXPECT_EQ(number, c.Number) << c.Name;
    }
  }
}

TEST(FileLogger, HeaderLinesOnlyAtTopOfNewFile) {
  TTestTempDir dir;
  const std::string path = dir.File("t.log");
  TFakeClock clock;
  ::testing::internal::CaptureStdout();
  auto logger = std::make_unique<TFileLogger>(path, true, 1, 0, 0, "VESSOR", true, &clock);
  logger->SetHeaderLines({"H1", "H1b"});
  logger->WriteLine("first");
  // The first block and line must be on disk before the next header is set; otherwise H2 could
  // replace H1 while the file is still empty.
  ASSERT_TRUE(WaitForFileSize(path, std::string("H1\r\nH1b\r\nfirst\r\n").size()));
  // The file is open and not empty: the new block waits for the next file.
  logger->SetHeaderLines({"H2"});
  for (int i = 1; i <= 11; ++i) logger->WriteLine(BigLine(i));
  DestroyWithin(logger);
  ::testing::internal::GetCapturedStdout();

  auto rotated = ReadCrLfLines(dir.File("t.20260305-120000.log"));
  ASSERT_GE(rotated.size(), 3u);
  EXPECT_EQ(rotated[0], "H1");
  EXPECT_EQ(rotated[1], "H1b");
  EXPECT_EQ(rotated[2], "first");
  EXPECT_EQ(std::count(rotated.begin(), rotated.end(), "H2"), 0);
  auto current = ReadCrLfLines(path);
  ASSERT_EQ(current.size(), 2u);
  EXPECT_EQ(current[0], "H2");
  EXPECT_EQ(current[1], BigLine(11));

  // An existing non-empty file gets no header block.
  auto again = std::make_unique<TFileLogger>(path, true, 0, 0, 0, "VESSOR", true);
  again->SetHeaderLines({"H3"});
  again->WriteLine("appended");
  DestroyWithin(again);
  auto lines = ReadCrLfLines(path);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "appended");

  // Header lines set on a fresh logger before any line reach the file on their own.
  const std::string fresh = dir.File("fresh.log");
  auto third = std::make_unique<TFileLogger>(fresh, true, 0, 0, 0, "VESSOR", true);
  third->SetHeaderLines({"only header"});
  // The file may already exist with no bytes, so the wait asks for at least one. It runs while the
  // logger lives, which shows that setting a header wakes the writer without a line and without
  // the final drain.
  ASSERT_TRUE(WaitForFileSize(fresh, 1));
  DestroyWithin(third);
  EXPECT_EQ(ReadWholeFile(fresh), "only header\r\n");
}

TEST(FileLogger, DestroyWritesEveryQueuedLine) {
  TTestTempDir dir;
  const std::string path = dir.File("all.log");
  auto logger = std::make_unique<TFileLogger>(path, true, 0, 0, 2048, "", false);
  ASSERT_TRUE(logger->IsActive());
  std::vector<std::thread> producers;
  // Four producers queue 100 lines in total, far below the queue limit, so none may be dropped.
  for (int p = 0; p < 4; ++p)
    producers.emplace_back([&logger, p] {
      for (int i = 0; i < 25; ++i)
        logger->WriteLine("p" + std::to_string(p) + " " + std::to_string(i));
    });
  // The producers use the logger by reference and must have queued their last line before it is
  // destroyed.
  for (auto& t : producers) t.join();
  DestroyWithin(logger);
  auto lines = ReadCrLfLines(path);
  ASSERT_EQ(lines.size(), 100u);
  // Each producer's lines keep their order.
  for (int p = 0; p < 4; ++p) {
    // Expected number of producer p's next line. It advances once for each line with that prefix,
    // so a lost, repeated or swapped line breaks the comparison, and 25 at the end proves none is
    // missing.
    int next = 0;
    for (const auto& l : lines) {
      if (l.rfind("p" + std::to_string(p) + " ", 0) == 0) {
        EXPECT_EQ(l, "p" + std::to_string(p) + " " + std::to_string(next++));
      }
    }
    EXPECT_EQ(next, 25);
  }
}

// The writer sleeps while it has nothing to do: a line that comes after a quiet
// spell, and one that comes during the pause after a batch, still reach the file
// while the logger lives.
TEST(FileLogger, LinesAfterQuietSpellsReachTheFile) {
  TTestTempDir dir;
  const std::string path = dir.File("quiet.log");
  auto logger = std::make_unique<TFileLogger>(path, true, 0, 0, 0, "", false);
  ASSERT_TRUE(logger->IsActive());
  std::uintmax_t size = 0;
  for (int round = 0; round < 3; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    logger->WriteLine("after quiet " + std::to_string(round));
    logger->WriteLine("in the pause " + std::to_string(round));
    // The expected size is cumulative: 31 bytes a round, so 31, 62 and 93. Round numbers of one
    // digit keep the length constant.
    size += std::string("after quiet 0\r\nin the pause 0\r\n").size();
    ASSERT_TRUE(WaitForFileSize(path, size)) << "round " << round;
  }
  DestroyWithin(logger);
  auto lines = ReadCrLfLines(path);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[4], "after quiet 2");
  EXPECT_EQ(lines[5], "in the pause 2");
}

TEST(FileLogger, FailedBatchGoesToConsole) {
  // A device that accepts the open and refuses every write.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  ::testing::internal::CaptureStdout();
  auto logger = std::make_unique<TFileLogger>("/dev/full", true, 0, 0, 0, "", false);
  // Opening the device succeeds, so the logger counts as active and the failure appears only when
  // the writer writes the batch.
  ASSERT_TRUE(logger->IsActive());
  logger->WriteLine("kept on the console");
  DestroyWithin(logger);
  std::string out = ::testing::internal::GetCapturedStdout();
  // The notice is checked in two pieces because the error text between them is not fixed by the
  // test.
  EXPECT_NE(out.find("Async file logger write failed; falling back to console for this batch: "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("; file=/dev/full\n"), std::string::npos);
  EXPECT_NE(out.find("\nkept on the console\n"), std::string::npos);
}

TEST(FileLogger, UnusableFileFallsBackToConsole) {
  TTestTempDir dir;
  std::ofstream(dir.Path / "plain") << "x";
  // The path uses a regular file as a folder, so creating the folders below it must fail.
  const std::string path = dir.File("plain") + "/sub/x.log";
  ::testing::internal::CaptureStdout();
  TFileLogger logger(path, true, 0, 0, 0, "", false);
  // Without a writer the line goes to standard output within the call, so the output can be read
  // while the logger still exists.
  logger.WriteLine("to the console");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(logger.IsActive());
  EXPECT_NE(out.find("[WARN] [tid="), std::string::npos);
  EXPECT_NE(out.find("File logger initialization failed: "), std::string::npos);
  EXPECT_NE(out.find("; file=" + path + "\n"), std::string::npos);
  EXPECT_NE(out.find("\nto the console\n"), std::string::npos);

  struct Case {
    std::string Name;
    bool Enabled;
    bool WantConsole;
  } cases[] = {{"   ", true, true}, {dir.File("off.log"), false, false}};
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    TFileLogger l(c.Name, c.Enabled, 0, 0, 0, "", false);
    l.WriteLine("quiet?");
    std::string o = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(l.IsActive());
    // Exact equality also shows that neither a blank name nor a disabled logger prints a notice;
    // the enabled one prints just the line.
    EXPECT_EQ(o, c.WantConsole ? "quiet?\n" : "") << c.Name;
  }
  // A disabled logger must not even create its file.
  EXPECT_FALSE(fs::exists(dir.Path / "off.log"));
}

}  // namespace
}  // namespace vessor
