/*
 * Checks what a broadcaster sends, logs and does on its own thread. Datagrams go to a receiver on
 * the loopback broadcast address, log lines are read back from a temporary log directory, and
 * passes are counted by the device source that the fixture supplies. Tests of a single pass call
 * BroadcastOnce directly; tests of the thread wait for a counted pass or a clock read before they
 * move time or stop it. The log may be read only while no broadcast thread runs, so those tests
 * end the thread first.
 */
#include "server/runtime/udp_search_broadcast.h"

#include <gtest/gtest.h>

#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>

#include "server/foundation/logger.h"
#include "server/testing/files.h"

namespace vessor {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

constexpr const char* kLoopbackBroadcast = "127.255.255.255";

// Receives what is broadcast on the loopback network: a socket bound to a
// specific unicast address does not see broadcasts, one bound to the loopback
// broadcast address does.
class TLoopbackReceiver {
 public:
  // Port 0 lets the system pick a free port, which tests hand to the broadcaster through Port().
  // The receiver must exist before the broadcast, because the socket queues datagrams only once it
  // is bound.
  TLoopbackReceiver() : Socket(Io) {
    Socket.open(udp::v4());
    Socket.bind(udp::endpoint(asio::ip::make_address_v4(kLoopbackBroadcast), 0));
  }
  std::uint16_t Port() const { return Socket.local_endpoint().port(); }

  // One datagram, or nullopt on a timeout or a receive error. The receive is asynchronous for the
  // sake of the time limit: the context runs until the handler has stored the result or the time
  // is up.
  std::optional<std::string> Receive(std::uint32_t TimeoutMs = 5000) {
    // More than a UDP datagram can carry, so a received text is not cut short.
    std::string buffer(70000, '\0');
    std::optional<std::string> result;
    udp::endpoint from;
    Socket.async_receive_from(asio::buffer(buffer), from,
                              [&](const boost::system::error_code& Error, std::size_t Size) {
                                if (!Error) result = buffer.substr(0, Size);
                              });
    // A context that ran out of work stays stopped; without this, run_for would return at once on
    // the next call.
    Io.restart();
    Io.run_for(std::chrono::milliseconds(TimeoutMs));
    // Not stopped means that time ran out with the receive still pending. Its handler refers to
    // local variables, so it is cancelled and run to its end before they go out of scope.
    if (!Io.stopped()) {
      Socket.cancel();
      Io.restart();
      Io.run();
    }
    return result;
  }

 private:
  // Declared before Socket, which is built on it and must be destroyed first.
  asio::io_context Io;
  udp::socket Socket;
};

// A fake clock that tells when it was read: the broadcast thread reads it once
// when its pause begins, so a test moves time only after that.
class TObservedClock : public IClock {
 public:
  // Takes the value before it counts the read. A test released by WaitForReads can then advance
  // the time without changing what this read returns.
  std::uint64_t TickMs() override {
    std::uint64_t value = Fake.TickMs();
    {
      std::lock_guard<std::mutex> lock(Mutex);
      ++Reads;
    }
    Cond.notify_all();
    return value;
  }
  TDateTime Now() override { return Fake.Now(); }
  void SleepMs(std::uint32_t Ms) override { Fake.SleepMs(Ms); }
  void Advance(std::int64_t Ms) { Fake.Advance(Ms); }
  // Counts reads since construction, so one made before the call is enough and no wake-up can be
  // missed. False when TimeoutMs of real time pass first.
  bool WaitForReads(int Count, std::uint32_t TimeoutMs = 10000) {
    std::unique_lock<std::mutex> lock(Mutex);
    return Cond.wait_for(lock, std::chrono::milliseconds(TimeoutMs),
                         [&] { return Reads >= Count; });
  }

 private:
  TFakeClock Fake;
  std::mutex Mutex;
  std::condition_variable Cond;
  int Reads = 0;
};

// The braces fill the record by position. The first three members are strings, so a swapped pair
// would still compile.
TUdpSearchBroadcastInfo Device(std::string Id, std::string Serial, std::string Ip,
                               std::int32_t Port) {
  return TUdpSearchBroadcastInfo{std::move(Id), std::move(Serial), std::move(Ip), Port};
}

class UdpSearchBroadcastTest : public ::testing::Test {
 protected:
  // The random suffix keeps apart the logs of test processes that run side by side.
  void SetUp() override {
    LogDir = (std::filesystem::temp_directory_path() /
              ("vessor-udp-test-" + std::to_string(std::random_device{}())))
                 .string();
    std::filesystem::remove_all(LogDir);
    InitLogger(LogDir, true, true, 0, 0);
  }
  void TearDown() override {
    InitLogger("", false, false, 0, 0);
    ::testing::internal::CaptureStdout();
    // What the logger prints while it finalizes is captured and dropped, to keep it out of the
    // test output.
    FinalizeLogger();
    ::testing::internal::GetCapturedStdout();
    std::error_code ec;
    // Reports a failed removal through ec instead of throwing, so cleanup trouble does not fail a
    // test.
    std::filesystem::remove_all(LogDir, ec);
  }

