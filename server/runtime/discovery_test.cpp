/*
 * Checks discovery from its pure helpers up to real child processes. Tables cover the time-outs,
 * the command line, the envelope and Base64. The fixture tests then start a separate helper
 * executable, which inherits environment variables pointing its driver at an emulator in this
 * process, so a test can see both what the parent got back and what the child asked of the device.
 * VESSOR_DISCOVERY_CHILD_MODE makes that helper misbehave or wait at a gate, and must be set
 * before the child starts. Runs go through RunBounded or RunChild, which retry failed starts.
 */
#include "server/runtime/discovery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "emulator/kktemu.h"
#include "server/foundation/json_utils.h"
#include "server/platform/environment.h"
#include "server/platform/fs_path.h"
#include "server/platform/paths.h"
#include "server/platform/process.h"
#include "server/runtime/kkt_driver.h"
#include "server/testing/env_override.h"
#include "server/testing/wait.h"

namespace vessor {
namespace {

namespace fs = std::filesystem;

// ---- Time-outs ---------------------------------------------------------------------------

TEST(DiscoveryTimeoutTest, ClampedInSixtyFourBits) {
  // Zero and negative values take the default, while small positive ones are raised to the
  // minimum. The low 32 bits of 1 << 40 are all zero, so a value cut to 32 bits on the way in
  // would give 15000 instead of 120000.
  struct TCase {
    std::int64_t In;
    std::int32_t Out;
  } cases[] = {
      {0, 15000},
      {-5, 15000},
      {std::numeric_limits<std::int64_t>::min(), 15000},
      {1, 1000},
      {500, 1000},
      {1000, 1000},
      {20000, 20000},
      {120000, 120000},
      {120001, 120000},
      {std::numeric_limits<std::int32_t>::max(), 120000},
      {std::int64_t{1} << 40, 120000},
  };
  for (const TCase& c : cases) EXPECT_EQ(ClampDiscoveryTimeoutMs(c.In), c.Out) << c.In;
}

TEST(DiscoveryTimeoutTest, WaitFollowsTheTimeout) {
  // A wait of 0 or less is derived: 5000 + 2000 gives 7000. A positive wait is kept, but raised to
  // at least 3000, even when it is shorter than the search time-out. The last row would overflow
  // if the margin were added in 32 bits.
  struct TCase {
    std::int32_t Timeout, Wait, Out;
  } cases[] = {
      {15000, 0, 17000},
      {1000, 0, 3000},
      {120000, 0, 122000},
      {5000, -1, 7000},
      {5000, 100, 3000},
      {5000, 2999, 3000},
      {5000, 3000, 3000},
      {5000, 4000, 4000},
      {std::numeric_limits<std::int32_t>::max(), 0, std::numeric_limits<std::int32_t>::max()},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(DiscoveryWaitTimeoutMs(c.Timeout, c.Wait), c.Out) << c.Timeout << " " << c.Wait;
}

// ---- Command line ------------------------------------------------------------------------

TEST(DiscoveryCommandLineTest, SwitchInAnyCaseAnywhere) {
  using TArgs = std::vector<std::string>;
  EXPECT_TRUE(HasCommandLineSwitch(TArgs{"--discover-helper"}, kDiscoverHelperSwitch));
  EXPECT_TRUE(
      HasCommandLineSwitch(TArgs{"debug", "x", "--DISCOVER-HELPER"}, kDiscoverHelperSwitch));
  EXPECT_TRUE(HasCommandLineSwitch(TArgs{"--Discover-Helper", "y"}, kDiscoverHelperSwitch));
  EXPECT_FALSE(HasCommandLineSwitch(TArgs{}, kDiscoverHelperSwitch));
  // The whole argument must match: neither a longer word nor one without the dashes counts.
  EXPECT_FALSE(
      HasCommandLineSwitch(TArgs{"--discover-helpers", "discover-helper"}, kDiscoverHelperSwitch));
  EXPECT_FALSE(HasCommandLineSwitch(TArgs{"debug"}, kDiscoverHelperSwitch));
  // The time-out option alone does not select child mode; the empty result tells the program to go
  // on.
  EXPECT_FALSE(HandleDiscoveryHelperMode(TArgs{"debug", "--discover-timeout-ms", "5"}).has_value());
}

TEST(DiscoveryCommandLineTest, IntegerValue) {
  // The default passed below is -1, so -1 in a row means that no value was taken. 2147483648 gets
  // through the digit loop and fails the final range check, while the twenty nines are refused at
  // the tenth digit, before they could overflow 64 bits.
  struct TCase {
    std::vector<std::string> Args;
    std::int32_t Out;
  } cases[] = {
      {{"--discover-timeout-ms", "7000"}, 7000},
      {{"a", "--DISCOVER-TIMEOUT-MS", "+12", "b"}, 12},
      {{"--discover-timeout-ms", "-3"}, -3},
      {{"--discover-timeout-ms", "0"}, 0},
      {{"--discover-timeout-ms", "abc"}, -1},
      {{"--discover-timeout-ms", "12ms"}, -1},
      {{"--discover-timeout-ms", ""}, -1},
      {{"--discover-timeout-ms", "-"}, -1},
      {{"--discover-timeout-ms", "2147483647"}, 2147483647},
      {{"--discover-timeout-ms", "-2147483648"}, std::numeric_limits<std::int32_t>::min()},
      {{"--discover-timeout-ms", "2147483648"}, -1},
      {{"--discover-timeout-ms", "99999999999999999999"}, -1},
      // The first match decides, even when its value does not convert.
      {{"--discover-timeout-ms", "x", "--discover-timeout-ms", "5"}, -1},
      {{"--discover-timeout-ms", "5", "--discover-timeout-ms", "6"}, 5},
      // The name as the last argument has no value.
      {{"--discover-timeout-ms"}, -1},
      {{}, -1},
  };
  for (const TCase& c : cases) {
    std::string line;
    // Brackets around each argument make an empty one visible in a failure message.
    for (const auto& a : c.Args) line += "[" + a + "]";
    EXPECT_EQ(GetCommandLineIntValue(c.Args, kDiscoverTimeoutOption, -1), c.Out) << line;
  }
}

// ---- Envelope ----------------------------------------------------------------------------

TEST(DiscoveryEnvelopeTest, ExactText) {
  // Compares the text itself, so the order of the members counts too: they come out in the order
  // in which they were put in.
  EXPECT_EQ(BuildDiscoveryEnvelope(3, "{\"devices\":[]}", "boom"),
            "{\"result_code\":3,\"json_output_utf8_base64\":\"eyJkZXZpY2VzIjpbXX0=\","
            "\"error_message_base64\":\"Ym9vbQ==\"}");
  EXPECT_EQ(BuildDiscoveryEnvelope(-1, "", ""),
            "{\"result_code\":-1,\"json_output_utf8_base64\":\"\",\"error_message_base64\":\"\"}");
  // Driver text in Windows-1251 reaches the parent as UTF-8; the error message's
  // bytes travel as they are.
  const std::string json1251 = "{\"kkt_name\":\"\xCA\xCA\xD2\"}";
  // The bytes CA CA D2 are "ККТ" in Windows-1251, and the repair turns them into the UTF-8
  // spelling here.
  const std::string jsonUtf8 = "{\"kkt_name\":\"ККТ\"}";
  // The lone byte CA is 11001010: its first six bits are 50, "y", and the remaining two, filled up
  // with zeros, are 32, "g". That gives "yg==", which shows that the error message was not
  // converted.
  EXPECT_EQ(BuildDiscoveryEnvelope(0, json1251, "\xCA"),
            "{\"result_code\":0,\"json_output_utf8_base64\":\"" + BytesToBase64(jsonUtf8) +
                "\",\"error_message_base64\":\"yg==\"}");
}

TEST(DiscoveryEnvelopeTest, ParseTable) {
  // A real envelope from the builder, so the first rows also check that building and parsing
  // agree.
  const std::string good = BuildDiscoveryEnvelope(5, "{\"devices\":[1]}", "driver failed");
  // Output is all that a child printed. Text without a usable pair of braces reaches the parser
  // whole, so "[1,2]" parses but is no object, while "} {" and the envelope cut short fail to
  // parse. In the Base64 row "Ym9vbQ==" is "boom" and "e30=" is "{}", and the plain members beside
  // them are ignored.
  struct TCase {
    const char* Name;
    std::string Output;
    bool Ok;
    std::int32_t Code;
    std::string Json;
    std::string Error;  // a prefix when Ok is false
  } cases[] = {
      {"own envelope", good + "\n", true, 5, "{\"devices\":[1]}", "driver failed"},
      {"lines around it", "driver says hello\r\n" + good + "\r\nbye\n", true, 5,
       "{\"devices\":[1]}", "driver failed"},
      {"empty object", "{}", true, -1, "", ""},
      {"plain members",
       "{\"result_code\":2,\"error_message\":\"bad\",\"json_output\":{\"devices\":[]}}", true, 2,
       "{\"devices\":[]}", "bad"},
      {"text member", "{\"result_code\":0,\"json_output_text\":\"{\\\"devices\\\":[7]}\"}", true, 0,
       "{\"devices\":[7]}", ""},
      {"Base64 wins",
       "{\"error_message_base64\":\"Ym9vbQ==\",\"error_message\":\"x\","
       "\"json_output_utf8_base64\":\"e30=\",\"json_output\":[1],\"json_output_text\":\"t\"}",
       true, -1, "{}", "boom"},
      {"stray characters in Base64", "{\"error_message_base64\":\"Ym9v\\nbQ*\"}", true, -1, "",
       "boom"},
      {"Windows-1251 in the envelope", "{\"error_message\":\"\xCA\"}", true, -1, "", "К"},
      {"nothing", "", false, -1, "", "Discovery helper returned empty output"},
      {"blank lines", " \r\n\t\n", false, -1, "", "Discovery helper returned empty output"},
      {"array", "[1,2]", false, -1, "", "Discovery helper returned non-object JSON"},
      {"garbage", "discovery went wrong\n", false, -1, "",
       "Discovery helper returned invalid JSON envelope: "},
      {"cut short", "{\"result_code\":0,\"json_output_utf8_base64\":\"e30=\"", false, -1, "",
       "Discovery helper returned invalid JSON envelope: "},
      {"braces the wrong way", "} {", false, -1, "",
       "Discovery helper returned invalid JSON envelope: "},
      {"code that is no number", "{\"result_code\":\"abc\",\"json_output_text\":\"x\"}", false, -1,
       "", "Discovery helper returned invalid JSON envelope: "},
      {"too deep", "{\"a\":" + std::string(200, '[') + std::string(200, ']') + "}", false, -1, "",
       "Discovery helper returned invalid JSON envelope: "},
  };
  for (const TCase& c : cases) {
    // The results start with values that no row expects, so a path that forgets to set one of them
    // shows up.
    std::int32_t code = 99;
    std::string json = "stale";
    std::string error = "stale";
    EXPECT_EQ(ParseDiscoveryEnvelope(c.Output, code, json, error), c.Ok) << c.Name << ": " << error;
    EXPECT_EQ(code, c.Code) << c.Name;
    EXPECT_EQ(json, c.Json) << c.Name;
    // On failure only the start of the message is compared, because the parser's own words follow
    // it.
    if (c.Ok)
      EXPECT_EQ(error, c.Error) << c.Name;
    else
      EXPECT_EQ(error.rfind(c.Error, 0), 0u) << c.Name << ": " << error;
  }
}

TEST(DiscoveryTextTest, ExtractAndBase64) {
  // The cut runs from the first "{" to the last "}", so two objects side by side stay together.
  // Without such a pair the text is only trimmed.
  struct TCase {
    const char* In;
    const char* Out;
  } extract[] = {
      {"  x {a} y  ", "{a}"},
      {"{a}{b}", "{a}{b}"},
      {"} {", "} {"},
      {" abc\n", "abc"},
      {"{", "{"},
      {"}", "}"},
      {"", ""},
  };
  for (const TCase& c : extract) EXPECT_EQ(ExtractJsonObjectText(c.In), c.Out) << c.In;

  // Padding may be missing, short or misplaced, as only the digits count. One digit holds six bits
  // and so no whole byte: "Z" gives nothing and "Zm9vZ" gives the same as "Zm9v".
  struct TDecode {
    const char* In;
    const char* Out;
  } decode[] = {
      {"", ""},  {"Zm9v", "foo"},  {"Zg", "f"},      {"Zg=", "f"},      {"Zg==", "f"},
      {"Z", ""}, {"Zm9vZ", "foo"}, {"Zm 9v", "foo"}, {"=Zm9v=", "foo"}, {"!!!", ""},
  };
  for (const TDecode& c : decode) EXPECT_EQ(DecodeBase64Text(c.In), c.Out) << c.In;

  EXPECT_EQ(EncodeBase64Text("foo"), "Zm9v");
  EXPECT_EQ(EncodeBase64Text("\xCA"), "yg==");
  // The repair works on the string literals of a JSON text.
  EXPECT_EQ(EncodeUtf8Base64("[\"\xCA\"]"), BytesToBase64(std::string("[\"К\"]")));
  // A NUL in the middle survives both ways, since the length travels with the string.
  EXPECT_EQ(DecodeBase64Text(EncodeBase64Text(std::string("a\0b", 3))), std::string("a\0b", 3));
}

// ---- Real helper children ----------------------------------------------------------------

std::string DiscoveryChildPath() {
  // The helper is an executable of its own next to this test program; the build supplies its file
  // name.
  return platform::PathToUtf8(platform::Utf8Path(platform::ExecutableDir()) /
                              VESSOR_DISCOVERY_CHILD_NAME);
}

// The wait of runs that are meant to succeed: far more than a child needs even
// where starting a process is slow (Wine), so that no such test hangs on timing.
constexpr std::int32_t kRoomyWaitMs = 60000;

// What one call of RunDiscoveryInHelperProcess returned. Code starts at 99, which the call
// replaces at once with -1 or the child's code.
struct TDiscoveryRun {
  bool Ok = false;
  std::int32_t Code = 99;
  std::string Json;
  std::string Error;
};

// Starting a process can fail for a moment under Wine on a loaded machine
// (CreateProcess answers "Internal error." when Wine's own start of the new
// process fails); such a start is tried again, a bounded number of times, and
// the test says so. A failure that persists still fails the test.
constexpr int kStartAttempts = 3;

// The prefix is the one RunOneHelper puts before a start error. The two texts must stay the same,
// or failed starts are no longer retried.
bool IsTransientStartFailure(const std::string& Error) {
  return Error.rfind("Failed to start discovery helper: ", 0) == 0;
}

void NoteRetry(const std::string& Why) {
  std::fprintf(stderr, "[ retry    ] child start failed, starting it again: %s\n", Why.c_str());
}

// Starts the helper directly, past RunDiscoveryInHelperProcess, for tests that need its raw
// output, its exit code or arguments that the parent would never pass.
platform::TChildRunResult RunChild(const std::vector<std::string>& Args) {
  for (int attempt = 1;; ++attempt) {
    try {
      return platform::RunChildProcess(DiscoveryChildPath(), Args, 60000);
    } catch (const platform::EProcessStartError& e) {
      // The pause before the next attempt grows, 200 ms and then 400 ms; the third failure is
      // passed on to the test.
      if (attempt == kStartAttempts) throw;
      NoteRetry(e.what());
      std::this_thread::sleep_for(std::chrono::milliseconds(200 * attempt));
    }
  }
}

// A helper run that cannot hang the test: the call itself is bounded by its wait
// time-out, and a call that outlives that by far ends the test program. A start
// that fails while the helper exists is tried again (see above).
TDiscoveryRun RunBounded(std::int32_t TimeoutMs, std::int32_t WaitMs,
                         const std::string& Executable = DiscoveryChildPath()) {
  for (int attempt = 1;; ++attempt) {
    // The arguments are captured by value and the result is returned through the future, so the
    // call shares no variables with this thread.
    auto run = std::async(std::launch::async, [=] {
      TDiscoveryRun r;
      r.Ok = RunDiscoveryInHelperProcess(TimeoutMs, WaitMs, r.Code, r.Json, r.Error, Executable);
      return r;
    });
    // 150 seconds is well above the longest wait passed in here, 60 seconds, so it runs out only
    // when the call ignores its own limit.
    if (run.wait_for(std::chrono::seconds(150)) != std::future_status::ready) {
      ADD_FAILURE() << "discovery helper call did not return";
      // Returning is no way out: the destructor of a future from std::async waits for its task, so
      // the test would hang there.
      std::abort();
    }
    TDiscoveryRun r = run.get();
    // Time-outs and bad output are returned at once, as they are results a test may expect. So is
    // a failed start of an executable that does not exist, which no further attempt could cure.
    if (r.Ok || !IsTransientStartFailure(r.Error) || attempt == kStartAttempts ||
        !fs::exists(platform::Utf8Path(Executable)))
      return r;
    NoteRetry(r.Error);
    std::this_thread::sleep_for(std::chrono::milliseconds(200 * attempt));
  }
}

// One emulated device that discovery finds, and the environment a helper child
// inherits: the emulated driver, no ini file, the emulator's port.
class DiscoveryHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps test programs that run at the same time out of each other's
    // directory.
    Temp = fs::temp_directory_path() /
           ("vessor-discovery-test-" + std::to_string(std::random_device{}()));
    fs::create_directories(Temp);
    kktemu::TDeviceConfig config;
    // Two shapes of device: the first has its connection_params and metrics, the second is just
    // the bare connection settings, which the driver is expected to wrap.
    config.DiscoveryDevices = {
        kktemu::TJson::parse(
            R"({"connection_params":{"connection_type":"tcp",)"
            R"("ip_address":"127.0.0.1","tcp_port":7778},)"
            R"("metrics":{"kkt_name":"ККТ Эмулятор","kkt_serial_number":"0012"}})"),
        kktemu::TJson::parse(R"({"connection_type":"com_port","com_port":"COM3"})"),
    };
    Emulator = std::make_unique<kktemu::TEmulator>(config);
    Emulator->Start();
    // Names a file that is never created, so settings from an ini file on the machine do not reach
    // the child.
    Env.Set("VESSOR_CONFIG", platform::PathToUtf8(Temp / "missing.ini"));
    Env.Set("VESSOR_KKT_DRIVER", "emulator");
    // Tells the child's driver which port this test's emulator listens on, so the emulator is
    // started first.
    Env.Set("KKTEMU_DISCOVERY", std::to_string(Emulator->Port()));
    // Clears a mode set outside the test, so the helper behaves normally unless a test asks
    // otherwise.
    Env.Unset("VESSOR_DISCOVERY_CHILD_MODE");
  }
  void TearDown() override {
    // A test that stopped early may have left the emulator hanging, so it is let go before it is
    // stopped.
    Emulator->Release();
    Emulator->Stop();
    std::error_code ec;
    // The overload with an error code does not raise, so a file that cannot be removed does not
    // fail the test.
    fs::remove_all(Temp, ec);
  }

