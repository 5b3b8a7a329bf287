#include "server/platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <thread>

#include "server/platform/fs_path.h"
#include "server/platform/paths.h"
#include "server/testing/files.h"
#include "server/testing/temp_dir.h"
#include "server/testing/wait.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace vessor::platform {
namespace {

// Waits up to a minute for the child to end. Bounded by time, not by a count of
// waits: once the output has ended a wait returns at once, and on a loaded
// machine a count of them passes before the child is gone.
bool WaitForExit(TChildProcess& Child) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!Child.HasExited()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    Child.WaitForActivity(20);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

namespace fs = std::filesystem;

std::string ChildPath() {
  return PathToUtf8(Utf8Path(ExecutableDir()) / VESSOR_TEST_CHILD_NAME);
}

// A descriptor or handle that a careless start would hand to its child:
// inheritable here. Value() is what the child is told to look for (Windows) or
// empty (POSIX, where the child lists every extra descriptor itself).
class TLeakCandidate {
 public:
#ifdef _WIN32
  TLeakCandidate() {
    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
    Handle = ::CreateEventW(&sa, TRUE, FALSE, nullptr);
  }
  ~TLeakCandidate() {
    ::CloseHandle(Handle);
  }
  std::string Value() const {
    return std::to_string(reinterpret_cast<std::uintptr_t>(Handle));
  }
  HANDLE Handle;
#else
  TLeakCandidate() : Fd(::open("/dev/null", O_RDONLY)) {}  // no O_CLOEXEC on purpose
  ~TLeakCandidate() {
    ::close(Fd);
  }
  std::string Value() const {
    return "";
  }
  int Fd;
#endif
};

struct TTempDir : TTestTempDir {
  TTempDir() : TTestTempDir("vessor-process-test") {}
};

// Waits (bounded) for a file and returns its text; empty when it never came.
std::string WaitForFile(const fs::path& Path,
                        std::chrono::seconds Limit = std::chrono::seconds(20)) {
  // On Windows the file can show up while the writer's rename still holds it open
  // without sharing, so an empty read is retried too.
  std::string text;
  WaitUntil(
      [&] {
        text = fs::exists(Path) ? ReadWholeFile(Path) : "";
        return !text.empty();
      },
      Limit, std::chrono::milliseconds(10));
  return text;
}

void Touch(const fs::path& Path) {
  std::ofstream(Path, std::ios::binary) << "go";
}

std::string Field(const std::string& Report, const std::string& Name) {
  std::string key = Name + "=";
  auto pos = Report.find(key);
  if (pos == std::string::npos) return "?";
  auto end = Report.find_first_of(" \n", pos);
  return Report.substr(pos + key.size(), end == std::string::npos ? end : end - pos - key.size());
}

TEST(ProcessTest, WindowsCommandLine) {
  struct TCase {
    std::vector<std::string> Arguments;
    std::string Expected;
  } cases[] = {
      {{}, R"("C:\Program Files\x.exe")"},
      {{"--discover-helper", "--discover-timeout-ms", "15000"},
       R"("C:\Program Files\x.exe" --discover-helper --discover-timeout-ms 15000)"},
      {{""}, R"("C:\Program Files\x.exe" "")"},
      {{"a b"}, R"("C:\Program Files\x.exe" "a b")"},
      {{"a\"b"}, R"("C:\Program Files\x.exe" "a\"b")"},
      {{"a\\b"}, R"("C:\Program Files\x.exe" a\b)"},
      {{"a b\\"}, R"("C:\Program Files\x.exe" "a b\\")"},
      {{"a\\\"b"}, R"("C:\Program Files\x.exe" "a\\\"b")"},
      {{"tab\there"}, "\"C:\\Program Files\\x.exe\" \"tab\there\""},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(BuildWindowsCommandLine("C:\\Program Files\\x.exe", c.Arguments), c.Expected);
}

TEST(ProcessTest, ChildReceivesItsArgumentsExactly) {
  const std::vector<std::string> arguments = {
      "plain",      "with space",         "",       "quote\"inside",
      "trailing\\", "back\\\\slash\\\"q", "tab\tx", "--discover-timeout-ms",
      "-1"};
  std::vector<std::string> all = {"args"};
  all.insert(all.end(), arguments.begin(), arguments.end());
  TChildRunResult r = RunChildProcess(ChildPath(), all, 30000);
  ASSERT_FALSE(r.TimedOut);
  EXPECT_EQ(r.ExitCode, 0);
  std::string expected;
  for (const std::string& a : arguments) expected += a + "\n";
  EXPECT_EQ(r.Output, expected);
}

TEST(ProcessTest, LongOutputAndExitCode) {
  // Far more than a pipe holds: the child only ends if we read while it runs.
  TChildRunResult r = RunChildProcess(ChildPath(), {"write", "300000", "7"}, 30000);
  ASSERT_FALSE(r.TimedOut);
  EXPECT_EQ(r.ExitCode, 7);
  ASSERT_EQ(r.Output.size(), 300000u);
  for (std::size_t i = 0; i < r.Output.size(); i += 9973)
    ASSERT_EQ(r.Output[i], static_cast<char>('a' + i % 26)) << i;
}

TEST(ProcessTest, ChildPastTheDeadlineIsTerminated) {
  struct TCase {
    std::string Mode;
    std::string Output;
  } cases[] = {
      {"sleep", "sleeping\n"},
      // No end of output to notice: only the exit check can see it is still running.
      {"close-sleep", "closing\n"},
  };
  // The deadline leaves a loaded machine time to start the child and read its first line.
  for (const TCase& c : cases) {
    auto run = std::async(std::launch::async, [&] {
      return RunChildProcess(ChildPath(), {c.Mode, "60000"}, 3000);
    });
    ASSERT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready) << c.Mode;
    TChildRunResult r = run.get();
    EXPECT_TRUE(r.TimedOut) << c.Mode;
    EXPECT_EQ(r.Output, c.Output) << c.Mode;
  }
}

TEST(ProcessTest, DestroyingARunningChildEndsIt) {
  auto child = TChildProcess::Start(ChildPath(), {"sleep", "60000"});
  EXPECT_FALSE(child->HasExited());
  auto done = std::async(std::launch::async, [&] { child.reset(); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

TEST(ProcessTest, ChildInheritsOnlyItsPipeAndTheNullDevice) {
  TLeakCandidate leak;
  TChildRunResult r = RunChildProcess(ChildPath(), {"fds", leak.Value()}, 30000);
  ASSERT_FALSE(r.TimedOut);
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(Field(r.Output, "stdin"), "null") << r.Output;
  EXPECT_EQ(Field(r.Output, "stdout"), "pipe") << r.Output;
  EXPECT_EQ(Field(r.Output, "stderr"), "null") << r.Output;
  EXPECT_EQ(Field(r.Output, "extra"), "none") << r.Output;
}

TEST(ProcessTest, InputPipeAndStandardErrorInTheOutput) {
  const TChildStdio stdio{true, true};
  TChildRunResult report;
  {
    auto child = TChildProcess::Start(ChildPath(), {"fds"}, stdio);
    for (int i = 0; i < 3000 && !child->HasExited(); ++i) {
      child->ReadAvailable(report.Output);
      child->WaitForActivity(20);
    }
    ASSERT_TRUE(child->HasExited());
    while (child->ReadAvailable(report.Output) > 0) {
    }
    EXPECT_EQ(Field(report.Output, "stdin"), "pipe") << report.Output;
    EXPECT_EQ(Field(report.Output, "stderr"), "pipe") << report.Output;
    EXPECT_EQ(Field(report.Output, "extra"), "none") << report.Output;
    EXPECT_EQ(Field(report.Output, "pid"), std::to_string(child->ProcessId())) << report.Output;
  }

  auto child = TChildProcess::Start(ChildPath(), {"echo"}, stdio);
  std::string out;
  auto readUntil = [&](const std::string& Text) {
    for (int i = 0; i < 3000 && out.find(Text) == std::string::npos; ++i) {
      child->ReadAvailable(out);
      if (child->HasExited()) child->ReadAvailable(out);
      if (out.find(Text) == std::string::npos) child->WaitForActivity(20);
    }
    return out.find(Text) != std::string::npos;
  };
  ASSERT_TRUE(child->WriteInput("hello\n"));
  ASSERT_TRUE(readUntil("in: hello")) << out;
  EXPECT_TRUE(readUntil("err")) << out;
  child->CloseInput();
  child->CloseInput();
  EXPECT_FALSE(child->WriteInput("late\n"));
  ASSERT_TRUE(readUntil("end")) << out;
  ASSERT_TRUE(WaitForExit(*child));
  EXPECT_EQ(child->ExitCode(), 0);
  EXPECT_EQ(out.find("late"), std::string::npos) << out;

  // A child that no longer reads: the write fails instead of ending the caller.
  auto gone = TChildProcess::Start(ChildPath(), {"args"}, stdio);
  ASSERT_TRUE(WaitForExit(*gone));
  EXPECT_FALSE(gone->WriteInput(std::string(256 * 1024, 'x')));
  // Without an input pipe there is nothing to write to.
  auto plain = TChildProcess::Start(ChildPath(), {"args"});
  EXPECT_FALSE(plain->WriteInput("x\n"));
}

TEST(ProcessTest, StartFailuresCarryTheSystemError) {
  TTempDir dir;
  const std::string missing = PathToUtf8(dir.Path / "no-such-program");
  // A file that exists but is no program.
  const std::string notProgram = PathToUtf8(dir.Path / "not-a-program.exe");
  std::ofstream(Utf8Path(notProgram)) << "text";
  for (const std::string& path : {missing, notProgram}) {
    try {
      RunChildProcess(path, {}, 1000);
      ADD_FAILURE() << "started " << path;
    } catch (const EProcessStartError& e) {
      EXPECT_NE(e.Code(), 0) << path;
      EXPECT_STRNE(e.what(), "") << path;
    }
    try {
      StartDetachedProcess(path);
      ADD_FAILURE() << "started " << path;
    } catch (const EProcessStartError& e) {
      EXPECT_NE(e.Code(), 0) << path;
      EXPECT_STRNE(e.what(), "") << path;
    }
  }
}

TEST(ProcessTest, DetachedStartReturnsAtOnceAndTheProgramRunsOnItsOwn) {
  TTempDir dir;
  TLeakCandidate leak;
  const fs::path mark = dir.Path / "detached.mark";
  StartDetachedProcess(ChildPath(), {"mark", PathToUtf8(mark)});
  // The program waits for this file before it finishes, so the start cannot
  // have waited for it.
  EXPECT_FALSE(fs::exists(mark));
  Touch(fs::path(mark.string() + ".go"));
  const std::string report = WaitForFile(mark);
  ASSERT_FALSE(report.empty());
  EXPECT_EQ(Field(report, "extra"), "none") << report;
#ifndef _WIN32
  EXPECT_EQ(Field(report, "session"), "new") << report;
  EXPECT_EQ(Field(report, "stdin"), "null") << report;
  EXPECT_EQ(Field(report, "stdout"), "null") << report;
  EXPECT_EQ(Field(report, "stderr"), "null") << report;
  // Once it has ended nobody needs to wait for it: it does not linger as a zombie.
  const fs::path proc = "/proc/" + Field(report, "pid");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (fs::exists(proc) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(fs::exists(proc)) << report;
#endif
}

TEST(ProcessTest, DetachedStartOfAPathWithSpacesAndNoArguments) {
  TTempDir dir;
  const fs::path folder = dir.Path / "driver update";
  fs::create_directories(folder);
  const fs::path program =
      folder / (std::string("Tandrel_Kelvix_1") + Utf8Path(ChildPath()).extension().string());
  fs::copy_file(Utf8Path(ChildPath()), program);
  StartDetachedProcess(PathToUtf8(program));
  Touch(fs::path(program.string() + ".mark.go"));
  EXPECT_FALSE(WaitForFile(fs::path(program.string() + ".mark")).empty());
}

}  // namespace
}  // namespace vessor::platform
