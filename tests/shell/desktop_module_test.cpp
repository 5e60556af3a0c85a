// The desktop front's module runs its code as it is loaded, so the program
// loads only one that nobody but root and the program's owner could have put
// there or changed.
#include "shell/desktop_module.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/process.h"

namespace fs = std::filesystem;
using tervanholt::shell::DesktopModuleError;
using tervanholt::shell::module_refusal;
using tervanholt::shell::open_module_file;

namespace {

struct stat status(mode_t mode, uid_t uid) {
  struct stat st {};
  st.st_mode = mode;
  st.st_uid = uid;
  return st;
}

}  // namespace

TEST(ModuleRefusal, OnlyRootOrTheOwnerCouldHavePutItThere) {
  constexpr uid_t owner = 1000;
  struct Case {
    const char* name;
    struct stat folder;
    struct stat file;
    std::optional<std::string> refusal;
  } cases[] = {
      {"root's, as installed", status(S_IFDIR | 0755, 0), status(S_IFREG | 0644, 0), std::nullopt},
      {"the owner's build", status(S_IFDIR | 0700, owner), status(S_IFREG | 0755, owner), std::nullopt},
      {"the owner's, in root's folder", status(S_IFDIR | 0755, 0), status(S_IFREG | 0755, owner), std::nullopt},
      {"another user's file", status(S_IFDIR | 0755, owner), status(S_IFREG | 0755, 1001),
       "it belongs to user 1001, who is neither root nor the program's owner"},
      {"writable by its group", status(S_IFDIR | 0755, owner), status(S_IFREG | 0775, owner),
       "its group or others may change it"},
      {"writable by others", status(S_IFDIR | 0755, 0), status(S_IFREG | 0646, 0), "its group or others may change it"},
      {"a FIFO", status(S_IFDIR | 0755, owner), status(S_IFIFO | 0644, owner), "it is not a regular file"},
      {"a folder", status(S_IFDIR | 0755, owner), status(S_IFDIR | 0755, owner), "it is not a regular file"},
      {"a link", status(S_IFDIR | 0755, owner), status(S_IFLNK | 0777, owner), "it is a symbolic link"},
      {"in another user's folder", status(S_IFDIR | 0755, 1001), status(S_IFREG | 0755, owner),
       "its folder belongs to user 1001, who is neither root nor the program's owner"},
      {"in a folder its group may write to", status(S_IFDIR | 0775, owner), status(S_IFREG | 0755, owner),
       "its folder's group or others may put files in it"},
      {"in a folder like /tmp", status(S_IFDIR | 01777, 0), status(S_IFREG | 0755, owner),
       "its folder's group or others may put files in it"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(module_refusal(c.folder, c.file, owner), c.refusal) << c.name;
  }
}

// The checks look at what was opened, never at where a link leads, and a
// FIFO in the module's place does not block the start.
TEST(OpenModuleFile, RefusesWhatIsNotTheOwnersOwnRegularFile) {
  tervanholt::test_support::TempHome home;
  const fs::path root(home.path());
  std::ofstream(root / "real.so") << "a library";
  fs::permissions(root / "real.so", fs::perms(0755));
  fs::permissions(root, fs::perms(0755));
  enum class Plant { File, GroupWritableFile, OpenFolder, Link, Fifo, Folder, Nothing };
  struct Case {
    const char* name;
    Plant plant;
    std::optional<DesktopModuleError::Kind> error;  // none: opened
    std::string detail;
  } cases[] = {
      {"the owner's file", Plant::File, std::nullopt, ""},
      {"writable by its group", Plant::GroupWritableFile, DesktopModuleError::Kind::Untrusted,
       "its group or others may change it"},
      {"in a folder anyone may write to", Plant::OpenFolder, DesktopModuleError::Kind::Untrusted,
       "its folder's group or others may put files in it"},
      {"a link to a library", Plant::Link, DesktopModuleError::Kind::Untrusted, "it is a symbolic link"},
      {"a FIFO", Plant::Fifo, DesktopModuleError::Kind::Untrusted, "it is not a regular file"},
      {"a folder", Plant::Folder, DesktopModuleError::Kind::Untrusted, "it is not a regular file"},
      {"missing", Plant::Nothing, DesktopModuleError::Kind::Open, "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = root / "program";
    fs::remove_all(folder);
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms(c.plant == Plant::OpenFolder ? 0777 : 0755));
    const fs::path module = folder / "libtervanholt-desktop.so";
    switch (c.plant) {
      case Plant::File:
      case Plant::OpenFolder:
      case Plant::GroupWritableFile:
        fs::copy_file(root / "real.so", module);
        fs::permissions(module, fs::perms(c.plant == Plant::GroupWritableFile ? 0775 : 0755));
        break;
      case Plant::Link:
        fs::create_symlink(root / "real.so", module);
        break;
      case Plant::Fifo:
        ASSERT_EQ(::mkfifo(module.c_str(), 0644), 0);
        break;
      case Plant::Folder:
        fs::create_directory(module);
        break;
      case Plant::Nothing:
        break;
    }
    auto opened = open_module_file(module, ::geteuid());
    if (c.error) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().kind, *c.error);
      EXPECT_EQ(opened.error().detail, c.detail);
      EXPECT_EQ(opened.error().file, module);
    } else {
      ASSERT_TRUE(opened) << opened.error().message();
      EXPECT_TRUE(*opened);
    }
  }
  const DesktopModuleError refused{DesktopModuleError::Kind::Untrusted, "/opt/t/lib.so", "it is a symbolic link"};
  EXPECT_EQ(refused.message(), "the desktop front /opt/t/lib.so is not loaded: it is a symbolic link");
}
