// One executable, two fronts: the window where there is a display to show it
// on, the JSON-lines front where there is none or where it is asked for.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <thread>

#include "base/json.h"
#include "support/answer_line.h"
#include "screen_capture.h"
#include "support/eventually.h"
#include "support/private_display.h"
#include "support/process.h"
#include "support/program_env.h"

using tervanholt::base::Json;
using tervanholt::test_support::ChildProcess;
using tervanholt::test_support::PrivateDisplay;
using tervanholt::test_support::ProgramEnv;

namespace {

constexpr const char* kTitle = "Tervanholt";

enum class Display { None, Private, Unreachable };

struct Case {
  const char* name;
  Display display;
  const char* shell;  // TERVANHOLT_SHELL, or null when unset
  bool window;        // the desktop front is expected
  bool by_signal = false;  // the window's program is ended by SIGTERM, not its close button
};

class FrontChoice : public ::testing::TestWithParam<Case> {};

}  // namespace

TEST_P(FrontChoice, FollowsTheDisplayAndTheSetting) {
  const Case& c = GetParam();
  if (!PrivateDisplay::available()) {
    const char* ci = std::getenv("CI");
    if (ci && std::string(ci) == "true") FAIL() << "Xvfb is needed (scripts/packages.txt)";
    GTEST_SKIP() << "needs Xvfb";
  }
  ProgramEnv program_env;
  REQUIRE_PROGRAM_ENV(program_env);
  // A display runs in every case, so a window shown where none belongs is seen.
  PrivateDisplay display;
  ASSERT_TRUE(display.start());
  auto env = program_env.env();
  env.erase("DISPLAY");
  env.erase("WAYLAND_DISPLAY");
  env.erase("TERVANHOLT_SHELL");
  env["GDK_BACKEND"] = "x11";
  env["NO_AT_BRIDGE"] = "1";
  if (c.display == Display::Private) env["DISPLAY"] = display.name();
  if (c.display == Display::Unreachable) env["DISPLAY"] = ":4095";
  if (c.shell) env["TERVANHOLT_SHELL"] = c.shell;

  auto child = ChildProcess::spawn(TERVANHOLT_BINARY, {}, env);
  ASSERT_TRUE(child);
  if (c.window) {
    ASSERT_TRUE(tervanholt::test_support::eventually(
        [&] { return desktop_test::count_windows(display.name(), kTitle).value_or(0) == 1; },
        std::chrono::seconds(30)));
    // The close button of the idle window ends the program as a success, and
    // so does a log-out's signal, through the same exit handling.
    if (c.by_signal) child->kill(SIGTERM);
    else ASSERT_TRUE(desktop_test::request_close(display.name(), kTitle));
  } else {
    ASSERT_TRUE(child->write_line(R"({"id": 1, "cmd": "get_status", "args": {}})"));
    auto line = tervanholt::test_support::read_answer_line(*child);
    ASSERT_TRUE(line) << "no answer on the JSON-lines front";
    EXPECT_EQ(Json::parse(*line), (Json{{"id", 1}, {"ok", "idle"}}));
    EXPECT_EQ(desktop_test::count_windows(display.name(), kTitle).value_or(1), 0u);
    child->close_stdin();
  }
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

INSTANTIATE_TEST_SUITE_P(Fronts, FrontChoice,
                         ::testing::Values(Case{"NoDisplay", Display::None, nullptr, false},
                                           Case{"UnreachableDisplay", Display::Unreachable, nullptr, false},
                                           Case{"DisplayButHeadlessAskedFor", Display::Private, "headless", false},
                                           Case{"Display", Display::Private, nullptr, true},
                                           Case{"DisplayEndedBySignal", Display::Private, nullptr, true, true}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });
