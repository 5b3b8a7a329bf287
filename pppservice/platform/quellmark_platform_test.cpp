// The service's own platform layer: the shell runner (pointed at a harmless
// program of ours), the registry and event log, the link library's loading,
// the installed service's executable, the file version, and on Windows the
// message table of vorrin.exe.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pppservice/platform/ansi_code_page.h"
#include "pppservice/platform/dynamic_library.h"
#include "pppservice/platform/event_log.h"
#include "pppservice/platform/registry.h"
#include "pppservice/platform/service_config.h"
#include "pppservice/platform/shell_runner.h"
#include "pppservice/platform/system_info.h"
#include "pppservice/ppp_service_settings.h"
#include "server/platform/fs_path.h"
#include "server/platform/paths.h"
#include "server/platform/service_host.h"
#include "server/testing/env_override.h"
#include "server/testing/files.h"
#include "server/testing/temp_dir.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace quellmark::platform {
namespace {

namespace fs = std::filesystem;

// Resolves the path against the test executable's folder, so the tests do not depend on the
// working directory. The normalising folds ".." parts by text alone, without a look at the disk.
std::string PlatformBesideTests(const char* Relative) {
  return vessor::platform::PathToUtf8(
      (vessor::platform::Utf8Path(vessor::platform::ExecutableDir()) / Relative)
          .lexically_normal());
}

// The tests' ANSI code page is Windows-1251: the Linux stand-in's, and Wine's
// (scripts/test runs it with a Russian LC_CTYPE).
TEST(AnsiCodePageTest, Windows1251BothWays) {
  EXPECT_EQ(Utf8ToAnsi("Ёё №€ Яя abc"), "\xA8\xB8 \xB9\x88 \xDF\xFF abc");
  EXPECT_EQ(AnsiToUtf8("\xA8\xB8 \xB9\x88 \xDF\xFF abc"), "Ёё №€ Яя abc");
  // The first character is valid UTF-8 in three bytes but has no place in the code page, and the
  // lone 0xFF is not valid UTF-8. Each gives one question mark, not one per byte.
  EXPECT_EQ(Utf8ToAnsi("日\xFF"), "??");
  EXPECT_EQ(Utf8ToAnsi(""), "");
  // Windows' own table decides this byte there.
  if (vessor::platform::IsServiceManagerStandIn()) {
    EXPECT_EQ(AnsiToUtf8("\x98"), "?");
  }
  // The whole upper half goes to UTF-8 and back. 0x98 is left out because Windows-1251 assigns it
  // no character, which leaves 127 bytes that must survive unchanged.
  std::string all;
  for (int b = 0x80; b <= 0xFF; ++b)
    if (b != 0x98) all += static_cast<char>(b);
  EXPECT_EQ(Utf8ToAnsi(AnsiToUtf8(all)), all);
}

TEST(ShellRunnerTest, RunsAProgramAndWaitsForItsExitCode) {
  const std::string child = PlatformBesideTests(QUELLMARK_TEST_CHILD_RELATIVE_PATH);
  // The last number of the child's parameters is the exit code expected back, here 3 and below 0.
  TShellResult r = RunShellCommand(child, "write 0 3", 30000);
  EXPECT_EQ(r.State, TShellResult::EState::Done) << r.Error;
  EXPECT_EQ(r.ExitCode, 3u);
  r = RunShellCommand(child, "write 0 0", 30000);
  EXPECT_EQ(r.State, TShellResult::EState::Done);
  EXPECT_EQ(r.ExitCode, 0u);
  // The child is told to sleep far beyond the 300 ms limit, so the wait must end first.
  r = RunShellCommand(child, "sleep 20000", 300);
  EXPECT_EQ(r.State, TShellResult::EState::TimedOut);
  vessor::TTestTempDir dir("quellmark-shell");
  // The name lies in a fresh temporary folder and does not exist, so the start itself fails and
  // must bring a reason.
  r = RunShellCommand(dir.File("no-such-program.exe"), "", 30000);
  EXPECT_EQ(r.State, TShellResult::EState::StartFailed);
  EXPECT_FALSE(r.Error.empty());
}

TEST(ShellRunnerTest, NoShellIsEverStartedHere) {
  if (!vessor::platform::IsServiceManagerStandIn()) GTEST_SKIP() << "Windows runs cmd.exe";
  // The comparison is with the exact name "cmd.exe", and the runner returns before it splits the
  // parameters or starts anything. NotRun keeps this apart from a failed start.
  const TShellResult r =
      RunShellCommand("cmd.exe", "/C netsh advfirewall firewall delete rule name=x", 30000);
  EXPECT_EQ(r.State, TShellResult::EState::NotRun);
}

TEST(DynamicLibraryTest, AMissingLibraryIsAnErrorWithTheSystemsReason) {
  vessor::TTestTempDir dir("quellmark-dl");
  std::string error;
  EXPECT_EQ(LoadDynamicLibrary(dir.File(SkelbyLibraryFileName()), error), nullptr);
  EXPECT_FALSE(error.empty());
  // The same file name is now taken from the tests' own folder. A successful load leaves error as
  // it was, so it still holds the first failure's text; the handle alone tells the outcome.
  void* library = LoadDynamicLibrary(PlatformBesideTests(SkelbyLibraryFileName().c_str()), error);
  ASSERT_NE(library, nullptr) << error;
  EXPECT_NE(FindLibraryExport(library, "skelby_api_init"), nullptr);
  EXPECT_EQ(FindLibraryExport(library, "skelby_api_none"), nullptr);
  // On POSIX the path is handed back as it came; on Windows this holds as long as the folder's
  // path has no short names in it.
  EXPECT_EQ(LongPathName(vessor::platform::ExecutableDir()), vessor::platform::ExecutableDir());
}

TEST(SystemInfoTest, AFileWithoutVersionAndTheMachinesName) {
  vessor::TTestTempDir dir("quellmark-version");
  // The unnamed stream is destroyed at the end of this statement, so the text is flushed and the
  // file closed before its version is read.
  std::ofstream(dir.Path / "plain.txt") << "no version here";
  const TFileVersion none = ReadFileVersion(dir.File("plain.txt"));
  EXPECT_EQ(none.Major + none.Minor + none.Release + none.Build, 0u);
  const std::string arch = OsArchitecture();
  EXPECT_TRUE(arch == "Intel X86" || arch == "Intel X64" || arch == "ARM32" || arch == "ARM64")
      << arch;
  EXPECT_FALSE(OsDescription().empty());
}

// The stand-ins of Linux; Windows has the real ones, which the service test checks.
class StandInTest : public ::testing::Test {
 protected:
  // The registry, the event log and the unit files all move into one temporary folder. Their code
  // reads the variables on each call, so setting them here is early enough for every test of the
  // fixture.
  StandInTest() : Dir("quellmark-standin") {
    Env.Set("QUELLMARK_REGISTRY_DIR", Dir.File("registry"));
    Env.Set("QUELLMARK_EVENT_LOG_FILE", Dir.File("events/Application.log"));
    Env.Set("VESSOR_SYSTEMD_UNIT_DIR", Dir.Utf8());
  }
  void SetUp() override {
    // A skip in SetUp keeps the test's body from running, so nothing is written where the real
    // registry is in use.
    if (!vessor::platform::IsServiceManagerStandIn()) GTEST_SKIP() << "Windows has the real ones";
  }
  // Members are destroyed in reverse order, so Env goes first, while Dir still exists.
  vessor::TTestTempDir Dir;
  vessor::TEnvOverride Env;
};

TEST_F(StandInTest, RegistryKeysAndValues) {
  // One key is written with the leading backslash and the other without it; both must land in the
  // same folder.
  RegistryWriteString("\\A\\B", "Text", "значение");
  RegistryWriteDword("A\\B", "Number", 7);
  EXPECT_EQ(RegistryReadString("\\A\\B", "Text"), "значение");
  // The value exists, but its content begins with "dword:", so it does not count as a text.
  EXPECT_FALSE(RegistryReadString("\\A\\B", "Number"));
  EXPECT_EQ(vessor::ReadWholeFile(Dir.File("registry/A/B/Number")), "dword:7");
  // A key with subkeys stays; a missing key is error 2.
  EXPECT_THROW(RegistryDeleteKey("\\A"), vessor::platform::EOSError);
  // The key now holds two value files and no folder, so it may go, and its values go with it.
  RegistryDeleteKey("\\A\\B");
  EXPECT_FALSE(RegistryReadString("\\A\\B", "Text"));
  try {
    RegistryDeleteKey("\\A\\B");
    ADD_FAILURE() << "deleted twice";
  } catch (const vessor::platform::EOSError& e) {
    EXPECT_EQ(e.Code, 2u);
  }
  // The stand-in never leaves its folder.
  RegistryWriteString("\\..\\..\\x", "v", "t");
  // Both ".." parts are dropped from the key, which leaves "x" directly under the registry folder.
  EXPECT_TRUE(fs::exists(Dir.Path / "registry" / "x" / "v"));
}

TEST_F(StandInTest, EventLogLines) {
  EXPECT_TRUE(ReportEventText("quellmark", kEventLogInformation, 0, 1, "Служба запущена"));
  // CR and LF each turn into a blank, hence the two blanks in the expected line, and the entry
  // stays on one line.
  EXPECT_TRUE(ReportEventText("quellmark", kEventLogError, 0, 1, "line\r\nbreak"));
  EXPECT_EQ(vessor::ReadWholeFile(Dir.File("events/Application.log")),
            "quellmark\t4\t0\t1\tСлужба запущена\nquellmark\t1\t0\t1\tline  break\n");
}

TEST_F(StandInTest, TheInstalledServicesExecutable) {
  // No unit file has been written yet, and the settings file name is empty as well instead of a
  // bare ".ini".
  EXPECT_EQ(InstalledServiceExecutable("quellmark"), "");
  EXPECT_EQ(GetPPPServiceConfigFileName(), "");
  // In the file the word reads "/opt/a \"b\" 100%% $$/vorrin" with its outer quotes. The escaped
  // quotes do not end it, its blanks are kept, and each doubled sign shrinks to one.
  std::ofstream(Dir.Path / "quellmark.service")
      << "[Service]\nType=notify\nExecStart=\"/opt/a \\\"b\\\" 100%% $$/vorrin\"\n";
  EXPECT_EQ(InstalledServiceExecutable("quellmark"), "/opt/a \"b\" 100% $/vorrin");
  EXPECT_EQ(GetPPPServiceConfigFileName(), "/opt/a \"b\" 100% $/vorrin.ini");
}

#ifdef _WIN32
// The event-log messages as the event viewer formats them from vorrin.exe.
TEST(MessageTableTest, TheEventMessagesInBothLanguages) {
  const std::wstring exe =
      vessor::platform::Utf8Path(PlatformBesideTests(QUELLMARK_VORRIN_RELATIVE_PATH)).wstring();
  // Loading as a data file maps the resources without running the program's code, which is enough
  // for its message table.
  HMODULE module = ::LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(module, nullptr);
  auto format = [&](DWORD Id, WORD Language) {
    // With the argument-array flag FormatMessageW takes a plain array of pointer-sized values,
    // which is why it is cast to va_list* below.
    DWORD_PTR inserts[] = {reinterpret_cast<DWORD_PTR>(L"текст")};
    wchar_t buffer[256] = {};
    // The count excludes the terminator and is 0 on failure, so a missing message compares as an
    // empty text.
    DWORD n = ::FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, module,
                               Id, MAKELANGID(Language, SUBLANG_DEFAULT), buffer, 256,
                               reinterpret_cast<va_list*>(inserts));
    return vessor::platform::PathToUtf8(fs::path(std::wstring(buffer, n)));
  };
  EXPECT_EQ(format(1, LANG_ENGLISH), "текст\r\n");
  EXPECT_EQ(format(3, LANG_ENGLISH), "Service started\r\n");
  EXPECT_EQ(format(4, LANG_ENGLISH), "Service stopped\r\n");
  // The lookup uses the full 32-bit id, so the high bits are part of the key.
  EXPECT_EQ(format(0xC0000002, LANG_ENGLISH), "Error: текст\r\n");
  EXPECT_EQ(format(1, LANG_RUSSIAN), "текст\r\n");
  EXPECT_EQ(format(3, LANG_RUSSIAN), "Служба запущена\r\n");
  EXPECT_EQ(format(4, LANG_RUSSIAN), "Служба остановлена\r\n");
  EXPECT_EQ(format(0xC0000002, LANG_RUSSIAN), "Ошибка: текст\r\n");
  const TFileVersion v = ReadFileVersion(vessor::platform::PathToUtf8(fs::path(exe)));
  EXPECT_EQ(v.Major, 1u);
  ::FreeLibrary(module);
}

// Checks only that the system accepted the entry; the text is not read back.
TEST(EventLogTest, TheSystemTakesAnEntry) {
  EXPECT_TRUE(ReportEventText("quellmark-test", kEventLogInformation, 0, 1, "Служба запущена"));
}
#endif

}  // namespace
}  // namespace quellmark::platform
