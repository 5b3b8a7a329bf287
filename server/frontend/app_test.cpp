/*
 * Runs the whole server application in the test process: real starts on loopback ports, real HTTP
 * requests and real log files in a temporary folder. The fixture builds a configuration and an
 * application object, and each test starts and stops it and then reads back result codes, the last
 * error and the log. The logger and the default driver settings are shared by the process, so the
 * fixture puts both back after each test. Log files are read after a stop or a failed start, when
 * the log has been closed.
 */
#include "server/frontend/app.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/foundation/api_types.h"
#include "server/foundation/logger.h"
#include "server/platform/fs_path.h"
#include "server/runtime/kkt_driver.h"
#include "server/testing/files.h"
#include "server/testing/http_client.h"
#include "server/testing/loopback_port.h"
#include "server/testing/temp_dir.h"
#include "server/testing/unusable_folders.h"

namespace vessor {
namespace {

using namespace std::chrono_literals;
using testing::PostRequest;
using testing::RawHttpExchange;
using testing::TRawReply;

// No device is needed for this request: it names a method the server doesn't have, so the reply
// comes from the dispatcher alone.
const std::string kAppUnknownMethod = R"({"jsonrpc":"2.0","method":"x.unknown","id":1})";

// Common ground for the application tests. The configuration is only prepared here; each test
// decides when to start, and the destructor copes with a server that is still running.
class VessorAppTest : public ::testing::Test {
 protected:
  VessorAppTest() : Dir("vessor-app-test") {
    // A folder that does not exist yet, two levels deep.
    DataDir = Dir.Path / "new" / "data";
    Config.DataDir = platform::PathToUtf8(DataDir);
    // Keeps the tests from sending search broadcasts into the network they run on.
    Config.UdpSearchBroadcast = false;
    // The start and stop events the tests look for are debug lines, which need verbose logging.
    Config.ServerLogVerboseEnabled = true;
    // Only the path is set. Nothing creates the file here, so a start logs the "not found" warning
    // unless the test writes the file first.
    Config.ConfigFile = platform::PathToUtf8(Dir.Path / "vessor.ini");
    // A value that is easy to search for: the first test checks that it never shows up in the log.
    Config.KktAccessCode = 86;
  }
  ~VessorAppTest() override {
    // The application goes first, because its destructor may still stop a server that uses the
    // driver settings and the log reset below.
    App.reset();
    // A start sets the process-wide driver settings; later tests expect the defaults.
    SetDefaultKktDriverSettings(SavedDriverSettings);
    // Back to the console log of a process without a server.
    ::testing::internal::CaptureStdout();
    // Anything these two calls print lands in the capture and stays out of the test output.
    InitLogger("", false, false, 0, 0);
    FinalizeLogger();
    ::testing::internal::GetCapturedStdout();
  }

  // Start on a port picked for it, again on another when that one was taken
  // meanwhile; the code of the last Start.
  int StartOnAPort(TVessorConfig& C) {
    // Stays -1 unless an attempt sets it. C is changed in place, so afterwards the caller finds
    // the port of the last attempt in C.JsonRpcPort.
    int code = -1;
    StartOnPickedPort([&](std::uint16_t Port) {
      C.JsonRpcPort = Port;
      code = App->Start(C);
      // Only a refused port asks for another attempt. Any other failure also counts as Started
      // here, which ends the search; the caller still sees it as -1 in the returned code.
      return code == -1 && HttpPortRefused(App->LastError(), Port) ? EPortStart::PortTaken
                                                                   : EPortStart::Started;
    });
    return code;
  }

  // Reads the log at its default place under the data directory, so it doesn't suit a test that
  // sets LogDir. Lines are queued before they are written, so call it once the log has been
  // closed.
  std::string LogText() const {
    return ReadWholeFile(platform::PathToUtf8(DataDir / "logs" / "vessor.log"));
  }

  // Copied while the fixture is being built, before a start in the test can replace the
  // process-wide settings.
  const TKktDriverSettings SavedDriverSettings = DefaultKktDriverSettings();