  // What the emulator answers, as its driver hands it over.
  static std::string ExpectedJson() {
    // The COM port device was configured without connection_params and appears here inside one,
    // like the first. The text is compared exactly, spacing and member order included.
    return R"({"devices":[{"connection_params":{"connection_type":"tcp",)"
           R"("ip_address":"127.0.0.1","tcp_port":7778},)"
           R"("metrics":{"kkt_name":"ККТ Эмулятор","kkt_serial_number":"0012"}},)"
           R"({"connection_params":{"connection_type":"com_port","com_port":"COM3"}}]})";
  }

  // The time-out the child's driver really sent to the emulator, or -1 when no whole number was
  // recorded. It lets a test check the argument's way through both processes.
  std::int32_t SearchTimeoutSeen() const {
    const kktemu::TJson seen = Emulator->LastProperty("SearchTimeout");
    return seen.is_number_integer() ? seen.get<std::int32_t>() : -1;
  }

  fs::path Temp;
  TEnvOverride Env;
  std::unique_ptr<kktemu::TEmulator> Emulator;
};

TEST_F(DiscoveryHelperTest, NormalRunReturnsTheEmulatorsDevices) {
  // 5000 lies inside the allowed range, so the clamping in parent and child leaves it alone and
  // the emulator must see the same number.
  const TDiscoveryRun r = RunBounded(5000, kRoomyWaitMs);
  ASSERT_TRUE(r.Ok) << r.Error;
  EXPECT_EQ(r.Code, 0);
  EXPECT_EQ(r.Error, "");
  EXPECT_EQ(r.Json, ExpectedJson());
  EXPECT_EQ(SearchTimeoutSeen(), 5000);
}

TEST_F(DiscoveryHelperTest, ChildWritesExactlyOneEnvelopeLine) {
  // Run directly, because the parser would ignore extra lines and this test must not.
  const platform::TChildRunResult run =
      RunChild({"--discover-helper", "--discover-timeout-ms", "4000"});
  ASSERT_FALSE(run.TimedOut);
  EXPECT_EQ(run.ExitCode, 0);
  std::string line = run.Output;
  // The C runtime of Windows writes its line end as CR LF.
  if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0)
    line.resize(line.size() - 2);
  else if (!line.empty() && line.back() == '\n')
    line.pop_back();
  else
    ADD_FAILURE() << "no line end: " << run.Output;
  // Equality with the whole remaining output shows that nothing stands before or after the
  // envelope, log lines included.
  EXPECT_EQ(line, "{\"result_code\":0,\"json_output_utf8_base64\":\"" +
                      BytesToBase64(ExpectedJson()) + "\",\"error_message_base64\":\"\"}");
}

