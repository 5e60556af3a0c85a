/*
 * Builds small dist folders in a temporary home, runs the asset generator on them as a child
 * process and searches the C++ text it writes for paths, blobs and digests. The generated table is
 * not compiled here, so the checks rest on its spelling. A change to how the generator names its
 * blobs or digest list needs the same change in the searched strings.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/process.h"

namespace fs = std::filesystem;

namespace {

// Streams do not create folders, so the parents come first. The temporary stream closes at the end
// of its statement, which puts the bytes on disk before a generator starts.
void write(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the generator; its exit status.
int embed(const fs::path& dist, const fs::path& out) {
  const pid_t pid = tervanholt::test_support::spawn_quiet({TH_EMBED_ASSETS, dist.string(), out.string()}, {}, {});
  if (pid < 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // -1 stands for a failed start and for death by a signal; it lies outside the 0 to 255 that
  // WEXITSTATUS yields.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(EmbedAssets, TakesWebFilesByRuleAndNothingElse) {
  tervanholt::test_support::TempHome tmp;
  const fs::path dist = fs::path(tmp.path()) / "dist";
  write(dist / "index.html", "<!doctype html>");
  write(dist / "js/app.js", "let a = 1;");
  write(dist / "img/a.png", "same bytes");
  write(dist / "img/b.png", "same bytes");
  // Droppings and things outside the rule.
  write(dist / ".DS_Store", "x");
  write(dist / "js/.DS_Store", "x");
  write(dist / "js/app.js~", "x");
  write(dist / "js/.app.js.swp", "x");
  write(dist / "js/#app.js#", "x");
  write(dist / "js/app.js.orig", "x");
  write(dist / ".hidden/secret.js", "x");
  write(dist / "notes.md", "x");
  write(fs::path(tmp.path()) / "outside.txt", "outside");
  fs::create_symlink(fs::path(tmp.path()) / "outside.txt", dist / "leak.txt");
  // This link leads to the folder that holds dist itself, so following it would reach outside.txt
  // and come round to dist again.
  fs::create_directory_symlink(fs::path(tmp.path()), dist / "linked");

  const fs::path out = fs::path(tmp.path()) / "table.cpp";
  ASSERT_EQ(embed(dist, out), 0);
  const std::string code = read(out);
  // The quotes are part of the search, so a path counts only as a whole string literal; the strays
  // below are bare fragments and match anywhere.
  for (const char* path : {"\"/index.html\"", "\"/js/app.js\"", "\"/img/a.png\"", "\"/img/b.png\""})
    EXPECT_NE(code.find(path), std::string::npos) << path;
  for (const char* stray : {"DS_Store", "app.js~", "swp", "#app", ".orig", "secret", "notes.md", "leak", "linked",
                            "outside"})
    EXPECT_EQ(code.find(stray), std::string::npos) << stray;
  // The two identical images share one blob: three blobs for four files.
  std::size_t blobs = 0;
  for (std::size_t at = code.find("unsigned char kBlob"); at != std::string::npos;
       at = code.find("unsigned char kBlob", at + 1))
    ++blobs;
  EXPECT_EQ(blobs, 3u);
  // One script, one digest of the CSP form.
  EXPECT_NE(code.find("kScriptDigests, 1}"), std::string::npos);
  EXPECT_NE(code.find("\"'sha256-"), std::string::npos);
}

TEST(EmbedAssets, ADistWithoutAPageFailsAndLeavesTheOldTable) {
  tervanholt::test_support::TempHome tmp;
  const fs::path dist = fs::path(tmp.path()) / "dist";
  write(dist / "js/app.js", "1");
  const fs::path out = fs::path(tmp.path()) / "table.cpp";
  // Known content in place beforehand shows whether a failed run truncates or replaces the table.
  write(out, "old");
  EXPECT_NE(embed(dist, out), 0);
  EXPECT_EQ(read(out), "old");
  EXPECT_NE(embed(fs::path(tmp.path()) / "missing", out), 0);
  EXPECT_EQ(read(out), "old");
}
