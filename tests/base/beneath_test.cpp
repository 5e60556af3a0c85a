/*
 * Checks open_folder_beneath on a real directory tree: each relative path either yields a
 * descriptor of a folder or fails with one exact errno value.
 */
#include "base/beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/process.h"

namespace fs = std::filesystem;
using tervanholt::base::open_folder_beneath;
using tervanholt::base::UniqueFd;

TEST(OpenFolderBeneath, ReachesOnlyRealFoldersBelowTheRoot) {
  tervanholt::test_support::TempHome home;
  const fs::path root = fs::path(home.path()) / "root";
  fs::create_directories(root / "a" / "b");
  fs::create_directories(fs::path(home.path()) / "outside");
  std::ofstream(root / "a" / "file") << "x";
  fs::create_symlink(fs::path(home.path()) / "outside", root / "a" / "link");
  // This link stays below the root and is still refused, so ELOOP does not depend on where a link
  // leads.
  fs::create_symlink("b", root / "a" / "inner_link");
  UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);

  // The empty path opens the root itself. "../root" fails with EXDEV although it would lead back
  // to the root, and "a/../.." because its second step climbs above it.
  struct Case {
    std::string relative;
    int error;  // 0: opened
  } cases[] = {
      {"", 0},           {"a", 0},         {"a/b", 0},          {"a/link", ELOOP}, {"a/inner_link", ELOOP},
      {"a/file", ENOTDIR}, {"a/missing", ENOENT}, {"../root", EXDEV}, {"a/../..", EXDEV},
  };
  for (const auto& c : cases) {
    auto opened = open_folder_beneath(dir.get(), c.relative);
    if (c.error == 0) {
      ASSERT_TRUE(opened) << c.relative << ": " << opened.error();
      struct stat st{};
      ASSERT_EQ(::fstat(opened->get(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.relative;
    } else {
      ASSERT_FALSE(opened) << c.relative;
      EXPECT_EQ(opened.error(), c.error) << c.relative;
    }
  }
}