  // The broadcaster's log lines so far (level and message) that start with
  // Prefix. Closes the log to read its file, so no broadcast thread may run.
  std::vector<std::string> LogLines(const std::string& Prefix) {
    InitLogger("", false, false, 0, 0);
    const std::filesystem::path file = std::filesystem::path(LogDir) / "vessor.log";
    {
      std::ifstream in(file, std::ios::binary);
      std::string line;
      while (std::getline(in, line)) {
        // Binary mode leaves the carriage return of a CRLF line in place.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string text = LevelAndMessage(line);
        if (text.find("UDP search broadcast") != std::string::npos ||
            text.find("udp_search_broadcast") != std::string::npos)
          Collected.push_back(text);
      }
    }
    // The file goes after each reading while Collected keeps its lines. A later call adds just the
    // new lines and can still count the old ones, as the restart test does with its two starts.
    std::filesystem::remove(file);
    InitLogger(LogDir, true, true, 0, 0);
    std::vector<std::string> result;
    for (const std::string& text : Collected)
      if (text.compare(0, Prefix.size(), Prefix) == 0) result.push_back(text);
    return result;
  }

  // A device source that counts its calls and lets a test wait for them.
  TUdpSearchBroadcastSource CountingSource(std::vector<TUdpSearchBroadcastInfo> Devices) {
    // Devices is copied into the function, but the fixture is held by pointer, so a broadcaster
    // with this source must end before the fixture does. The pass is counted once the list is
    // filled, before its datagrams are sent: after WaitForPasses a test still has to wait in
    // Receive.
    return [this, Devices](std::vector<TUdpSearchBroadcastInfo>& List) {
      List.insert(List.end(), Devices.begin(), Devices.end());
      {
        std::lock_guard<std::mutex> lock(PassMutex);
        ++Passes;
      }
      PassCond.notify_all();
    };
  }
  // The count runs over the whole test, restarts included: after one pass in a first run, waiting
  // for 2 means one more pass in the second.
  bool WaitForPasses(int Count, std::uint32_t TimeoutMs = 10000) {
    std::unique_lock<std::mutex> lock(PassMutex);
    return PassCond.wait_for(lock, std::chrono::milliseconds(TimeoutMs),
                             [&] { return Passes >= Count; });
  }
  int PassCount() {
    std::lock_guard<std::mutex> lock(PassMutex);
    return Passes;
  }

