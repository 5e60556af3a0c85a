// Two real starts of the program on one private home: the second hands its
// argument to the first and ends, the first sends it to its front end.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "base/json.h"
#include "support/process.h"
#include "support/program_env.h"

using namespace tervanholt;
using base::Json;

namespace {

// The next protocol line that satisfies pred; null when none comes in time.
template <class Pred>
Json read_until(test_support::ChildProcess& child, Pred pred) {
  for (;;) {
    auto line = child.read_line(std::chrono::seconds(30));
    if (!line) return nullptr;
    auto j = Json::parse(*line, nullptr, false);
    if (pred(j)) return j;
  }
}

bool is_deep_link(const Json& j) { return j.is_object() && j.value("event", "") == "deep-link-received"; }

TEST(TwoStarts, TheSecondHandsItsUrlToTheFirstAndEnds) {
  test_support::ProgramEnv program_env;
  REQUIRE_PROGRAM_ENV(program_env);
  auto env = program_env.env();
  env["TERVANHOLT_SHELL"] = "headless";

  // Started with a URL of its scheme, the first start sends it as well.
  auto first = test_support::ChildProcess::spawn(TERVANHOLT_BINARY, {"tervanholt://launch/first?code=1"}, env);
  ASSERT_TRUE(first);
  EXPECT_EQ(read_until(*first, is_deep_link),
            Json::parse(R"({"event": "deep-link-received", "payload": "tervanholt://launch/first?code=1"})"));
  ASSERT_TRUE(first->write_line(R"({"id": 1, "cmd": "plugin:deep-link|get_current"})"));
  EXPECT_EQ(read_until(*first, [](const Json& j) { return j.contains("id"); }),
            Json::parse(R"({"id": 1, "ok": ["tervanholt://launch/first?code=1"]})"));

  auto second = test_support::ChildProcess::spawn(TERVANHOLT_BINARY, {"--flag", "tervanholt://second/cb?code=2#f"}, env);
  ASSERT_TRUE(second);
  auto status = second->wait(std::chrono::seconds(30));
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_FALSE(second->read_line(std::chrono::milliseconds(100))) << "the second start has no protocol of its own";

  EXPECT_EQ(read_until(*first, is_deep_link),
            Json::parse(R"({"event": "deep-link-received", "payload": "tervanholt://second/cb?code=2#f"})"));
  // Still the one instance: it answers as before.
  ASSERT_TRUE(first->write_line(R"({"id": 2, "cmd": "get_status"})"));
  EXPECT_EQ(read_until(*first, [](const Json& j) { return j.contains("id"); }), Json::parse(R"({"id": 2, "ok": "idle"})"));
  first->close_stdin();
  status = first->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

}  // namespace
