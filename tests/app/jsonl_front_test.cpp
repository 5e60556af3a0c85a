#include <gtest/gtest.h>

#include "base/json.h"
#include "support/process.h"
#include "support/program_env.h"

using namespace tervanholt;
using base::Json;

TEST(JsonLinesFront, AnswersEveryRequestThenExitsAtEndOfInput) {
  test_support::ProgramEnv program_env;
  REQUIRE_PROGRAM_ENV(program_env);
  auto env = program_env.env();
  env["TERVANHOLT_SHELL"] = "headless";
  auto child = test_support::ChildProcess::spawn(TERVANHOLT_BINARY, {}, env);
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->write_line(R"({"id": 1, "cmd": "get_status", "args": {}})"));
  ASSERT_TRUE(child->write_line(R"({"id": "two", "cmd": "no_such_command"})"));
  ASSERT_TRUE(child->write_line(R"({"id": 3, "cmd": "get_capture_error", "window": "oauth"})"));
  ASSERT_TRUE(child->write_line("not json"));
  child->close_stdin();
  std::map<std::string, Json> answers;
  for (int i = 0; i < 4; ++i) {
    auto line = child->read_line();
    ASSERT_TRUE(line) << "answer " << i << " missing";
    auto j = Json::parse(*line);
    answers[j["id"].dump()] = j;
  }
  EXPECT_TRUE(answers["1"].contains("ok") || answers["1"].contains("err"));
  EXPECT_EQ(answers["\"two\""]["err"], "command no_such_command not found");
  EXPECT_EQ(answers["3"]["err"], "command get_capture_error not allowed for window oauth");
  EXPECT_TRUE(answers["null"].contains("err"));
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_FALSE(child->read_line(std::chrono::milliseconds(100)));  // nothing else on the protocol stream
}