TEST_F(DiscoveryHelperTest, ChildReadsItsOwnCommandLine) {
  // The time-out is read and clamped by the child itself. Text that does not convert counts as the
  // default of 15000, just like 0 and negative values, while 10 is raised to 1000. The last row
  // shows that order and letter case do not matter.
  struct TCase {
    std::vector<std::string> Args;
    std::int32_t SearchTimeout;
  } cases[] = {
      {{"--discover-helper", "--discover-timeout-ms", "7000"}, 7000},
      {{"--discover-helper", "--discover-timeout-ms", "0"}, 15000},
      {{"--discover-helper", "--discover-timeout-ms", "-5"}, 15000},
      {{"--discover-helper", "--discover-timeout-ms", "abc"}, 15000},
      {{"--discover-helper"}, 15000},
      {{"--discover-helper", "--discover-timeout-ms", "10"}, 1000},
      {{"--discover-helper", "--discover-timeout-ms", "2147483647"}, 120000},
      {{"--DISCOVER-TIMEOUT-MS", "6000", "debug", "--Discover-Helper"}, 6000},
  };
  for (const TCase& c : cases) {
    std::string line;
    for (const auto& a : c.Args) line += a + " ";
    const platform::TChildRunResult run = RunChild(c.Args);
    ASSERT_FALSE(run.TimedOut) << line;
    EXPECT_EQ(run.ExitCode, 0) << line;
    std::int32_t code = 99;
    std::string json, error;
    // Goes through the parser, so a child that failed gives its own error text in the message
    // here.
    ASSERT_TRUE(ParseDiscoveryEnvelope(run.Output, code, json, error)) << line << error;
    EXPECT_EQ(code, 0) << line;
    EXPECT_EQ(SearchTimeoutSeen(), c.SearchTimeout) << line;
  }
  // Without the switch the program goes on with its own work.
  const platform::TChildRunResult other = RunChild({"--discover-timeout-ms", "5000"});
  // Child mode exits with 0, so the 2 and the text below can only come from the helper program's
  // own code after HandleDiscoveryHelperMode returned nothing.
  EXPECT_EQ(other.ExitCode, 2);
  EXPECT_EQ(other.Output.rfind("not started as a discovery helper", 0), 0u) << other.Output;
}