  std::string LogDir;
  std::vector<std::string> Collected;
  std::mutex PassMutex;
  std::condition_variable PassCond;
  int Passes = 0;
};

TEST(UdpSearchPayloadTest, ExactText) {
  EXPECT_EQ(FormatUdpSearchPayload(Device("a", "0012345678", "192.168.1.5", 5555)),
            "KKT SN 0012345678; IP 192.168.1.5; port 5555");
  // Empty and negative values are printed as they are; the formatter does not validate.
  EXPECT_EQ(FormatUdpSearchPayload(Device("", "", "", 0)), "KKT SN ; IP ; port 0");
  EXPECT_EQ(FormatUdpSearchPayload(Device("b", "S", "h", -7)), "KKT SN S; IP h; port -7");
}

// Zero and less give the default of 3000 ms. Values above the 32-bit maximum are held at it: 2^31
// is one too many and becomes 2147483647.
TEST(UdpSearchIntervalTest, NormalizedValues) {
  struct TCase {
    std::int64_t Given;
    std::int32_t Expected;
  } cases[] = {
      {0, 3000},
      {-1, 3000},
      {std::numeric_limits<std::int64_t>::min(), 3000},
      {1, 1},
      {3000, 3000},
      {2147483647, 2147483647},
      // The low 32 bits of these would be 5 and a negative number.
      {(std::int64_t{1} << 32) + 5, 2147483647},
      {std::int64_t{1} << 31, 2147483647},
      {std::numeric_limits<std::int64_t>::max(), 2147483647},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(NormalizeUdpSearchBroadcastInterval(c.Given), c.Expected) << c.Given;
    // The constructor has to apply the same rule. Nothing is started here, so the null source and
    // port 1 are not used.
    TUdpSearchBroadcaster broadcaster(nullptr, c.Given, kLoopbackBroadcast, 1);
    EXPECT_EQ(broadcaster.IntervalMs(), c.Expected) << c.Given;
  }
}

// The oversized device stands between two good ones, so the second good datagram proves that the
// pass goes on after a failed send.
TEST_F(UdpSearchBroadcastTest, OnePassSendsEachDeviceInOrderAndOneFailureDoesNotStopOthers) {
  TLoopbackReceiver receiver;
  std::vector<TUdpSearchBroadcastInfo> devices = {
      Device("kkt-1", "0011223344", "127.0.0.1", 5555),
      // Larger than any UDP datagram: the send fails for this device only.
      Device("kkt-big", std::string(70000, '7'), "127.0.0.2", 7777),
      Device("kkt-2", "0099887766", "127.0.0.3", 6666),
  };
  TUdpSearchBroadcaster broadcaster(CountingSource(devices), 3000, kLoopbackBroadcast,
                                    receiver.Port());
  broadcaster.BroadcastOnce();

  EXPECT_EQ(receiver.Receive(), "KKT SN 0011223344; IP 127.0.0.1; port 5555");
  EXPECT_EQ(receiver.Receive(), "KKT SN 0099887766; IP 127.0.0.3; port 6666");
  EXPECT_EQ(receiver.Receive(300), std::nullopt);

  auto failed = LogLines("WARN UDP search broadcast send failed: ");
  ASSERT_EQ(failed.size(), 1u);
  // Searching backwards from position 0 tests for a prefix. The error number is left open because
  // it depends on the platform. The size is fixed text plus serial, address and port: 7 + 70000 +
  // 5 + 9 + 7 + 4 = 70032.
  EXPECT_EQ(failed[0].rfind("WARN UDP search broadcast send failed: kkt_id=kkt-big, ip=127.0.0.2, "
                            "port=7777, bytes=70032, socket_error=",
                            0),
            0u)
      << failed[0];
  EXPECT_NE(failed[0].find(", socket_error_desc="), std::string::npos);
  auto sent = LogLines("DEBUG udp_search_broadcast.sent");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0],
            "DEBUG udp_search_broadcast.sent: kkt_id=kkt-1, serial=0011223344, ip=127.0.0.1, "
            "port=5555, bytes=42");
}

TEST_F(UdpSearchBroadcastTest, BadDestinationIsLoggedPerDevice) {
  TUdpSearchBroadcaster broadcaster(
      CountingSource({Device("a", "1", "127.0.0.1", 1), Device("b", "2", "127.0.0.1", 2)}), 3000,
      "not-an-address", 16327);
  broadcaster.BroadcastOnce();
  auto failed = LogLines("WARN UDP search broadcast connect failed: ");
  ASSERT_EQ(failed.size(), 2u);
  // The second line is the telling one: the failure of the first device did not end the pass.
  EXPECT_EQ(failed[1].rfind("WARN UDP search broadcast connect failed: kkt_id=b, ip=127.0.0.1, "
                            "port=2, socket_error=",
                            0),
            0u)
      << failed[1];
}

TEST_F(UdpSearchBroadcastTest, NoSourceOrNoDevicesSendsAndLogsNothing) {
  TLoopbackReceiver receiver;
  TUdpSearchBroadcaster none(nullptr, 3000, kLoopbackBroadcast, receiver.Port());
  none.BroadcastOnce();
  TUdpSearchBroadcaster empty(CountingSource({}), 3000, kLoopbackBroadcast, receiver.Port());
  empty.BroadcastOnce();
  EXPECT_EQ(receiver.Receive(300), std::nullopt);
  EXPECT_TRUE(LogLines("").empty());
}

