#include <algorithm>

#include <gtest/gtest.h>

#include "base/json.h"
#include "support/answer_line.h"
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
  ASSERT_TRUE(child->write_line(""));
  ASSERT_TRUE(child->write_line(" \t\r"));
  // Lines that cannot be run get an error and run nothing.
  ASSERT_TRUE(child->write_line(R"({"cmd": "get_status"})"));
  ASSERT_TRUE(child->write_line(R"({"id": 5, "cmd": "get_status", "args": "x"})"));
  ASSERT_TRUE(child->write_line(R"({"id": 6, "cmd": "get_status", "args": [1]})"));
  ASSERT_TRUE(child->write_line(R"({"id": 7, "cmd": "get_status", "window": null, "args": null})"));
  ASSERT_TRUE(child->write_line(R"({"id": 8, "cmd": "get_status", "args": {"x": )" + std::string(100'000, '[') +
                                std::string(100'000, ']') + "}}"));
  child->close_stdin();
  std::map<std::string, Json> answers;
  std::vector<Json> unnamed;
  for (int i = 0; i < 11; ++i) {
    auto line = test_support::read_answer_line(*child);
    ASSERT_TRUE(line) << "answer " << i << " missing";
    auto j = Json::parse(*line);
    if (j["id"].is_null()) unnamed.push_back(j);
    else answers[j["id"].dump()] = j;
  }
  EXPECT_TRUE(answers["1"].contains("ok") || answers["1"].contains("err"));
  EXPECT_EQ(answers["\"two\""]["err"], "command no_such_command not found");
  EXPECT_EQ(answers["3"]["err"], "command get_capture_error not allowed for window oauth");
  // "not json", the two blank lines, the line without an id, the deep one
  ASSERT_EQ(unnamed.size(), 5u);
  for (const auto& j : unnamed) EXPECT_TRUE(j.contains("err")) << j.dump();
  EXPECT_EQ(std::count_if(unnamed.begin(), unnamed.end(),
                          [](const Json& j) { return j["err"] == "invalid request line: the line is blank"; }),
            2);
  EXPECT_EQ(answers["5"]["err"], "invalid request line: \"args\" must be an object");
  EXPECT_EQ(answers["6"]["err"], "invalid request line: \"args\" must be an object");
  EXPECT_EQ(answers["7"]["ok"], "idle");
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_FALSE(test_support::read_answer_line(*child, std::chrono::milliseconds(100)));  // no other answer
}