TEST_F(DiscoveryHelperTest, ParentClampsTheTimeoutItPasses) {
  // The parent clamps before it builds the argument and the child clamps what it reads. The second
  // step changes nothing: 500 becomes 1000, and 1000 stays 1000.
  struct TCase {
    std::int32_t Timeout;
    std::int32_t SearchTimeout;
  } cases[] = {
      {0, 15000}, {-7, 15000}, {500, 1000}, {std::numeric_limits<std::int32_t>::max(), 120000}};
  for (const TCase& c : cases) {
    const TDiscoveryRun r = RunBounded(c.Timeout, kRoomyWaitMs);
    ASSERT_TRUE(r.Ok) << c.Timeout << ": " << r.Error;
    EXPECT_EQ(SearchTimeoutSeen(), c.SearchTimeout) << c.Timeout;
  }
}

TEST_F(DiscoveryHelperTest, DriverOutcomesPassThroughTheEnvelope) {
  // The device's own refusal: its code, and the JSON the driver still holds.
  Emulator->SetOperation("DiscoverDevices", {7, "Search failed", 0});
  TDiscoveryRun r = RunBounded(3000, kRoomyWaitMs);
  // Ok although the search failed: the envelope arrived, and the device's refusal is in its code.
  // The error text stays empty because the driver returned the code and raised nothing.
  ASSERT_TRUE(r.Ok) << r.Error;
  EXPECT_EQ(r.Code, 7);
  EXPECT_EQ(r.Error, "");
  Emulator->ClearOperation("DiscoverDevices");

  // The child takes the driver named by the setting it inherits: a class that does
  // not exist fails the driver's creation, which the envelope reports.
  Env.Set("VESSOR_KKT_DRIVER", "Vessor.NoSuchDriver");
  // Counted before the run, so the comparison at the end shows that the child never got as far as
  // the device.
  const std::uint64_t operationsBefore = Emulator->OperationCount();
  r = RunBounded(3000, kRoomyWaitMs);
  ASSERT_TRUE(r.Ok) << r.Error;
  // The failed creation raises in the child, which reports it as -1 with the message. The parent
  // still returns true, as the envelope was read.
  EXPECT_EQ(r.Code, -1);
  EXPECT_EQ(r.Json, "");
  EXPECT_NE(r.Error, "");
  EXPECT_EQ(Emulator->OperationCount(), operationsBefore) << "the emulator must not be asked";
}