TEST_F(UdpSearchBroadcastTest, ThreadRunsAPassAtOnceThenEveryIntervalOfTheClock) {
  TLoopbackReceiver receiver;
  TObservedClock clock;
  TUdpSearchBroadcaster broadcaster(CountingSource({Device("a", "SN1", "127.0.0.1", 4000)}), 0,
                                    kLoopbackBroadcast, receiver.Port(), clock);
  broadcaster.Start();
  ASSERT_TRUE(WaitForPasses(1));
  EXPECT_EQ(receiver.Receive(), "KKT SN SN1; IP 127.0.0.1; port 4000");
  // The pause must have begun before time moves. Were the clock advanced by 2999 before that read,
  // the pause would start from the later value and the further 1 ms would not end it.
  ASSERT_TRUE(clock.WaitForReads(1));

  // Interval 0 means 3000 ms: one millisecond short of it, no pass follows
  // (checked over more than one 200 ms wait slice).
  clock.Advance(2999);
  EXPECT_EQ(receiver.Receive(500), std::nullopt);
  EXPECT_EQ(PassCount(), 1);
  // 2999 + 1 reaches the interval exactly, which is enough for the next pass.
  clock.Advance(1);
  ASSERT_TRUE(WaitForPasses(2));
  EXPECT_EQ(receiver.Receive(), "KKT SN SN1; IP 127.0.0.1; port 4000");

  broadcaster.Stop();
  EXPECT_FALSE(broadcaster.IsRunning());
}

TEST_F(UdpSearchBroadcastTest, FailingPassIsLoggedAndTheNextPassRuns) {
  TObservedClock clock;
  std::atomic<int> calls{0};
  TUdpSearchBroadcaster broadcaster(
      [&](std::vector<TUdpSearchBroadcastInfo>&) {
        ++calls;
        throw std::runtime_error("registry unavailable");
      },
      1000, kLoopbackBroadcast, 1, clock);
  broadcaster.Start();
  ASSERT_TRUE(clock.WaitForReads(1));
  EXPECT_EQ(calls.load(), 1);
  clock.Advance(1000);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // This source does not use the fixture's counter, so the second call is polled for, with a limit
  // in real time.
  while (calls < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  broadcaster.Stop();
  ASSERT_GE(calls.load(), 2);
  auto failed = LogLines("WARN UDP search broadcast iteration failed: ");
  ASSERT_GE(failed.size(), 2u);
  EXPECT_EQ(failed[0], "WARN UDP search broadcast iteration failed: registry unavailable");
}

TEST_F(UdpSearchBroadcastTest, StartAndStopTwiceAndRestart) {
  TUdpSearchBroadcaster broadcaster(CountingSource({}), 2500, kLoopbackBroadcast, 16000);
  // Stopping a broadcaster that was not started must leave no trace in the log.
  broadcaster.Stop();
  EXPECT_TRUE(LogLines("").empty());

  broadcaster.Start();
  broadcaster.Start();
  ASSERT_TRUE(WaitForPasses(1));
  EXPECT_TRUE(broadcaster.IsRunning());
  broadcaster.Stop();
  broadcaster.Stop();
  EXPECT_FALSE(broadcaster.IsRunning());
  // Exactly three lines: the second Start and the second Stop log nothing.
  EXPECT_EQ(LogLines(""), (std::vector<std::string>{
                              "INFO UDP search broadcast started: port=16000, interval_ms=2500",
                              "INFO Stopping UDP search broadcast",
                              "INFO UDP search broadcast stopped",
                          }));

  // A stopped broadcaster starts again.
  broadcaster.Start();
  ASSERT_TRUE(WaitForPasses(2));
  EXPECT_TRUE(broadcaster.IsRunning());
  broadcaster.Stop();
  EXPECT_EQ(LogLines("INFO UDP search broadcast started").size(), 2u);
}

TEST_F(UdpSearchBroadcastTest, StopDuringTheLongPauseReturns) {
  // The real clock and the longest interval: only the stop request can end
  // the pause.
  auto broadcaster = std::make_unique<TUdpSearchBroadcaster>(
      CountingSource({}), std::numeric_limits<std::int64_t>::max(), kLoopbackBroadcast, 16000);
  broadcaster->Start();
  ASSERT_TRUE(WaitForPasses(1));
  // Runs on another thread so that a Stop that does not return shows up as a timeout of the wait.
  auto stopped = std::async(std::launch::async, [&] { broadcaster->Stop(); });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(PassCount(), 1);

  // The destructor stops a running broadcast as well.
  broadcaster->Start();
  ASSERT_TRUE(WaitForPasses(2));
  auto destroyed = std::async(std::launch::async, [&] { broadcaster.reset(); });
  ASSERT_EQ(destroyed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // One line comes from Stop, the other from the destructor.
  EXPECT_EQ(LogLines("INFO UDP search broadcast stopped").size(), 2u);
}

}  // namespace
}  // namespace vessor
