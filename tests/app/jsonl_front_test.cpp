#include <algorithm>

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "support/answer_line.h"
#include "support/process.h"
#include "support/program_env.h"

using namespace tervanholt;
using base::Json;

namespace {

// The program with its headless front, in its own HOME, XDG folders and services.
std::unique_ptr<test_support::ChildProcess> spawn_headless(const test_support::ProgramEnv& program_env) {
  auto env = program_env.env();
  env["TERVANHOLT_SHELL"] = "headless";
  return test_support::ChildProcess::spawn(TERVANHOLT_BINARY, {}, env);
}

}  // namespace

TEST(JsonLinesFront, AnswersEveryRequestThenExitsAtEndOfInput) {
  test_support::ProgramEnv program_env;
  REQUIRE_PROGRAM_ENV(program_env);
  auto child = spawn_headless(program_env);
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

// Answers are matched by their id text, so the id goes back exactly as sent;
// a NUL byte is one more byte of its line, which is answered.
TEST(JsonLinesFront, AnswersWithTheIdAsSentAndTakesANulAsAByte) {
  using namespace std::string_literals;
  test_support::ProgramEnv program_env;
  REQUIRE_PROGRAM_ENV(program_env);
  auto child = spawn_headless(program_env);
  ASSERT_TRUE(child);
  // One at a time, so that each answer belongs to the line just sent.
  auto ask = [&](const std::string& line) {
    EXPECT_TRUE(child->write_line(line));
    auto answer = test_support::read_answer_line(*child);
    EXPECT_TRUE(answer) << "no answer to " << line;
    return answer.value_or("");
  };
  EXPECT_EQ(ask(R"({"id": 18446744073709551617, "cmd": "get_status"})"), R"({"id":18446744073709551617,"ok":"idle"})");
  EXPECT_EQ(ask(R"({"id": 123456789012345678901234567890, "cmd": "get_status"})"),
            R"({"id":123456789012345678901234567890,"ok":"idle"})");
  EXPECT_EQ(ask(R"({"id": 1.50, "cmd": "get_status"})"), R"({"id":1.50,"ok":"idle"})");
  EXPECT_EQ(ask(R"({"id": -7, "cmd": "get_status"})"), R"({"id":-7,"ok":"idle"})");
  EXPECT_EQ(ask(R"({"id": "s", "cmd": "get_status"})"), R"({"id":"s","ok":"idle"})");
  EXPECT_EQ(ask(R"({"id": 18446744073709551617, "cmd": "no_such_command"})"),
            R"({"id":18446744073709551617,"err":"command no_such_command not found"})");

  for (const std::string& line : {"{\"id\": 2, \"cmd\": \"get_status\"}\0{\"id\": 3, \"cmd\": \"get_status\"}"s,
                                 "{\"id\": 4, \"cmd\": \"get_status\", \"args\": {\"x\": \"a\0b\"}}"s,
                                 "{\"id\": 5, \"cmd\": \"get_\0status\"}"s}) {
    const auto answer = Json::parse(ask(line), nullptr, false);
    ASSERT_TRUE(answer.is_object());
    EXPECT_EQ(answer["id"], nullptr) << answer.dump();
    EXPECT_NE(answer.value("err", "").find("NUL"), std::string::npos) << answer.dump();
  }
  // Escaped, a NUL is part of the command's name, which then names no command.
  EXPECT_EQ(ask(R"({"id": 6, "cmd": "get_status\u0000"})"), R"({"id":6,"err":"command get_status\u0000 not found"})");
  EXPECT_EQ(ask(R"({"id": 7, "cmd": "get_status"})"), R"({"id":7,"ok":"idle"})");

  // A request with 200,000 argument keys is read in one pass (its speed is
  // measured by bench/request_line); the command takes the key it needs.
  std::string many = R"({"id": 8, "cmd": "get_recovery_info", "args": {)";
  for (int i = 0; i < 200'000; ++i) many += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  many += R"("projectId": "p"}})";
  EXPECT_EQ(ask(many), R"({"id":8,"ok":null})");

  child->close_stdin();
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status));
}
