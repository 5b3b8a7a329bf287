/*
 * Checks the scope counters, frame summaries, context copies and subscriber notifications without
 * a driver: contexts get a null driver and null services, which nothing exercised here
 * dereferences. The counters and the subscriber list outlive a single test, so the tests that
 * change them bring the depths back to zero and unregister what they added.
 */
#include "server/runtime/kkt_driver_command_subscribers.h"

#include <gtest/gtest.h>

#include <future>

namespace vessor {
namespace {

TEST(KktScopesTest, CountersNestAndNeverGoNegative) {
  struct {
    void (*Enter)();
    void (*Leave)();
    bool (*In)();
  } scopes[] = {
      {EnterTrustedNativeOperation, LeaveTrustedNativeOperation, InTrustedNativeOperation},
      {EnterCommandSubscriberCallback, LeaveCommandSubscriberCallback, InCommandSubscriberCallback},
  };
  for (const auto& s : scopes) {
    // This leave at depth 0 must be ignored. If it counted, the depth would run -1, 0, 1, 0
    // through the next three calls and the check for being inside would fail.
    s.Leave();
    EXPECT_FALSE(s.In());
    s.Enter();
    s.Enter();
    s.Leave();
    EXPECT_TRUE(s.In());
    // Per thread: another thread is outside.
    auto other = std::async(std::launch::async, [&] { return s.In(); });
    ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(other.get());
    s.Leave();
    EXPECT_FALSE(s.In());
    s.Leave();
    s.Enter();
    EXPECT_TRUE(s.In());
    s.Leave();
  }
  EXPECT_FALSE(InTrustedNativeOperation());
  EXPECT_FALSE(InCommandSubscriberCallback());
}

TEST(KktFrameInfoTest, SummarisesFrames) {
  TKktCommandFrameInfo info;
  // A field is made dirty first, so the comparison proves that the reset overwrites old values.
  info.Length = 5;
  InitCommandFrameInfo(info);
  EXPECT_EQ(info, (TKktCommandFrameInfo{0, -1, "", true}));
  FillCommandFrameInfo(info, {});
  EXPECT_EQ(info, (TKktCommandFrameInfo{0, -1, "", true}));
  FillCommandFrameInfo(info, {0xFE, 0x01});
  EXPECT_EQ(info, (TKktCommandFrameInfo{2, 254, "FE01", false}));
  // 40 bytes exceed the 32-byte prefix limit: the prefix holds 32 * 2 = 64 digits, while Length
  // keeps the full 40.
  TBytes forty(40, 0xAB);
  FillCommandFrameInfo(info, forty);
  EXPECT_EQ(info.Length, 40);
  EXPECT_EQ(info.HexPrefix.size(), 64u);
  EXPECT_EQ(info.CommandCode, 0xAB);
}

TEST(KktCommandContextTest, KeepsCopiesAndTheirSummaries) {
  TBytes request = {0x41, 0x02};
  TKktDriverCommandContext c(nullptr, request, 900, nullptr);
  // Changing the caller's buffer after construction shows that the context holds its own copy.
  request[0] = 0;
  EXPECT_EQ(c.Request, (TBytes{0x41, 0x02}));
  EXPECT_EQ(c.RequestInfo.HexPrefix, "4102");
  EXPECT_TRUE(c.Response.empty());
  EXPECT_TRUE(c.ResponseInfo.IsEmpty);
  EXPECT_EQ(c.TimeoutMs, 900);
  EXPECT_EQ(c.ResultCode, 0);
  c.SetResponse({0x41, 0x00});
  EXPECT_EQ(c.ResponseInfo.CommandCode, 0x41);
}

// Records its calls in a trace it holds by reference, so the vector must outlive the subscriber.
class TCountingSubscriber : public IKktDriverCommandSubscriber {
 public:
  explicit TCountingSubscriber(std::vector<std::string>& Trace, std::string Name)
      : Trace(Trace), Name(std::move(Name)) {}
  void BeforeSend(TKktDriverCommandContext&) override {
    // The list may be used from inside a callback without deadlock.
    Trace.push_back(Name + ".before/" + std::to_string(GetCommandSubscriberCount()));
    if (Name == "boom") throw std::runtime_error("subscriber failed");
  }
  void AfterSend(TKktDriverCommandContext&) override { Trace.push_back(Name + ".after"); }
  std::vector<std::string>& Trace;
  std::string Name;
};

TEST(KktSubscriberListTest, NotifiesInOrderAndStopsAtAFailure) {
  std::vector<std::string> trace;
  auto a = std::make_shared<TCountingSubscriber>(trace, "a");
  auto boom = std::make_shared<TCountingSubscriber>(trace, "boom");
  auto c = std::make_shared<TCountingSubscriber>(trace, "c");
  RegisterCommandSubscriber(a);
  RegisterCommandSubscriber(boom);
  RegisterCommandSubscriber(c);
  TKktDriverCommandSubscriberList snapshot;
  SnapshotCommandSubscribers(snapshot);
  EXPECT_EQ(snapshot.size(), 3u);
  TKktDriverCommandContext ctx(nullptr, {}, 0, nullptr);
  // The second subscriber throws after writing its entry, so "c" gets no before call. The after
  // pass takes a fresh snapshot and reaches all three, which gives the five entries expected
  // below.
  EXPECT_THROW(NotifyCommandSubscribersBeforeSend(ctx), std::runtime_error);
  NotifyCommandSubscribersAfterSend(ctx);
  // Entries left in the process-wide list would keep a reference to this test's destroyed trace
  // and change the counts seen by later tests.
  UnregisterCommandSubscriber(a);
  UnregisterCommandSubscriber(boom);
  UnregisterCommandSubscriber(c);
  EXPECT_EQ(trace, (std::vector<std::string>{"a.before/3", "boom.before/3", "a.after", "boom.after",
                                             "c.after"}));
  EXPECT_EQ(GetCommandSubscriberCount(), 0);
}

}  // namespace
}  // namespace vessor
