#include "server/foundation/logger.h"
#include "server/foundation/errors.h"
#include "server/testing/files.h"
#include "server/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vessor {
namespace {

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
  TTestTempDir Dir;
};

TEST_F(LoggerTest, LineFormatWithFixedClockAndThread) {
  platform::TLocalTime t{2026, 3, 5, 14, 7, 9, 31};
  EXPECT_EQ(FormatLogLineAt("INFO", "Logger finalized", t, "5120"),
            "2026-03-05 14:07:09.031 [INFO] [tid=5120] Logger finalized");
  std::string live = FormatLogLine("WARN", "x");
  ASSERT_GE(live.size(), 23u);
  EXPECT_EQ(live.substr(23, 7), " [WARN]");
  EXPECT_NE(live.find("[tid=" + CurrentThreadIdText() + "] x"), std::string::npos);
  // The live time has FormatLocalTimeForLog's form, and each thread its own id.
  for (std::size_t i = 0; i < 23; ++i) {
    const char sep = i == 4 || i == 7 ? '-' : i == 10 ? ' ' : i == 13 || i == 16 ? ':' : '.';
    if (i == 4 || i == 7 || i == 10 || i == 13 || i == 16 || i == 19)
      EXPECT_EQ(live[i], sep) << i;
    else
      EXPECT_TRUE(live[i] >= '0' && live[i] <= '9') << i;
  }
  std::string other, otherId;
  std::thread([&] {
    other = FormatLogLine("INFO", "y");
    otherId = CurrentThreadIdText();
  }).join();
  EXPECT_NE(otherId, CurrentThreadIdText());
  EXPECT_NE(other.find("[tid=" + otherId + "] y"), std::string::npos);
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

TEST_F(LoggerTest, CaughtErrorsNameTheirContext) {
  InitLogger((Dir.Path / "caught").string(), true, false, 0, 0);
  const std::string path = ServerLogPath();
  try {
    throw std::runtime_error("disk gone");
  } catch (...) {
    LogCaughtError("Stop failed");
  }
  try {
    throw 7;
  } catch (...) {
    LogCaughtError("Stop failed");
  }
  const auto lines = CloseAndRead(path);
  ASSERT_EQ(lines.size(), 3u);  // the init line first
  EXPECT_EQ(LevelAndMessage(lines[1]), "ERROR Stop failed: disk gone");
  EXPECT_EQ(LevelAndMessage(lines[2]), "ERROR Stop failed");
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
  EXPECT_EQ(EscapeLogText("\"\\", 0), "\"\\");
  EXPECT_EQ(EscapeLogText("\xD0\x96\xD0\x96", 1), "\xD0...<truncated len=4>");
  EXPECT_EQ(BoolToLogText(true), "true");
  EXPECT_EQ(BoolToLogText(false), "false");
  EXPECT_EQ(ElapsedMs(GetTickMs() + 100000), 0u);
}

// Client text in a log line can never start a line of its own, nor hide one
// with other control characters.
TEST(LoggerHelpers, EveryControlCharacterIsEscaped) {
  struct {
    std::string In;
    std::string Want;
  } cases[] = {
      {"m\r\n2026-01-01 [INFO] forged", "m\\n2026-01-01 [INFO] forged"},
      {"a\tb", "a\\tb"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x1B[2Jx\x7F\x0B\x0C", "\\x1B[2Jx\\x7F\\x0B\\x0C"},
      {"nel\xC2\x85line", "nel\\u0085line"},  // C1 NEL in UTF-8
      // The line and paragraph separators end lines in some readers too.
      {"ls\xE2\x80\xA8"
       "2026-01-01 [INFO] forged",
       "ls\\u2028"
       "2026-01-01 [INFO] forged"},
      {"ps\xE2\x80\xA9\xE2\x80\xA8", "ps\\u2029\\u2028"},
      // Their neighbours, and a cut sequence, stay as they are.
      {"\xE2\x80\xA7\xE2\x80\xAA \xE2\x82\xAC \xE2\x80\xA6",
       "\xE2\x80\xA7\xE2\x80\xAA \xE2\x82\xAC \xE2\x80\xA6"},
      {"cut \xE2\x80", "cut \xE2\x80"},
      {"\xE2", "\xE2"},
      {"\xD0\x9A\xD0\x9A\xD0\xA2 \xC2\xA0",
       "\xD0\x9A\xD0\x9A\xD0\xA2 \xC2\xA0"},  // text, NBSP stay
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeLogText(c.In, 0), c.Want) << c.In;
    EXPECT_EQ(EscapeLogControlCharacters(c.In), c.Want) << c.In;
  }
}

TEST_F(LoggerTest, OneCallWritesOneLine) {
  InitLogger((Dir.Path / "one").string(), true, true, 0, 0);
  const std::string path = ServerLogPath();
  LogInfo("method=x\r\n2026-01-01 00:00:00.000 [ERROR] [tid=1] forged\nmore\x0B\x0C\x1C");
  LogDebugEvent("rpc.request", "name=a\rb");
  const auto lines = CloseAndRead(path);
  int forged = 0;
  for (const auto& line : lines) {
    ASSERT_EQ(line.find_first_of("\r\n\x0B\x0C\x1C"), std::string::npos) << line;
    if (line.find("forged") != std::string::npos) ++forged;
  }
  EXPECT_EQ(forged, 1);
}

TEST(LoggerHelpers, SessionIdShowsOnlyAPrefix) {
  EXPECT_EQ(SessionIdForLog("abcdef01-2345-6789-abcd-ef0123456789"), "abcdef01...");
  EXPECT_EQ(SessionIdForLog("short"), "short");
  EXPECT_EQ(SessionIdForLog("12345678"), "12345678");
  EXPECT_EQ(SessionIdForLog(""), "");
  // A URL's user information is masked after the cut too, so none of it shows.
  EXPECT_EQ(SessionIdForLog("//u:Pq7W@h/x"), "//***...");
  EXPECT_EQ(SessionIdForLog("//Pq7@h"), "//***@h");
}

TEST(LoggerHelpers, SecretsOfUrlsAreMasked) {
  struct {
    const char* In;
    const char* Out;
  } cases[] = {
      {"https://user:secret@host:8080/path", "https://***@host:8080/path"},
      {R"({"pelliton_url":"http://a:b@10.0.0.1/x","u":"ftp://h/p@q"})",
       R"({"pelliton_url":"http://***@10.0.0.1/x","u":"ftp://h/p@q"})"},
      {"no url here user@host", "no url here user@host"},
      {"x://@h", "x://***@h"},
      {"a://u:p@h b://v:q@i", "a://***@h b://***@i"},
      {"://", "://"},
      // connection keys: the URL is followed by the key's next part
      {"tcp|pelliton=1|url=http://u:p@h:1|ip=127.0.0.1|port=7778",
       "tcp|pelliton=1|url=http://***@h:1|ip=127.0.0.1|port=7778"},
      {"com|pelliton=1|url=http://u:p,w|d@h|port=COM3",
       "com|pelliton=1|url=http://***@h|port=COM3"},
      {"http://u:p@ss@h/", "http://***@h/"},
      // driver URIs carry the URL percent-encoded in their query
      {"btserial://rfcomm0?use_pelliton=on&pelliton_url=http%3A%2F%2Fu%3Ap%40h%3A80%2Fx&timeout=5",
       "btserial://rfcomm0?use_pelliton=on&pelliton_url=http%3A%2F%2F***%40h%3A80%2Fx&timeout=5"},
      {"pelliton_url=HTTP%3a%2f%2fu%3ap%40h&t=1", "pelliton_url=HTTP%3a%2f%2f***%40h&t=1"},
      {"q=http%3A%2F%2Fh%2Fa%40b", "q=http%3A%2F%2Fh%2Fa%40b"},
      // read for what they mean, masked as they are spelled: JSON escapes, a JSON
      // text in a JSON string, percent-encoding, and mixes of them
      {R"(["http:\/\/op:pw@h:9\/api"])", R"(["http:\/\/***@h:9\/api"])"},
      {R"("http://op:pw\u0040h/")", R"("http://***\u0040h/")"},
      {R"(\u0068\u0074\u0074\u0070\u003a\u002f\u002f\u006f\u0070\u0040\u0068)",
       R"(\u0068\u0074\u0074\u0070\u003a\u002f\u002f***\u0040\u0068)"},
      {R"("{\"u\":\"http:\\/\\/op:p\\\"w@h\"}")", R"("{\"u\":\"http:\\/\\/***@h\"}")"},
      {"http%3A//op:pw%40h/x", "http%3A//***%40h/x"},
      {"http://op:p%2Fw@h/x", "http://***@h/x"},
      {"u=http%253A%252F%252Fop%253Apw%2540h&x=1", "u=http%253A%252F%252F***%2540h&x=1"},
      {R"(http:\/\/op:p\u0025\u0034\u0030w@h)", R"(http:\/\/***@h)"},
      {R"("http://op:p\"w@h")", R"("http://***@h")"},
      {R"("http://h/" and "a@b")", R"("http://h/" and "a@b")"},
      {"http://op:pw", "http://op:pw"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MaskSecretsForLog(c.In), c.Out) << c.In;
    // Masking a masked text changes nothing.
    EXPECT_EQ(MaskSecretsForLog(c.Out), c.Out) << c.Out;
  }
  // A text its sender may have cut: a URL broken off before its "@" is masked to the end.
  EXPECT_EQ(MaskSecretsOfCutText(R"({"u":"http:\/\/op:pw)"), R"({"u":"http:\/\/***)");
  EXPECT_EQ(MaskSecretsOfCutText("x http://op:pw@h:9 and https://"),
            "x http://***@h:9 and https://");
  // A cut of log or client text comes after the mask: no "@" is cut off its password.
  const std::string longUrl = "http://op:" + std::string(100, 'P') + "@h/x";
  EXPECT_EQ(EscapeLogText(longUrl, 12), "http://***@h...<truncated len=14>");
  EXPECT_EQ(QuoteClientText(longUrl), "http://***@h/x");
  EXPECT_EQ(EchoedClientId(longUrl), "http://***@h/x");
  // What a reply shows in place of a password, in either form.
  // Any "***" in a user information is the mask, also a mask in part.
  for (const char* masked :
       {"http://***@h:1/api", "q=http%3a%2f%2f***%40h", "http://u:***@h", "http://***:***@h/x",
        "http://***:pw@h", "//***@h/fw.bin", "http:\\/\\/op:***\\u0040h", "http://u:p**%2A@h"})
    EXPECT_TRUE(HoldsMaskedUserInfo(masked)) << masked;
  for (const char* plain :
       {"http://h/***@x", "http://u:p@h", "http://u:**@h", "***@h", "http://h?***@x"})
    EXPECT_FALSE(HoldsMaskedUserInfo(plain)) << plain;
}

// Every line is masked where it is written, whoever built its text.
TEST_F(LoggerTest, NoLineCarriesAUrlsPassword) {
  InitLogger((Dir.Path / "mask").string(), true, true, 0, 0);
  const std::string path = ServerLogPath();
  LogError("Task failed: t1 Firmware file not found: http://fw:Pw0rdZq7@127.0.0.1:1/fw.bin");
  LogDebugEvent("runtime.update_firmware.call", "file=https://fw:Pw0rdZq7@h/x, a@b");
  LogWarn("mail a@b then ftp://u:Pw0rdZq7@h");
  LogInfo("uri=btserial://r?pelliton_url=http%3A%2F%2Fu%3APw0rdZq7%40h&timeout=5");
  // Control bytes in the user information are masked with it, then nothing is left to escape.
  LogInfo("http://u:Pw0rd\x01Zq7@h\x02 done");
  LogInfo("shown http://***@h/ and plain user@host");
  const auto lines = CloseAndRead(path);
  std::string all;
  for (const auto& line : lines) all += line + "\n";
  EXPECT_EQ(all.find("Pw0rd"), std::string::npos) << all;
  for (const char* kept :
       {"Firmware file not found: http://***@127.0.0.1:1/fw.bin", "file=https://***@h/x, a@b",
        "mail a@b then ftp://***@h", "pelliton_url=http%3A%2F%2F***%40h&timeout=5",
        "http://***@h\\x02 done", "shown http://***@h/ and plain user@host"})
    EXPECT_NE(all.find(kept), std::string::npos) << kept << "\n" << all;
}

// Of a message longer than the file's line, only the part the file shows is
// masked and escaped: a URL running across it is masked to its end, and the
// cut's marker counts the whole line as it would have been written.
TEST_F(LoggerTest, ALongLineIsMaskedAsFarAsTheFileShowsIt) {
  InitLogger((Dir.Path / "long").string(), true, false, 0, 0);
  const std::string path = ServerLogPath();
  const std::string letters = std::string(1500, 'a') + std::string(4000, '\t');
  const std::string crossing = std::string(1900, 'x') + " http://op:" + std::string(2000, 'P') +
                               "Zq7@h/x " + std::string(3000, 'y');
  LogInfo(letters);
  LogInfo(crossing);
  const auto lines = CloseAndRead(path);
  auto lineWith = [](const std::vector<std::string>& Lines, const std::string& Text) {
    for (const std::string& line : Lines)
      if (line.find(Text) != std::string::npos) return line;
    return std::string();
  };
  const std::string first = lineWith(lines, "] aaaaaaaaaa");
  const std::string second = lineWith(lines, "] xxxxxxxxxx");
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  const std::string head = first.substr(0, first.find("] aaa") + 2);
  // 1500 letters and 4000 tabs written as "\t": the marker counts them so.
  std::string written = head + std::string(1500, 'a');
  for (int i = 0; i < 4000; ++i) written += "\\t";
  EXPECT_EQ(first, written.substr(0, 2048) +
                       "...<truncated log line len=" + std::to_string(written.size()) + ">");
  EXPECT_EQ(second.find("PPPP"), std::string::npos) << second.substr(0, 2100);
  EXPECT_NE(second.find(" http://***"), std::string::npos);
  EXPECT_NE(second.find("...<truncated log line len="), std::string::npos);
  // What a writer built only in part is written as the same line.
  const std::string plain(5500, 'a');
  InitLogger((Dir.Path / "head").string(), true, false, 0, 0);
  const std::string headPath = ServerLogPath();
  LogInfo(plain);
  LogMessageHead("INFO", plain.substr(0, 3000), plain.size());
  const auto headLines = CloseAndRead(headPath);
  std::vector<std::string> built;
  for (const std::string& line : headLines)
    if (line.find("] aaaaaaaaaa") != std::string::npos) built.push_back(line.substr(head.size()));
  ASSERT_EQ(built.size(), 2u);
  EXPECT_EQ(built[0], built[1]);
  EXPECT_NE(built[0].find("...<truncated log line len=" + std::to_string(head.size() + 5500) + ">"),
            std::string::npos);
}

// A stop signal may log while the application sets the log up or closes it.
TEST_F(LoggerTest, LinesWhileTheLogIsReplacedAreKept) {
  const std::string a = (Dir.Path / "a").string();
  const std::string b = (Dir.Path / "b").string();
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t)
    writers.emplace_back([&] {
      while (!stop) {
        LogInfo("concurrent line");
        (void)ServerLogPath();
      }
    });
  ::testing::internal::CaptureStdout();
  for (int i = 0; i < 20; ++i) {
    InitLogger(i % 2 ? a : b, true, false, 0, 0);
    if (i % 5 == 0) FinalizeLogger();
  }
  stop = true;
  for (auto& w : writers) w.join();
  InitLogger(a, true, false, 0, 0);
  const std::string path = ServerLogPath();
  LogInfo("last line");
  const auto lines = CloseAndRead(path);
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("last line"), std::string::npos);
}

}  // namespace
}  // namespace vessor
