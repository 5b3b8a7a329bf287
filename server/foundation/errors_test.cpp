/*
 * Checks the error data builders by comparing their dumped JSON as exact text, so member order and
 * left-out members count as much as values. A second test covers the copying of partial results
 * and the code, message and data that exceptions carry.
 */
#include "server/foundation/errors.h"

#include <gtest/gtest.h>

namespace vessor {
namespace {

TEST(ErrorDataTest, BuildersWriteExactMembersInOrder) {
  // Each case pairs a builder's result with the expected text. The sentinels are covered from both
  // sides: an attached session count of 0 appears in "busy full", while -1 is absent from "busy
  // empty".
  struct Case {
    const char* Name;
    TJson Got;
    const char* Want;
  } cases[] = {
      {"busy empty", BuildBusyErrorData("", "", "", "", false, false, "", -1, std::nullopt, ""),
       R"({"reason":"","busy":true})"},
      {"busy full",
       BuildBusyErrorData("server_task", "k1", "tcp|x", "send", true, true, "s1", 0,
                          TJson{{"task_id", "t"}}, "t9"),
       R"({"reason":"server_task","busy":true,"kkt_id":"k1","connection_key":"tcp|x","operation":"send","bypass":true,"shared":true,"owner_session_id":"s1","attached_session_count":0,"task_id":"t9","current_task":{"task_id":"t"}})"},
      {"not found", BuildNotFoundErrorData("id", "", "c"), R"({"reason":"id","connection_key":"c"})"},
      {"no connection bare", BuildNoConnectionErrorData("send_failed", "", "", "", -1, "", -1, nullptr),
       R"({"reason":"send_failed","result_code":-1,"result_description":""})"},
      {"already registered", BuildAlreadyRegisteredErrorData("", "", ""),
       R"({"existing_id":"","existing_name":"","connection_key":""})"},
      {"limit", BuildLimitErrorData("http_rate", 0, -1, "", "127.0.0.1", ""),
       R"({"limit_kind":"http_rate","limit":0,"client_ip":"127.0.0.1"})"},
      {"task", BuildTaskErrorData("task", "", ""), R"({"reason":"task","task_id":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(DumpJson(c.Got), c.Want) << c.Name;
}

TEST(ErrorDataTest, PartialResultsAreCopiedAndExceptionsCarryData) {
  TJson partial = TJson::array({TJson{{"result_code", 0}}});
  TJson data = BuildNoConnectionErrorData("send_failed", "k", "", "sendCommand", -1, "lost", 2, &partial);
  // Emptying the source after the build proves that the data holds its own copy; a reference would
  // dump an empty array below.
  partial.clear();
  EXPECT_EQ(DumpJson(data),
            R"({"reason":"send_failed","kkt_id":"k","operation":"sendCommand","result_code":-1,"result_description":"lost","failed_command_index":2,"partial_results":[{"result_code":0}]})");
  try {
    // Thrown as the derived type and caught as the base by reference, as a general handler would
    // do it.
    throw EKktLockedException("KKT is locked", TJson{{"locked", true}});
  } catch (const EVessorException& e) {
    EXPECT_EQ(e.Code, kRpcKktLocked);
    EXPECT_STREQ(e.what(), "KKT is locked");
    // ASSERT ends the test here if there is no data, before the next line dereferences it.
    ASSERT_TRUE(e.Data.has_value());
    EXPECT_EQ(DumpJson(*e.Data), R"({"locked":true})");
  }
  EVessorException plain(kRpcInternalError, "x");
  EXPECT_FALSE(plain.Data.has_value());
}

}  // namespace
}  // namespace vessor