// The envelope is out before the driver is freed: a driver that hangs while it
// is freed still leaves the parent its answer.
TEST_F(DiscoveryHelperTest, EnvelopeIsWrittenBeforeTheDriverIsFreed) {
  // Its destructor leaves a mark on standard output, the same stream the envelope goes to, so the
  // order of the two can be read from the captured text.
  struct TMarkingDriver : TKktDriver {
    using TKktDriver::TKktDriver;
    ~TMarkingDriver() override {
      std::fputs("driver freed\n", stdout);
      std::fflush(stdout);
    }
  };
  // Child mode is run inside the test process here, because a driver class set in this process
  // would not reach a real child.
  SetKktDriverClass([](const TKktDriverSettings& S) -> std::unique_ptr<TKktDriver> {
    return std::make_unique<TMarkingDriver>(S);
  });
  // RunDiscoveryHelperMode replaces the process-wide default settings with those of its
  // configuration. They are kept here and put back, so later tests do not inherit them.
  const TKktDriverSettings saved = DefaultKktDriverSettings();
  ::testing::internal::CaptureStdout();
  const std::int32_t exitCode =
      RunDiscoveryHelperMode({"--discover-helper", "--discover-timeout-ms", "3000"});
  const std::string out = ::testing::internal::GetCapturedStdout();
  SetKktDriverClass({});
  SetDefaultKktDriverSettings(saved);
  EXPECT_EQ(exitCode, 0);
  const std::size_t envelope = out.find("{\"result_code\":0,");
  const std::size_t freed = out.find("driver freed");
  // Both must be found before they are compared: npos is the largest value, so a missing mark
  // would otherwise pass as coming after the envelope.
  ASSERT_NE(envelope, std::string::npos) << out;
  ASSERT_NE(freed, std::string::npos) << out;
  EXPECT_LT(envelope, freed) << out;
}

