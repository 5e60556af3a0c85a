#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "support/process.h"

namespace {

const char* kNode = "/usr/bin/node";

// Runs node with these arguments; its exit status, or -1.
int node(const std::vector<std::string>& args) {
  std::vector<std::string> argv{kNode};
  argv.insert(argv.end(), args.begin(), args.end());
  const pid_t pid = tervanholt::test_support::spawn_quiet(argv, {}, {});
  if (pid < 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

#define REQUIRE_NODE()                                                            \
  do {                                                                            \
    if (::access(kNode, X_OK) != 0) {                                             \
      const char* ci_ = std::getenv("CI");                                        \
      if (ci_ && std::string(ci_) == "true") FAIL() << "nodejs is needed (scripts/packages.txt)"; \
      GTEST_SKIP() << "needs nodejs";                                             \
    }                                                                             \
  } while (0)

}  // namespace

TEST(PageScripts, EveryScriptParses) {
  REQUIRE_NODE();
  for (const auto& entry : std::filesystem::recursive_directory_iterator(TERVANHOLT_SOURCE_DIR "/dist")) {
    if (entry.path().extension() != ".js") continue;
    EXPECT_EQ(node({"--check", entry.path().string()}), 0) << entry.path();
  }
}

TEST(PageScripts, TheTransportShimKeepsItsContract) {
  REQUIRE_NODE();
  EXPECT_EQ(node({TERVANHOLT_SOURCE_DIR "/tests/config/ipc_shim.js", TERVANHOLT_SOURCE_DIR "/dist/js/ipc.js"}), 0);
}
