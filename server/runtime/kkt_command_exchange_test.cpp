/*
 * Runs the exchange against an emulated device through a real driver host, with a site that
 * records each call it gets. The first test sends three frames over one connection and compares
 * the order of calls, the copied task stages, the outcome and the traffic lines. The second makes
 * the site throw before the send and checks that the record still ends.
 */
#include "server/runtime/kkt_command_exchange.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "emulator/kktemu.h"
#include "server/runtime/kkt_driver_thread_host.h"
#include "server/runtime/kkt_traffic_log.h"
#include "server/testing/kkt_driver_support.h"

namespace vessor {
namespace {

using testing_support::EmulatorParams;

// Keeps the traffic lines in writing order, so the test can address each by its position.
class TExchangeLineSink : public ILogLineSink {
 public:
  bool IsActive() const override { return true; }
  void WriteLine(const std::string& Line) override { Lines.push_back(Line); }
  std::vector<std::string> Lines;
};

// Records what the exchange hands a kind, in order.
class TRecordingSite : public IKktCommandExchangeSite {
 public:
  TRecordingSite(TKktDriverThreadHost& Host, const TConnectionParams& Params, ILogLineSink* Log)
      : Host(Host), Params(Params), Log(Log) {}

  void BeginCommandTask(TTaskStatus& Task) override {
    // The exchange passes the same record to every later call, so an id set here has to show up in
    // each stage and at the end.
    Task.TaskId = "test-send:1";
    Events.push_back("begin");
    // Stored as a copy, because the exchange goes on changing the record after this returns.
    Stages.push_back(Task);
  }
  void PublishCommandTask(const TTaskStatus& Task) override {
    Events.push_back("publish");
    Stages.push_back(Task);
  }
  void EndCommandTask(TTaskStatus& Task) override {
    Events.push_back("end");
    Ended = Task;
  }
  std::int32_t SendOverLink(const TSend& Send) override {
    Events.push_back("link");
    // Throws after "link" is noted and before Send is called, so the driver host is never reached.
    if (RefuseLink) throw std::runtime_error("refused");
    return Send({Host, Log, Params, nullptr});
  }
  void RecordCommandOutcome(const TBytes&, const TBytes& Rx,
                            const TKktCommandOutcome& Outcome) override {
    Events.push_back("outcome");
    Recorded = Outcome;
    RecordedRx = Rx;
  }

  TKktDriverThreadHost& Host;
  // A reference, like Host: the fixture's objects have to outlive the site.
  const TConnectionParams& Params;
  ILogLineSink* Log;
  bool RefuseLink = false;
  std::vector<std::string> Events;
  std::vector<TTaskStatus> Stages;
  TTaskStatus Ended;
  TKktCommandOutcome Recorded;
  TBytes RecordedRx;
};

// Gives each test its own emulator and a host already connected to it, so a test can send at once.
class KktCommandExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Emu.Start();
    Params = EmulatorParams(Emu.Port());
    Host.CreateDriver();
    std::int32_t code = 0;
    std::string description;
    ASSERT_EQ(Host.Connect(Params, false, "", code, description), 0) << description;
  }
  void TearDown() override {
    // The host stops first, while the emulator it is connected to is still running.
    Host.Stop();
    Emu.Stop();
  }

  kktemu::TEmulator Emu;
  TConnectionParams Params;
  TKktDriverThreadHost Host{"kkt_id=exchange-test"};
  // No test advances it, so the start and finish times can be compared with Clock.Now()
  // afterwards.
  TFakeClock Clock;
  TExchangeLineSink Traffic;
};