TEST_F(DiscoveryHelperTest, ChildPastTheDeadlineIsKilled) {
  // The device takes the request and never answers; the driver itself would wait
  // the search time-out and a second more.
  Emulator->Hang();
  // The wait of 3 seconds is far shorter than the 60 seconds the child may search, so the parent's
  // deadline comes first.
  const TDiscoveryRun r = RunBounded(60000, 3000);
  EXPECT_FALSE(r.Ok);
  EXPECT_EQ(r.Code, -1);
  EXPECT_EQ(r.Json, "");
  EXPECT_EQ(r.Error, "Discovery helper timeout after 3000 ms");
  Emulator->Release();

  // A helper that hangs before it even searches.
  Env.Set("VESSOR_DISCOVERY_CHILD_MODE", "hang");
  // A wait of 0 is derived from the time-out, 1000 + 2000, which gives the 3000 ms in the message.
  const TDiscoveryRun h = RunBounded(1000, 0);
  EXPECT_FALSE(h.Ok);
  EXPECT_EQ(h.Error, "Discovery helper timeout after 3000 ms");
}

TEST_F(DiscoveryHelperTest, BrokenHelpersFail) {
  // Each mode makes the helper answer in a different way. With "preamble" the run must succeed all
  // the same, since text around the envelope is skipped; its empty prefix matches any error, so
  // the JSON and code checks decide that row.
  struct TCase {
    const char* Mode;
    bool Ok;
    std::string Error;  // prefix
  } cases[] = {
      {"garbage", false, "Discovery helper returned invalid JSON envelope: "},
      {"silent", false, "Discovery helper returned empty output"},
      {"preamble", true, ""},
  };
  for (const TCase& c : cases) {
    Env.Set("VESSOR_DISCOVERY_CHILD_MODE", c.Mode);
    const TDiscoveryRun r = RunBounded(3000, kRoomyWaitMs);
    EXPECT_EQ(r.Ok, c.Ok) << c.Mode << ": " << r.Error;
    EXPECT_EQ(r.Error.rfind(c.Error, 0), 0u) << c.Mode << ": " << r.Error;
    EXPECT_EQ(r.Json, c.Ok ? ExpectedJson() : "") << c.Mode;
    EXPECT_EQ(r.Code, c.Ok ? 0 : -1) << c.Mode;
  }

  // RunBounded does not retry this one, because the file does not exist.
  const TDiscoveryRun missing = RunBounded(3000, 0, platform::PathToUtf8(Temp / "no-such-helper"));
  EXPECT_FALSE(missing.Ok);
  EXPECT_EQ(missing.Error.rfind("Failed to start discovery helper: ", 0), 0u) << missing.Error;
  // Something must follow the prefix: the system's reason has to reach the caller.
  EXPECT_GT(missing.Error.size(), std::string("Failed to start discovery helper: ").size());
}

