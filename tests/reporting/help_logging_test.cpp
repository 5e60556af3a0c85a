#include <stdlib.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/help.h"
#include "app/logging.h"
#include "app/worker_switch.h"
#include "base/log.h"

using namespace tervanholt;

TEST(Help, AskedForByEitherSpellingAnywhereAfterTheProgram) {
  struct Case {
    std::vector<std::string> args;
    bool want;
  } cases[] = {
      {{"tervanholt", "--help"}, true},
      {{"tervanholt", "-h"}, true},
      {{"tervanholt", "x", "--help", "y"}, true},
      {{"tervanholt"}, false},
      {{"--help"}, false},  // the program path is not an argument
      {{"tervanholt", "--HELP"}, false},
      {{"tervanholt", "--help=1"}, false},
      {{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(app::asks_for_help(c.args), c.want) << testing::PrintToString(c.args);
}

TEST(Help, TellsHowToStartTheProgram) {
  const std::string text = app::help_text();
  EXPECT_THAT(text, testing::HasSubstr("TERVANHOLT_SHELL=headless tervanholt"));
  EXPECT_THAT(text, testing::HasSubstr("desktop window"));
  EXPECT_THAT(text, testing::HasSubstr("1.1.3"));
  // The worker switch is the program's own business.
  EXPECT_THAT(text, testing::Not(testing::HasSubstr("worker")));
}

// Each case runs in a child, since the process logger is installed once.
TEST(Logging, TheFirstLineOfAStartAtInfoLevel) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto start = [](const char* level) {
    if (level) ::setenv("SPDLOG_LEVEL", level, 1);
    else ::unsetenv("SPDLOG_LEVEL");
    app::start_logging();
    base::logger("tervanholt_lib::upload::queue").error("an error line");
    base::logger("tervanholt_lib::upload::queue").flush();
    ::_exit(0);
  };
  EXPECT_EXIT(start("info"), testing::ExitedWithCode(0),
              "\\[tervanholt_lib\\] \\[info\\] Tervanholt starting up\n.*\\[tervanholt_lib::upload::queue\\] \\[error\\] an error line");
  // Without a level only errors are written.
  EXPECT_EXIT(start(nullptr), testing::ExitedWithCode(0),
              "^[^\n]*\\[tervanholt_lib::upload::queue\\] \\[error\\] an error line\n$");
}

TEST(Arguments, CollectedAsTextProgramPathIncluded) {
  char a0[] = "tervanholt", a1[] = "--transcribe-worker";
  char* argv[] = {a0, a1, nullptr};
  EXPECT_EQ(app::collect_args(2, argv), (std::vector<std::string>{"tervanholt", "--transcribe-worker"}));
}
