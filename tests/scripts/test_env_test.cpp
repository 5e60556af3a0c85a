#include <sys/wait.h>

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/program_env.h"
#include "support/requirement.h"

using namespace tervanholt;
namespace fs = std::filesystem;

namespace {

std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) out.insert(fs::relative(e.path(), root).string());
  return out;
}

}  // namespace

// The test run's sound server and its clients keep everything they write in
// their private folder: the HOME of whoever runs the tests stays untouched.
TEST(TestEnvScript, TheTestSoundServerLeavesHomeUntouched) {
  REQUIRE_AVAILABLE(test_support::ProgramEnv::available(), "pulseaudio and pactl", "scripts/packages-test.txt");
  test_support::TempHome home;
  auto env = home.env();
  for (auto it = env.begin(); it != env.end();) {
    it = it->first.rfind("PULSE_", 0) == 0 ? env.erase(it) : std::next(it);
  }
  // Without XDG_CONFIG_HOME a careless client writes straight into ~/.config.
  env.erase("XDG_CONFIG_HOME");
  const auto before = tree(home.path());
  auto child = test_support::ChildProcess::spawn(
      "/bin/bash",
      {"-c",
       "source \"$0/scripts/test-env.sh\" && start_test_services >&2 && pactl info >/dev/null && echo up; "
       "stop_test_services",
       TERVANHOLT_SOURCE_DIR},
      env);
  ASSERT_TRUE(child);
  EXPECT_EQ(child->read_line(), "up");
  const auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_EQ(tree(home.path()), before);
}