TEST_F(DiscoveryHelperTest, ChildGetsOnlyItsOutputPipe) {
  // A descriptor that a careless start would hand on: fopen makes it inheritable.
  const fs::path keptOpen = Temp / "kept-open.txt";
  std::ofstream(keptOpen) << "x";
  // Kept open in this process while the child starts, so the child would list it as an extra
  // descriptor if it were handed on. It is closed only after the run has ended.
  FILE* held = std::fopen(platform::PathToUtf8(keptOpen).c_str(), "rb");
  ASSERT_NE(held, nullptr);
  const fs::path reportPath = Temp / "report.txt";
  // The mode carries the path of the file in which the helper writes what it found, leaving
  // standard output to the envelope.
  Env.Set("VESSOR_DISCOVERY_CHILD_MODE", "report:" + platform::PathToUtf8(reportPath));
  const TDiscoveryRun r = RunBounded(3000, kRoomyWaitMs);
  std::fclose(held);
  ASSERT_TRUE(r.Ok) << r.Error;
  EXPECT_EQ(r.Json, ExpectedJson());
  std::ifstream in(reportPath);
  std::string report;
  std::getline(in, report);
  EXPECT_EQ(report.rfind("stdin_eof=1", 0), 0u) << report;
  // The end of standard input has been checked by now; only the list of descriptors is given up
  // where the system offers none.
  if (report.find("fds=unknown") != std::string::npos) {
    GTEST_SKIP() << "the system does not list a process's descriptors: " << report;
  }
  EXPECT_EQ(report, "stdin_eof=1 stdin=/dev/null stderr=/dev/null extra=none");
}

TEST_F(DiscoveryHelperTest, UnreadStandardErrorNeverBlocksTheChild) {
  Env.Set("VESSOR_DISCOVERY_CHILD_MODE", "stderr-flood");
  // If standard error were a pipe that nobody reads, the child would block once it was full, and
  // the run would end as a time-out instead of Ok.
  const TDiscoveryRun r = RunBounded(3000, kRoomyWaitMs);
  ASSERT_TRUE(r.Ok) << r.Error;
  EXPECT_EQ(r.Json, ExpectedJson());
}

// Helper children held at their start until the test lets them go, each leaving
// a file behind, so that a test can count them.
class DiscoveryGateTest : public DiscoveryHelperTest {
 protected:
  void SetUp() override {
    // The base comes first: it makes Temp, and it unsets the mode that is set below.
    DiscoveryHelperTest::SetUp();
    Gate = Temp / "gate";
    fs::create_directories(Gate);
    Env.Set("VESSOR_DISCOVERY_CHILD_MODE", "gate:" + platform::PathToUtf8(Gate));
  }
  void TearDown() override {
    // Comes before the base removes the directory the gate file lives in, so children still held
    // by a test that stopped early can go on. After a test's own release it merely writes the file
    // again.
    Release();
    DiscoveryHelperTest::TearDown();
  }
  // Counts the files left by children that reached the gate. The files stay, so children that have
  // ended count too. A directory that cannot be read counts as none.
  std::size_t ChildrenStarted() const {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(Gate, ec))
      if (e.path().filename().string().rfind("started-", 0) == 0) ++n;
    return n;
  }
  // The file stays in place, so a child started after the release passes the gate without
  // stopping.
  void Release() { std::ofstream(Gate / "release") << "x"; }
  // Waits poll for at most a minute.
  static constexpr std::chrono::milliseconds kWaitLimit = std::chrono::minutes(1);
  static constexpr std::chrono::milliseconds kPollEvery{20};
  fs::path Gate;
};

TEST_F(DiscoveryGateTest, ConcurrentCallsShareOneChild) {
  constexpr std::size_t kCalls = 8;
  std::vector<std::future<TDiscoveryRun>> calls;
  // The first call goes alone and its child must be at the gate before the others start, so they
  // are sure to find it running.
  calls.push_back(std::async(std::launch::async, [] { return RunBounded(3000, kRoomyWaitMs); }));
  ASSERT_TRUE(WaitUntil([&] { return ChildrenStarted() == 1; }, kWaitLimit, kPollEvery));
  for (std::size_t i = 1; i < kCalls; ++i)
    calls.push_back(std::async(std::launch::async, [] { return RunBounded(3000, kRoomyWaitMs); }));
  // All seven others must be waiting before the gate opens. One that came later could find the
  // child already gone and start a second, which would spoil the count.
  ASSERT_TRUE(
      WaitUntil([] { return DiscoveryCallsWaiting() == kCalls - 1; }, kWaitLimit, kPollEvery))
      << DiscoveryCallsWaiting() << " calls waiting";
  Release();
  for (auto& f : calls) {
    // Longer than the 150 seconds after which RunBounded ends the program itself.
    ASSERT_EQ(f.wait_for(std::chrono::seconds(160)), std::future_status::ready);
    const TDiscoveryRun r = f.get();
    EXPECT_TRUE(r.Ok) << r.Error;
    EXPECT_EQ(r.Code, 0);
    EXPECT_EQ(r.Json, ExpectedJson());
  }
  // Eight calls and one child: the seven that waited took its outcome, and the waiting count is
  // back at zero.
  EXPECT_EQ(ChildrenStarted(), 1u);
  EXPECT_EQ(DiscoveryCallsWaiting(), 0u);

  // The next call after the shared one ended starts a child of its own.
  const TDiscoveryRun next = RunBounded(3000, kRoomyWaitMs);
  EXPECT_TRUE(next.Ok) << next.Error;
  // The count goes from 1 to 2, so the finished flight was not used again and its result was not
  // kept for later calls.
  EXPECT_EQ(ChildrenStarted(), 2u);
}

TEST_F(DiscoveryGateTest, WaiterGivesUpWithinItsOwnWaitAndStartsNoChild) {
  // This call owns the child, and its wait of 60 seconds leaves room for the other call to give up
  // first.
  auto first = std::async(std::launch::async, [] { return RunBounded(3000, kRoomyWaitMs); });
  ASSERT_TRUE(WaitUntil([&] { return ChildrenStarted() == 1; }, kWaitLimit, kPollEvery));
  // The shortest wait there is; the running child is held far longer.
  const TDiscoveryRun waiter = RunBounded(1000, 0);
  EXPECT_FALSE(waiter.Ok);
  EXPECT_EQ(waiter.Code, -1);
  EXPECT_EQ(waiter.Json, "");
  // The message names the waiter's own wait, 1000 + 2000, and not the 60000 of the call that owns
  // the child.
  EXPECT_EQ(waiter.Error, "Discovery helper timeout after 3000 ms");
  EXPECT_EQ(ChildrenStarted(), 1u);
  Release();
  ASSERT_EQ(first.wait_for(std::chrono::seconds(160)), std::future_status::ready);
  const TDiscoveryRun r = first.get();
  // The waiter's time-out must not have ended the child: the first call still gets the full
  // answer.
  EXPECT_TRUE(r.Ok) << r.Error;
  EXPECT_EQ(r.Json, ExpectedJson());
}

TEST(DiscoveryPublishTest, PublishedDriverIsInTheEnvironment) {
  TEnvOverride env;
  // A value is present beforehand, so the check below shows that publishing replaces it.
  env.Set("VESSOR_KKT_DRIVER", "before");
  ASSERT_TRUE(PublishKktDriverForDiscoveryHelper("Vendor.Driver"));
  EXPECT_EQ(platform::GetEnv("VESSOR_KKT_DRIVER"), "Vendor.Driver");
}

}  // namespace
}  // namespace vessor