// The cases share the fixture's connection, and nothing restores it between them. The lost-link
// case therefore has to stay last.
TEST_F(KktCommandExchangeTest, StagesTrafficPairAndConnectedRule) {
  struct TCase {
    const char* What;
    std::uint8_t Frame;  // the command byte, one per case: the emulator keeps every answer
    bool DropLink;
    std::int32_t ScriptedCode;  // the device's result for the frame
    std::int32_t TimeoutMs;
    std::int32_t SentTimeoutMs;
  } cases[] = {
      {"answered", 0x11, false, 0, 7000, 7000},
      {"device error keeps the link, default time-out", 0x12, false, 3, 0,
       kKktCommandDefaultTimeoutMs},
      {"lost link", 0x13, true, 0, 5000, 5000},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    // The sink belongs to the fixture and would otherwise carry the former case's lines into the
    // count of five.
    Traffic.Lines.clear();
    Emu.AddAnswer({.Prefix = {c.Frame},
                   .Answer = {c.Frame, 0x00, 0x2A},
                   .ResultCode = c.ScriptedCode,
                   .Description = c.ScriptedCode == 0 ? "OK" : "Device error"});
    if (c.DropLink) {
      // Refusing starts before the drop, so a reconnect cannot succeed between the two.
      Emu.Refuse(true);
      Emu.DropNow();
    }
    TRecordingSite site(Host, Params, &Traffic);
    TBytes rx;
    std::string description;
    const std::int32_t result =
        RunKktCommandExchange(site, Clock, {c.Frame, 0x01}, rx, c.TimeoutMs, &description);

    // "publish" appears twice, on either side of "outcome": the first is the stage at 50, the
    // second the stage at 100. The stage at 0 arrives through "begin".
    const std::vector<std::string> events = {"begin",   "link",    "publish",
                                             "outcome", "publish", "end"};
    EXPECT_EQ(site.Events, events);
    ASSERT_EQ(site.Stages.size(), 3u);
    const std::vector<std::pair<std::int32_t, std::string>> stages = {
        {0, "waiting for driver"}, {50, "waiting for KKT response"}, {100, "finished"}};
    for (std::size_t i = 0; i < stages.size(); ++i) {
      EXPECT_TRUE(site.Stages[i].Active);
      EXPECT_EQ(site.Stages[i].TaskName, "send_command");
      EXPECT_EQ(site.Stages[i].TaskId, "test-send:1");
      EXPECT_EQ(site.Stages[i].Progress, stages[i].first);
      EXPECT_EQ(site.Stages[i].Stage, stages[i].second);
      EXPECT_EQ(site.Stages[i].StartedAt, Clock.Now());
    }
    EXPECT_EQ(site.Stages[2].ResultCode, site.Recorded.DriverCode);
    EXPECT_EQ(site.Stages[2].ResultDescription, description);
    EXPECT_EQ(site.Stages[2].FinishedAt, Clock.Now());
    EXPECT_EQ(site.Ended.TaskId, "test-send:1");

    EXPECT_EQ(result, site.Recorded.Result);
    EXPECT_EQ(site.Recorded.Description, description);
    EXPECT_EQ(site.Recorded.TimeoutMs, c.SentTimeoutMs);
    EXPECT_EQ(site.RecordedRx, rx);
    if (c.DropLink) {
      EXPECT_EQ(result, -1);
      EXPECT_FALSE(site.Recorded.Connected);
    } else {
      // A scripted 3 must come back as 3 with Connected still true; only -1 clears it.
      EXPECT_EQ(result, c.ScriptedCode);
      EXPECT_TRUE(site.Recorded.Connected);
      EXPECT_EQ(rx, (TBytes{c.Frame, 0x00, 0x2A}));
    }

    // The traffic-log pair: stars, the command with its time-out, the bytes out,
    // then the bytes back and the result.
    ASSERT_EQ(Traffic.Lines.size(), 5u);
    EXPECT_NE(Traffic.Lines[1].find("CMD: "), std::string::npos) << Traffic.Lines[1];
    EXPECT_NE(Traffic.Lines[1].find("; T:" + std::to_string(c.SentTimeoutMs) + ";"),
              std::string::npos)
        << Traffic.Lines[1];
    EXPECT_NE(Traffic.Lines[2].find("-> " + FormatTrafficHexBytes({c.Frame, 0x01})),
              std::string::npos)
        << Traffic.Lines[2];
    EXPECT_NE(Traffic.Lines[3].find("<- "), std::string::npos) << Traffic.Lines[3];
    // Holds for the lost link too: the pair is complete and the last line contains "-1".
    EXPECT_NE(Traffic.Lines[4].find(std::to_string(result)), std::string::npos) << Traffic.Lines[4];
  }
}

TEST_F(KktCommandExchangeTest, AFailureBeforeTheDeviceStillEndsTheRecord) {
  TRecordingSite site(Host, Params, &Traffic);
  site.RefuseLink = true;
  TBytes rx;
  EXPECT_THROW(RunKktCommandExchange(site, Clock, {0x11}, rx, 1000), std::runtime_error);
  // No "publish" and no "outcome": both happen inside the callback, which was not called.
  const std::vector<std::string> events = {"begin", "link", "end"};
  EXPECT_EQ(site.Events, events);
  EXPECT_EQ(site.Ended.TaskId, "test-send:1");
  EXPECT_TRUE(Traffic.Lines.empty());  // nothing reached the device
}

}  // namespace
}  // namespace vessor