  // Declared before App, so it is destroyed after it: the folder outlives a server that writes
  // into it.
  TTestTempDir Dir;
  std::filesystem::path DataDir;
  TVessorConfig Config;
  // Binding to the loopback address keeps the test server unreachable from other machines.
  std::unique_ptr<TVessorApp> App = std::make_unique<TVessorApp>("127.0.0.1");
};

// One full life of the server: start, a refused second start, a request, a stop, a second stop,
// and then the log of all this in order.
TEST_F(VessorAppTest, StartServesStopsAndWritesTheEffectiveConfiguration) {
  ASSERT_EQ(StartOnAPort(Config), 0) << App->LastError();
  // Start normalises its own copy, so the firmware folder it fills in shows up here and not in the
  // fixture's Config.
  const TVessorConfig Effective = App->Config();
  EXPECT_FALSE(Effective.FirmwareUpdateDir.empty());
  EXPECT_TRUE(std::filesystem::is_directory(DataDir));
  EXPECT_EQ(App->ServerPort(), Config.JsonRpcPort);
  EXPECT_EQ(App->Start(Config), 1);  // already running: nothing changes
  // The refused second start returns before it touches the error text.
  EXPECT_EQ(App->LastError(), "");

  TRawReply r = RawHttpExchange(App->ServerPort(), PostRequest("/v1/rpc", kAppUnknownMethod));
  // A JSON-RPC error travels in the body of a successful HTTP reply, hence 200 with code -32601.
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(
      r.Body,
      R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: x.unknown"},"id":1})");

  EXPECT_EQ(App->Stop(), 0);
  // The first stop freed the server object, so the second finds none and returns 1.
  EXPECT_EQ(App->Stop(), 1);
  EXPECT_EQ(App->ServerPort(), 0);

  const std::string log = LogText();
  const std::string port = std::to_string(Config.JsonRpcPort);
  const std::string logDir = platform::PathToUtf8(DataDir / "logs");
  // Fragments, not whole lines. The leading "] " ties a text to the end of the line's prefix, so
  // it can't match in the middle of another message.
  const std::string lines[] = {
      "] Config file: " + Config.ConfigFile,
      "[WARN] [tid=",
      "] Config file not found: " + Config.ConfigFile + "; the built-in defaults apply",
      "] Data directory: " + Config.DataDir,
      "app.start.config: port=" + port + ", data_dir=" + Config.DataDir + ", log_dir=" + logDir +
          ", server_log_enabled=true, server_log_verbose_enabled=true",
      "] Log directory: " + logDir,
      "] Verbose logging is enabled",
      "] Connection tick interval: 3000 ms",
      "] Metrics read interval: 180000 ms",
      "] UDP search broadcast: enabled=false, interval_ms=3000",
      "] Registered KKT native driver log: false",
      "] Bypass shared mode: true",
      "] Bypass idle timeout: 30000 ms",
      "] Bypass cleanup interval: 5000 ms",
      "] Bypass limits: total=100, per_ip=10, per_session=5",
      "] HTTP limits: max_body_bytes=1048576, max_requests_per_ip_per_minute=600",
      "] Idempotency cache: ttl_ms=30000, max_entries=3000",
      "] Firmware update monitor: enabled=false, dir=" + Effective.FirmwareUpdateDir,
      "] Driver update monitor: enabled=false, dir=, check_interval_ms=60000, time_start=, "
      "time_end=",
      "http.server.create: port=" + port,
      "] Starting HTTP JSON-RPC server on port " + port,
      "] vessor started on port " + port,
      "app.stop.called",
      "] Stopping vessor application",
      "] KKT runtime workers stopped",
      "] vessor stopped",
      "] Logger finalized"};
  std::size_t at = 0;
  for (const auto& line : lines) {
    // The search resumes behind the previous match, so a line that is present but written too
    // early counts as missing.
    std::size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << log;
    at = found + line.size();
  }
  // The line end right after the equals sign shows that the empty end time closes the event and
  // nothing follows it.
  EXPECT_NE(log.find("driver_update_time_end=\r\n"), std::string::npos);
  // The access code never reaches the log.
  EXPECT_EQ(log.find("access"), std::string::npos);
  // The pattern wants the number to end after 86, so "=86," would match while a port such as
  // "=8612" doesn't raise a false alarm.
  EXPECT_FALSE(std::regex_search(log, std::regex("=86([^0-9]|$)")));
}

// The start's configuration lines, each whole, for a typical configuration (every
// setting away from its default) and for the defaults: the texts the settings
// table writes.
TEST_F(VessorAppTest, StartLogListsEverySettingInItsFixedOrder) {
  struct TCase {
    const char* Name;
    bool Typical;
  };
  // Both rounds share the folder layout, the broadcast switch, verbose logging and a picked port;
  // the rest is either set below or left at its default.
  for (const TCase& c : {TCase{"typical", true}, TCase{"defaults", false}}) {
    SCOPED_TRACE(c.Name);
    // The log is process-wide, so the previous application has to be gone before the next one
    // opens its own.
    App.reset();
    TTestTempDir dir("vessor-app-start-log");
    // A fresh configuration rather than the fixture's, whose access code would spoil the defaults
    // round.
    TVessorConfig config;
    config.DataDir = platform::PathToUtf8(dir.Path / "data");
    config.ConfigFile = platform::PathToUtf8(dir.Path / "vessor.ini");
    config.UdpSearchBroadcast = false;
    config.ServerLogVerboseEnabled = true;
    // The port is settled before the start because the expected texts below are built from it.
    config.JsonRpcPort = PickChildPort();
    std::filesystem::path logDir = dir.Path / "data" / "logs";
    if (c.Typical) {
      // A folder outside the data directory, so the log must show the configured place and not the
      // default one.
      logDir = dir.Path / "own-logs";
      config.LogDir = platform::PathToUtf8(logDir);
      config.ServerLogMaxSizeMb = 7;
      config.ServerLogMaxFiles = 4;
      config.BypassKktLogEnabled = true;
      config.RegisteredKktDriverLogEnabled = true;
      config.BypassSharedEnabled = false;
      config.AutoRegisterByConnectionParams = true;
      config.ConnectionTickIntervalMs = 1500;
      config.MetricsReadIntervalMs = 90000;
      config.UdpSearchBroadcastIntervalMs = 2500;
      config.BypassIdleTimeoutMs = 40000;
      config.BypassCleanupIntervalMs = 6000;
      config.MaxBypassConnections = 50;
      config.MaxBypassConnectionsPerIp = 8;
      config.MaxBypassConnectionsPerSession = 3;
      config.MaxHttpBodyBytes = 2097152;
      config.MaxHttpRequestsPerIpPerMinute = 1200;
      config.IdempotencyTtlMs = 45000;
      config.IdempotencyMaxEntries = 2000;
      config.FirmwareUpdateEnabled = true;
      config.FirmwareUpdateDir = platform::PathToUtf8(dir.Path / "fw");
      config.FirmwareUpdateCheckIntervalMs = 70000;
      config.FirmwareUpdateAfterCloseShiftDelaySec = 25;
      config.FirmwareUpdateTimeoutSec = 400;
      config.FirmwareCancelTimeoutSec = 40;
      // None of the expected texts mentions this file. Since whole lines are compared, a start
      // line that began to show it would fail the test.
      config.FirmwareUpdateCaFile = platform::PathToUtf8(dir.Path / "ca.pem");
      config.DriverUpdateEnabled = true;
      config.DriverUpdateDir = platform::PathToUtf8(dir.Path / "drv");
      config.DriverUpdateCheckIntervalMs = 80000;
      config.DriverUpdateTimeStart = "01:00";
      config.DriverUpdateTimeEnd = "02:30";
      // Absent from the expected lines for the same reason: the code must stay out of the log.
      config.KktAccessCode = 86;
    }
    App = std::make_unique<TVessorApp>("127.0.0.1");
    ASSERT_EQ(App->Start(config), 0) << App->LastError();
    // Read back after normalisation: in the defaults round the setting is empty in config, yet the
    // log shows the folder that was filled in.
    const std::string fw = App->Config().FirmwareUpdateDir;
    // Stopping closes the log, so the file is complete before it is read.
    EXPECT_EQ(App->Stop(), 0);

    const std::string port = std::to_string(config.JsonRpcPort);
    const std::string data = config.DataDir;
    const std::string logs = platform::PathToUtf8(logDir);
    const std::string ini = config.ConfigFile;
    const std::string drv = config.DriverUpdateDir;
    // Each entry is a level and a message. The last entry is the server's creation event and is
    // checked apart from the others, so a new start line belongs before it.
    std::vector<std::string> expected;
    if (c.Typical) {
      expected = {
          "INFO Config file: " + ini,
          "WARN Config file not found: " + ini + "; the built-in defaults apply",
          "INFO Data directory: " + data,
          "DEBUG app.start.config: port=" + port + ", data_dir=" + data + ", log_dir=" + logs +
              ", server_log_enabled=true, server_log_verbose_enabled=true, "
              "server_log_max_size_mb=7, server_log_max_files=4, bypass_kkt_log_enabled=true, "
              "registered_kkt_driver_log_enabled=true, bypass_shared_enabled=false, "
              "auto_register_by_connection_params=true, connection_tick_interval_ms=1500, "
              "metrics_read_interval_ms=90000, udp_search_broadcast=false, "
              "udp_search_broadcast_interval_ms=2500, bypass_idle_timeout_ms=40000, "
              "bypass_cleanup_interval_ms=6000, max_bypass_connections=50, "
              "max_bypass_connections_per_ip=8, max_bypass_connections_per_session=3, "
              "max_http_body_bytes=2097152, max_http_requests_per_ip_per_minute=1200, "
              "idempotency_ttl_ms=45000, idempotency_max_entries=2000, "
              "firmware_update_enabled=true, firmware_update_dir=" +
              fw +
              ", firmware_update_check_interval_ms=70000, "
              "firmware_update_after_close_shift_delay_sec=25, firmware_update_timeout_sec=400, "
              "firmware_cancel_timeout_sec=40, driver_update_enabled=true, driver_update_dir=" +
              drv +
              ", driver_update_check_interval_ms=80000, driver_update_time_start=01:00, "
              "driver_update_time_end=02:30",
          "INFO Log directory: " + logs,
          "DEBUG Verbose logging is enabled",
          "INFO Connection tick interval: 1500 ms",
          "INFO Metrics read interval: 90000 ms",
          "INFO UDP search broadcast: enabled=false, interval_ms=2500",
          "INFO Registered KKT native driver log: true",
          "INFO Bypass shared mode: false",
          "INFO Bypass idle timeout: 40000 ms",
          "INFO Bypass cleanup interval: 6000 ms",
          "INFO Bypass limits: total=50, per_ip=8, per_session=3",
          "INFO HTTP limits: max_body_bytes=2097152, max_requests_per_ip_per_minute=1200",
          "INFO Idempotency cache: ttl_ms=45000, max_entries=2000",
          "INFO Firmware update monitor: enabled=true, dir=" + fw +
              ", check_interval_ms=70000, after_close_shift_delay_sec=25, timeout_sec=400, "
              "cancel_timeout_sec=40",
          "INFO Driver update monitor: enabled=true, dir=" + drv +
              ", check_interval_ms=80000, time_start=01:00, time_end=02:30",
          "DEBUG http.server.create: port=" + port + ", data_dir=" + data +
              ", auto_register_by_connection_params=true, connection_tick_interval_ms=1500, "
              "metrics_read_interval_ms=90000, udp_search_broadcast=false, "
              "udp_search_broadcast_interval_ms=2500, bypass_shared_enabled=false, "
              "bypass_idle_timeout_ms=40000, bypass_cleanup_interval_ms=6000, "
              "max_bypass_connections=50, max_bypass_connections_per_ip=8, "
              "max_bypass_connections_per_session=3, max_http_body_bytes=2097152, "
              "max_http_requests_per_ip_per_minute=1200, idempotency_ttl_ms=45000, "
              "idempotency_max_entries=2000, firmware_update_after_close_shift_delay_sec=25, "
              "firmware_update_timeout_sec=400, firmware_cancel_timeout_sec=40, "
              "registered_kkt_driver_log_enabled=true",
      };
    } else {
      // Defaults are written out too: zero log limits appear as 0, and the driver folder and times
      // as nothing after the equals sign.
      expected = {
          "INFO Config file: " + ini,
          "WARN Config file not found: " + ini + "; the built-in defaults apply",
          "INFO Data directory: " + data,
          "DEBUG app.start.config: port=" + port + ", data_dir=" + data + ", log_dir=" + logs +
              ", server_log_enabled=true, server_log_verbose_enabled=true, "
              "server_log_max_size_mb=0, server_log_max_files=0, bypass_kkt_log_enabled=false, "
              "registered_kkt_driver_log_enabled=false, bypass_shared_enabled=true, "
              "auto_register_by_connection_params=false, connection_tick_interval_ms=3000, "
              "metrics_read_interval_ms=180000, udp_search_broadcast=false, "
              "udp_search_broadcast_interval_ms=3000, bypass_idle_timeout_ms=30000, "
              "bypass_cleanup_interval_ms=5000, max_bypass_connections=100, "
              "max_bypass_connections_per_ip=10, max_bypass_connections_per_session=5, "
              "max_http_body_bytes=1048576, max_http_requests_per_ip_per_minute=600, "
              "idempotency_ttl_ms=30000, idempotency_max_entries=3000, "
              "firmware_update_enabled=false, firmware_update_dir=" +
              fw +
              ", firmware_update_check_interval_ms=60000, "
              "firmware_update_after_close_shift_delay_sec=20, firmware_update_timeout_sec=300, "
              "firmware_cancel_timeout_sec=30, driver_update_enabled=false, driver_update_dir=, "
              "driver_update_check_interval_ms=60000, driver_update_time_start=, "
              "driver_update_time_end=",
          "INFO Log directory: " + logs,
          "DEBUG Verbose logging is enabled",
          "INFO Connection tick interval: 3000 ms",
          "INFO Metrics read interval: 180000 ms",
          "INFO UDP search broadcast: enabled=false, interval_ms=3000",
          "INFO Registered KKT native driver log: false",
          "INFO Bypass shared mode: true",
          "INFO Bypass idle timeout: 30000 ms",
          "INFO Bypass cleanup interval: 5000 ms",
          "INFO Bypass limits: total=100, per_ip=10, per_session=5",
          "INFO HTTP limits: max_body_bytes=1048576, max_requests_per_ip_per_minute=600",
          "INFO Idempotency cache: ttl_ms=30000, max_entries=3000",
          "INFO Firmware update monitor: enabled=false, dir=" + fw +
              ", check_interval_ms=60000, after_close_shift_delay_sec=20, timeout_sec=300, "
              "cancel_timeout_sec=30",
          "INFO Driver update monitor: enabled=false, dir=, check_interval_ms=60000, "
          "time_start=, time_end=",
          "DEBUG http.server.create: port=" + port + ", data_dir=" + data +
              ", auto_register_by_connection_params=false, connection_tick_interval_ms=3000, "
              "metrics_read_interval_ms=180000, udp_search_broadcast=false, "
              "udp_search_broadcast_interval_ms=3000, bypass_shared_enabled=true, "
              "bypass_idle_timeout_ms=30000, bypass_cleanup_interval_ms=5000, "
              "max_bypass_connections=100, max_bypass_connections_per_ip=10, "
              "max_bypass_connections_per_session=5, max_http_body_bytes=1048576, "
              "max_http_requests_per_ip_per_minute=600, idempotency_ttl_ms=30000, "
              "idempotency_max_entries=3000, firmware_update_after_close_shift_delay_sec=20, "
              "firmware_update_timeout_sec=300, firmware_cancel_timeout_sec=30, "
              "registered_kkt_driver_log_enabled=false",
      };
    }
    // The start's lines from the first through the driver-update line, whole and
    // one after another; then the server's creation event.
    std::vector<std::string> messages;
    // Times and thread ids differ from run to run, so only the level and the message of each line
    // are kept.
    for (const std::string& line : ReadCrLfLines(logDir / "vessor.log"))
      messages.push_back(LevelAndMessage(line));
    // Lines ahead of the first expected one are tolerated; from there on the start's lines must
    // follow without a gap.
    auto first = std::find(messages.begin(), messages.end(), expected.front());
    ASSERT_NE(first, messages.end());
    // Index of the driver-update line. With 19 entries this is 17, and entry 18 is the creation
    // event.
    const std::size_t lastStart = expected.size() - 2;
    // Guards the indexing below: 18 messages must remain from the first match on, or first[i]
    // would run past the end.
    ASSERT_GE(static_cast<std::size_t>(messages.end() - first), lastStart + 1);
    for (std::size_t i = 0; i <= lastStart; ++i) EXPECT_EQ(first[i], expected[i]) << i;
    // Searched for rather than indexed, since other lines may come between the configuration and
    // the creation of the server.
    EXPECT_NE(std::find(first, messages.end(), expected.back()), messages.end()) << expected.back();
  }
}

TEST_F(VessorAppTest, AnIniFileThatExistsIsNotReportedMissing) {
  // The warning depends on whether the file exists, so a bare section header is enough.
  WriteWholeFile(platform::Utf8Path(Config.ConfigFile), "[server]\r\n");
  ASSERT_EQ(StartOnAPort(Config), 0) << App->LastError();
  EXPECT_EQ(App->Stop(), 0);
  const std::string log = LogText();
  // The path is still logged when the file is there; only the warning goes away.
  EXPECT_NE(log.find("] Config file: " + Config.ConfigFile), std::string::npos) << log;
  EXPECT_EQ(log.find("Config file not found"), std::string::npos) << log;
}

TEST_F(VessorAppTest, ConcurrentStartsBuildOneServer) {
  // Picked once, up front. StartOnAPort writes the port into Config, which two threads must not do
  // at the same time.
  Config.JsonRpcPort = PickChildPort();
  std::promise<void> go;
  std::shared_future<void> ready = go.get_future().share();
  // Each thread holds its own copy of the shared future and waits on it, so both reach Start as
  // close together as possible.
  auto start = [this, ready] {
    ready.wait();
    return App->Start(Config);
  };
  auto a = std::async(std::launch::async, start);
  auto b = std::async(std::launch::async, start);
  go.set_value();
  // A start that hangs is reported after 60 seconds; calling get() straight away would wait
  // without a limit.
  ASSERT_EQ(a.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(b.wait_for(60s), std::future_status::ready);
  const int ra = a.get(), rb = b.get();
  // The sum tells the outcomes apart: two servers would give 0, one success and one failure -1. It
  // doesn't matter whether the loser met a start in progress or a finished one, as both return 1.
  EXPECT_EQ(ra + rb, 1) << ra << " " << rb;  // one 0, one 1
  // The loser leaves the error text alone, and the winner cleared it.
  EXPECT_EQ(App->LastError(), "");
  EXPECT_EQ(App->Stop(), 0);
}

TEST_F(VessorAppTest, PortInUseFailsTheStartAndANewStartCanBeTried) {
  // Holds its port until the end of the test, so the later start has to use another one.
  TLoopbackPort taken;
  Config.JsonRpcPort = taken.Port();
  EXPECT_EQ(App->Start(Config), -1);
  const std::string error = App->LastError();
  // The text must name the port, because StartOnAPort relies on the error to recognise a refused
  // one.
  EXPECT_NE(error.find("HTTP port " + std::to_string(taken.Port())), std::string::npos) << error;
  const std::string log = LogText();
  // The log opens before the server is built, so the failure is in the file too, with the same
  // text LastError returns.
  EXPECT_NE(log.find("] HTTP server thread failed: " + error), std::string::npos) << log;
  EXPECT_NE(log.find("KKT runtime workers stopped"), std::string::npos);
  // A failed start closes the log itself, after the server's threads have ended, so no Stop is
  // needed before the file is read.
  EXPECT_NE(log.find("Logger finalized"), std::string::npos);
  // Nothing was handed over by the failed start, so there is no server to stop.
  EXPECT_EQ(App->Stop(), 1);

  EXPECT_EQ(StartOnAPort(Config), 0) << App->LastError();
  // The new start cleared the error left by the failed one.
  EXPECT_EQ(App->LastError(), "");
  // The destructor stops the running server.
  App.reset();
  // The destructor goes through the ordinary Stop, which logs this line before it closes the file.
  EXPECT_NE(LogText().find("vessor stopped"), std::string::npos);
}

TEST_F(VessorAppTest, WithoutServerLogNothingIsWritten) {
  Config.ServerLogEnabled = false;
  ::testing::internal::CaptureStdout();
  // Both results are kept and checked only after the capture ends, so that a failure message isn't
  // swallowed with the console output.
  const int started = StartOnAPort(Config);
  const int stopped = App->Stop();
  const std::string console = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(started, 0) << App->LastError();
  EXPECT_EQ(stopped, 0);
  // Turning the server log off must silence it, not divert it to the console.
  EXPECT_EQ(console, "");
  EXPECT_FALSE(std::filesystem::exists(DataDir / "logs" / "vessor.log"));
}

TEST_F(VessorAppTest, BlankDataDirectoryBecomesTheDefaultAndEnsureDirectoryRefusesBlank) {
  TVessorConfig c;
  c.DataDir = "   ";
  NormalizeServerConfig(c);
  // Only a non-blank result is required; the default folder itself is not pinned here.
  EXPECT_FALSE(TrimText(c.DataDir).empty());
  try {
    // A space and a tab count as blank, so the refusal comes before the file system is asked for
    // anything.
    TVessorApp::EnsureDirectory("  \t", "Data directory");
    // Reached only when nothing was thrown; without it a missing exception would pass unnoticed.
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Data directory is empty");
  }
  // Three levels, none of which exists yet, so the parents have to be created as well.
  const auto nested = Dir.Path / "a" / "b" / "c";
  TVessorApp::EnsureDirectory(platform::PathToUtf8(nested), "Data directory");
  EXPECT_TRUE(std::filesystem::is_directory(nested));
}

// A data folder that cannot be made fails the start with the folder and the
// reason, before any log or service starts; a start with a usable one follows.
TEST_F(VessorAppTest, ADataFolderThatCannotBeMadeFailsTheStart) {
  // A usable port leaves the data folder as the only reason for the starts below to fail.
  Config.JsonRpcPort = PickChildPort();
  // One application object goes through every case, so each failure must leave it ready for the
  // next start.
  for (const TUnusableFolder& c : UnusableFolders(Dir.Path)) {
    SCOPED_TRACE(c.Why);
    TVessorConfig bad = Config;
    bad.DataDir = c.Path;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(App->Start(bad), -1);
    const std::string console = ::testing::internal::GetCapturedStdout();
    const std::string error = App->LastError();
    const std::string prefix = "Data directory \"" + c.Path + "\" cannot be created: ";
    // Searching backwards from position 0 can match only at the very beginning, so this is a
    // "starts with" test.
    EXPECT_EQ(error.rfind(prefix, 0), 0u) << error;
    // The reason is the system's own wording and varies, so the test asks only that some text
    // follows the prefix.
    EXPECT_GT(error.size(), prefix.size()) << error;
    // Nothing was started, so nothing logged.
    EXPECT_EQ(console, "");
    EXPECT_EQ(App->ServerPort(), 0);
  }
  // The same object starts normally now, which shows that the failures left no start marked as in
  // progress.
  ASSERT_EQ(StartOnAPort(Config), 0) << App->LastError();
  // The stop writes out the log's queue.
  App.reset();
  EXPECT_NE(LogText().find("vessor started on port"), std::string::npos);
}

}  // namespace
}  // namespace vessor
