// The desktop entry that makes the built program the user's handler of
// "tervanholt:" links.
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/process.h"

using namespace tervanholt;
namespace fs = std::filesystem;

namespace {

// Runs the install script with the private home as its environment and gives its exit code. A
// failed spawn, no end within 60 seconds or death by a signal gives -1, which no real exit code
// equals.
int install(const test_support::TempHome& home, const fs::path& program) {
  auto child = test_support::ChildProcess::spawn(
      "/bin/bash", {std::string(TERVANHOLT_SOURCE_DIR) + "/scripts/install-desktop-entry", program.string()}, home.env());
  if (!child) return -1;
  auto status = child->wait(std::chrono::seconds(60));
  return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

std::string read(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(DesktopEntry, NamesTheProgramForTheSchemeAndIsWrittenOnce) {
  test_support::TempHome home;
  const fs::path dir = fs::path(home.path()) / "build";
  fs::create_directories(dir);
  // Characters the Exec line must escape.
  const fs::path program = dir / "a\"b$c`d\\e%f";
  std::ofstream(program) << "#!/bin/sh\n";
  const fs::path entry = fs::path(home.path()) / ".local/share/applications/com.dunmere.tervanholt.desktop";

  ASSERT_EQ(install(home, program), 0);
  const std::string text = read(entry);
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\nName=Tervanholt\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nMimeType=x-scheme-handler/tervanholt;\n"), std::string::npos) << text;
  // Two layers of escaping meet here. Quoting puts a backslash before the quote, dollar, backtick
  // and backslash, then the entry's string rules double each backslash, so the single one in the
  // name becomes four in the file. The percent sign is doubled to keep "%f" from being read as a
  // field code.
  EXPECT_NE(text.find("\nExec=\"" + dir.string() + "/a\\\\\"b\\\\$c\\\\`d\\\\\\\\e%%f\" %u\n"), std::string::npos) << text;

  struct stat before{};
  ASSERT_EQ(::stat(entry.c_str(), &before), 0);
  ASSERT_EQ(install(home, program), 0);
  struct stat after{};
  ASSERT_EQ(::stat(entry.c_str(), &after), 0);
  // A replaced file would have a new inode, and one rewritten in place a new modification time, so
  // both are compared.
  EXPECT_EQ(after.st_ino, before.st_ino) << "an unchanged entry is left alone";
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  // Nothing else is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), fs::directory_iterator()), 1);

  // A program at another path changes the Exec line, so this time the existing entry must be
  // rewritten.
  const fs::path moved = dir / "tervanholt";
  std::ofstream(moved) << "#!/bin/sh\n";
  ASSERT_EQ(install(home, moved), 0);
  EXPECT_NE(read(entry).find("\nExec=\"" + moved.string() + "\" %u\n"), std::string::npos) << read(entry);
}

}  // namespace
