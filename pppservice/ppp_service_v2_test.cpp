// Links over the stand-in link library, loaded the real way from beside this
// test executable: what the library receives, init failures, run results and
// their retries, the stop (also of a link that does not end, and during a slow
// init) and the load errors.
#include "pppservice/ppp_service_v2.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "pppservice/log_file.h"
#include "pppservice/platform/ansi_code_page.h"
#include "pppservice/testing/link_fixture.h"

namespace quellmark {
namespace {

using vessor::WaitUntil;

TLinkTimings Quick() {
  TLinkTimings t;
  t.StartPauseMs = 50;
  t.RetryPauseMs = 20;
  t.MaxRetryPauseMs = 80;
  t.StopPollMs = 20;
  t.StopResendMs = 200;
  t.AfterStopPauseMs = 10;
  return t;
}

using PPPServiceV2Test = testing::TLinkFixture;

TEST_F(PPPServiceV2Test, InitFailureLogsTheSettingsAndEndsTheThread) {
  Script("init=fail");
  const TPPPDevice device{7, 7777, 7778, 1080, "a\"b\\c", "192.168.1.2", "днс"};
  TPPPServiceV2 link(nullptr, Quick());
  link.Start(device);
  ASSERT_TRUE(WaitUntil([&] { return !link.Started(); }, kWaitLimit, kPollEvery));
  link.Stop();
  // The library got the settings in the ANSI code page, through the real load path.
  EXPECT_EQ(Record(),
            std::vector<std::string>{"init " + platform::Utf8ToAnsi(device.ToJsonString())});
  const std::vector<std::string> log = LogTexts();
  EXPECT_TRUE(Contains(log, "[DEBUG] Thread started"));
  EXPECT_TRUE(Contains(log, "[DEBUG] skelby initialization error: "));
  EXPECT_TRUE(Contains(log, "[DEBUG] " + device.ToJsonString()));
  EXPECT_TRUE(Contains(log, "[DEBUG] TPPPServiceV2 Thread stopped"));
  EXPECT_FALSE(Contains(log, "[DEBUG] TPPPServiceV2 Stopping PPPService on COM7"));
}

TEST_F(PPPServiceV2Test, RunResultsAreRetriedUntilTheStop) {
  Script("run=3,0,block");
  TPPPServiceV2 link(nullptr, Quick());
  link.Start(Device(5));
  ASSERT_TRUE(WaitUntil([&] { return Record().size() >= 4; }, kWaitLimit, kPollEvery));
  EXPECT_TRUE(link.Started());
  link.Stop();
  EXPECT_FALSE(link.Started());
  const std::vector<std::string> record = Record();
  ASSERT_EQ(record.size(), 6u);
  EXPECT_EQ(record[0].rfind("init {", 0), 0u);
  EXPECT_EQ(std::vector<std::string>(record.begin() + 1, record.end()),
            (std::vector<std::string>{"run", "run", "run", "stop", "deinit"}));
  const std::vector<std::string> log = LogTexts();
  EXPECT_EQ(Count(log, "[DEBUG] skelby run error 3"), 1u);
  for (const char* line :
       {"[DEBUG] TPPPServiceV2 Starting skelby on COM5", "[DEBUG] TPPPServiceV2   TCP Port = 7005",
        "[DEBUG] TPPPServiceV2   TCP Port KKT = 7778", "[DEBUG] TPPPServiceV2   Socks Port = 1080",
        "[DEBUG] TPPPServiceV2   IP = 192.168.5.1", "[DEBUG] TPPPServiceV2   IP KKT = 192.168.5.2",
        "[DEBUG] TPPPServiceV2   DNS = 8.8.8.8",
        "[DEBUG] TPPPServiceV2 Stopping PPPService on COM5",
        "[DEBUG] TPPPServiceV2 release service context"})
    EXPECT_TRUE(Contains(log, line)) << line;
}

TEST_F(PPPServiceV2Test, AFailingRunIsLoggedOncePerCode) {
  Script("run=5,5,5,5,7,7,0,5,block");
  TPPPServiceV2 link(nullptr, Quick());
  link.Start(Device(5));
  ASSERT_TRUE(WaitUntil([&] { return Record().size() >= 10; }, kWaitLimit, kPollEvery));
  link.Stop();
  const std::vector<std::string> log = LogTexts();
  // The first failure, a change of code, and a failure after a good run.
  EXPECT_EQ(Count(log, "[DEBUG] skelby run error 5"), 2u);
  EXPECT_EQ(Count(log, "[DEBUG] skelby run error 7"), 1u);
}

TEST_F(PPPServiceV2Test, ALinkThatDoesNotEndIsLeftBehindAndCleansUpLater) {
  // The run outlasts the stop's wait by far, so a slow machine cannot see it end in time.
  Script("run=hang=6000");
  TLinkTimings t = Quick();
  t.StopWaitMs = 1000;
  auto link = std::make_unique<TPPPServiceV2>(nullptr, t);
  link->Start(Device(6));
  ASSERT_TRUE(WaitUntil([&] { return Record().size() >= 2; }, kWaitLimit, kPollEvery));
  link->Stop();
  link.reset();
  const std::vector<std::string> log = LogTexts();
  EXPECT_TRUE(Contains(log,
                       "[ERROR] TPPPServiceV2 Stopping PPPService on COM6: the link did not "
                       "end within 1 s; its thread is left running"));
  std::vector<std::string> record = Record();
  EXPECT_GE(Count(record, "stop"), 2u) << "the stop is sent again while waiting";
  EXPECT_EQ(Count(record, "deinit"), 0u);
  // Once the library returns, the thread releases the context itself.
  ASSERT_TRUE(WaitUntil([&] { return Count(Record(), "deinit") == 1; }, kWaitLimit, kPollEvery));
  EXPECT_EQ(Count(Record(), "run"), 1u);
  // and the next stop of any link joins it.
  ASSERT_TRUE(WaitUntil([] { return ReapAbandonedThreads() == 0; }, kWaitLimit, kPollEvery));
}

TEST_F(PPPServiceV2Test, AStopDuringASlowInitStillReleasesTheContext) {
  Script("init_delay=700");
  TLinkTimings t = Quick();
  t.StartPauseMs = 0;
  TPPPServiceV2 link(nullptr, t);
  link.Start(Device(8));
  link.Stop();
  const std::vector<std::string> record = Record();
  ASSERT_GE(record.size(), 2u);
  EXPECT_EQ(record.front().rfind("init ", 0), 0u);
  EXPECT_EQ(record.back(), "deinit");
  // A slow thread may still get the stop sent again once the context exists;
  // the link never runs.
  for (std::size_t i = 1; i + 1 < record.size(); ++i) EXPECT_EQ(record[i], "stop") << i;
}

TEST_F(PPPServiceV2Test, LoadErrors) {
  TSkelbyApi withoutRun;
  EXPECT_FALSE(withoutRun.Load(WithoutRunLibraryPath()));
  EXPECT_FALSE(withoutRun.Loaded());
  TPPPServiceV2 link(&withoutRun, Quick());
  try {
    link.Start(Device(3));
    ADD_FAILURE() << "started";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "skelby api not loaded");
  }
  TSkelbyApi missing;
  const std::string nowhere = Dir.File("skelby.dll");
  EXPECT_FALSE(missing.Load(nowhere));
  const std::vector<std::string> log = LogTexts();
  for (const std::string& line :
       {"[DEBUG] Loading " + WithoutRunLibraryPath(),
        std::string("[ERROR] LoadLibrary error: skelby_api_run"),
        "[DEBUG] " + nowhere + " file not exists", "[ERROR] LoadLibrary error: " + nowhere})
    EXPECT_TRUE(Contains(log, line)) << line;
  EXPECT_TRUE(Record().empty());
}

}  // namespace
}  // namespace quellmark
