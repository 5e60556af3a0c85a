/*
 * Checks the page's scripts in two ways: by running node on them and by reading them as text. The
 * first three tests judge node by its exit status alone, since the helper hands back nothing of
 * its output. The last test needs no node: it gathers the ids in index.html with one regular
 * expression, the literal lookups in the scripts with another, and compares the two.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "support/process.h"
#include "support/requirement.h"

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

#define REQUIRE_NODE() REQUIRE_AVAILABLE(::access(kNode, X_OK) == 0, "nodejs", "scripts/packages-test.txt")

}  // namespace

TEST(PageScripts, EveryScriptParses) {
  REQUIRE_NODE();
  for (const auto& entry : std::filesystem::recursive_directory_iterator(TERVANHOLT_SOURCE_DIR "/dist")) {
    if (entry.path().extension() != ".js") continue;
    // --check parses a script without running it, so code that expects a browser can be checked
    // too.
    EXPECT_EQ(node({"--check", entry.path().string()}), 0) << entry.path();
  }
}

TEST(PageScripts, TheTransportShimKeepsItsContract) {
  REQUIRE_NODE();
  EXPECT_EQ(node({TERVANHOLT_SOURCE_DIR "/tests/config/ipc_shim.js", TERVANHOLT_SOURCE_DIR "/dist/js/ipc.js"}), 0);
}

// The page's rules (tests/page, one node test file per area of the page).
TEST(PageScripts, ThePageRulesHold) {
  REQUIRE_NODE();
  std::vector<std::string> args{"--test"};
  for (const auto& entry : std::filesystem::directory_iterator(TERVANHOLT_SOURCE_DIR "/tests/page")) {
    if (entry.path().string().ends_with(".test.js")) args.push_back(entry.path().string());
  }
  // The list already holds "--test", so a size above 1 means at least one file was found. Without
  // a file argument node would search for tests by itself, and the run could pass on something
  // else.
  ASSERT_GT(args.size(), 1u);
  EXPECT_EQ(node(args), 0) << "run: node --test tests/page/";
}

// Every element a script looks up by id is on the page.
TEST(PageScripts, EveryElementTheScriptsUseIsOnThePage) {
  auto read = [](const std::filesystem::path& p) {
    std::ifstream in(p);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  };
  const std::string page = read(TERVANHOLT_SOURCE_DIR "/dist/index.html");
  std::set<std::string> ids;
  // The raw string needs its own delimiter because the pattern contains a parenthesis followed by
  // a quote, which would end a plain one.
  const std::regex id_attr(R"re(\bid="([^"]+)")re");
  for (std::sregex_iterator it(page.begin(), page.end(), id_attr), end; it != end; ++it) {
    // insert reports false in second when the id is already in the set, which is how a duplicate
    // shows.
    EXPECT_TRUE(ids.insert((*it)[1]).second) << "id used twice: " << (*it)[1];
  }
  // Matches only single-quoted literals: T.$('record-error') yields record-error, while an id held
  // in a variable or in double quotes is not seen.
  const std::regex lookup(R"re(T\.(?:\$|showError)\('([^']+)')re");
  std::size_t lookups = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(TERVANHOLT_SOURCE_DIR "/dist")) {
    if (entry.path().extension() != ".js") continue;
    // The iterator points into this string, so it must be a named variable that outlives the loop.
    const std::string script = read(entry.path());
    for (std::sregex_iterator it(script.begin(), script.end(), lookup), end; it != end; ++it, ++lookups) {
      const std::string id = (*it)[1];
      // A lookup such as T.$('stat-' + key) yields just "stat-", which is no id. The skip goes by
      // prefix, so a complete stat- id is passed over as well and is covered only if its key is
      // listed below.
      if (id.find("stat-") == 0) continue;  // built from the statistics' keys below
      EXPECT_TRUE(ids.count(id)) << entry.path().filename() << " uses #" << id;
    }
  }
  // Guards the pattern itself: if the scripts changed their way of looking up elements, nothing
  // would match and the loop would pass without checking.
  EXPECT_GT(lookups, 20u);
  for (const char* key : {"pending", "uploading", "failed", "synced", "total"})
    EXPECT_TRUE(ids.count(std::string("stat-") + key)) << key;
}
