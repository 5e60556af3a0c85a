/*
 * Starts the real program as a child process and exchanges JSON lines with it: one request on its
 * input, one answer on its output. It covers what needs a real process, namely the exit code and a
 * restart that keeps the streams. Requests go one at a time, because the next line read is taken
 * as the answer.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <optional>

#include "base/json.h"
#include "support/process.h"
#include "support/program_env.h"

using namespace tervanholt;
using base::Json;

namespace {

std::unique_ptr<test_support::ChildProcess> start(test_support::ProgramEnv& program_env) {
  auto env = program_env.env();
  env["TERVANHOLT_SHELL"] = "headless";
  return test_support::ChildProcess::spawn(TERVANHOLT_BINARY, {}, env);
}

Json answer(test_support::ChildProcess& child) {
  // Without a line the result is JSON null, so the caller's comparison fails instead of the parser
  // throwing.
  auto line = child.read_line();
  if (!line) return nullptr;
  return Json::parse(*line);
}

}  // namespace

TEST(ProgramPlugins, ExitEndsTheProgramWithItsCodeWhileInputStaysOpen) {
  test_support::ProgramEnv program_env;
  REQUIRE_PROGRAM_ENV(program_env);
  auto child = start(program_env);
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->write_line(R"({"id": 1, "cmd": "plugin:app|version"})"));
  EXPECT_EQ(answer(*child), Json::parse(R"({"id": 1, "ok": "1.1.3"})"));
  // The refused exit comes first: the program must survive it to answer request 3.
  ASSERT_TRUE(child->write_line(R"({"id": 2, "cmd": "plugin:process|exit", "window": "oauth"})"));
  EXPECT_EQ(answer(*child)["err"], "command plugin:process|exit not allowed for window oauth");
  ASSERT_TRUE(child->write_line(R"({"id": 3, "cmd": "plugin:process|exit", "args": {"code": 3}})"));
  EXPECT_EQ(answer(*child), Json::parse(R"({"id": 3, "ok": null})"));
  // The input has not been closed, so the end can only come from the exit command.
  auto status = child->wait();
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 3);
}

TEST(ProgramPlugins, RestartStartsTheProgramAgainOnTheSameStreams) {
  test_support::ProgramEnv program_env;
  REQUIRE_PROGRAM_ENV(program_env);
  auto child = start(program_env);
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->write_line(R"({"id": 1, "cmd": "plugin:process|restart"})"));
  EXPECT_EQ(answer(*child), Json::parse(R"({"id": 1, "ok": null})"));
  // The same process, started afresh, answers on the same protocol stream.
  // A line may reach the ending program's reader and be lost, so ask until
  // the new start answers.
  std::optional<std::string> line;
  // Ids 2 to 59 give at most 58 tries of up to a second each. The answer may belong to an earlier
  // try, so only its "ok" is compared, not its id.
  for (int id = 2; id < 60 && !line; ++id) {
    ASSERT_TRUE(child->write_line(Json({{"id", id}, {"cmd", "get_status"}}).dump()));
    line = child->read_line(std::chrono::seconds(1));
  }
  ASSERT_TRUE(line);
  EXPECT_EQ(Json::parse(*line)["ok"], "idle");
  // End of input is the ordinary way out, with status 0, and shows that the restarted program
  // still follows it.
  child->close_stdin();
  auto status = child->wait();
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}
