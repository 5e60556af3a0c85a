/*
 * Checks how open_own_folder, own_file_size and open_own_file treat whatever already lies at a
 * name. Each table row clears the name "x", plants one kind of entry there, calls the function
 * with a directory descriptor and an expected owner, and compares the result, the error text and
 * what remains. The fixture also keeps a file and a folder outside that directory. They are
 * compared after each row, so an operation that went through a planted link would show there.
 */
#include "base/own_entries.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "support/process.h"

namespace fs = std::filesystem;
using namespace tervanholt::base;

namespace {

// lstat describes the entry itself, so a symbolic link gives its own mode, 0777 on Linux, and not
// that of its target. A missing entry gives 0.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A folder to plant things in, and a victim outside it that nothing may reach.
class Planting : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "outside");
    std::ofstream(root_ / "outside" / "victim") << "the user's own file";
    // The modes are set explicitly because the umask shapes those of new entries, and the later
    // comparison is exact.
    fs::permissions(root_ / "outside" / "victim", fs::perms(0644));
    fs::permissions(root_ / "outside", fs::perms(0755));
    fs::create_directories(inside_);
    dir_ = UniqueFd(::open(inside_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir_);
  }

  // The victim and the folder outside are as they were.
  void expect_outside_untouched() const {
    EXPECT_EQ(read_text(root_ / "outside" / "victim"), "the user's own file");
    EXPECT_EQ(mode_of(root_ / "outside" / "victim"), 0644u);
    EXPECT_EQ(mode_of(root_ / "outside"), 0755u);
  }

  // Members are initialised in this order: root_ needs home_, and inside_ needs root_. In reverse,
  // dir_ closes before home_ is destroyed.
  tervanholt::test_support::TempHome home_;
  const fs::path root_ = fs::path(home_.path());
  const fs::path inside_ = root_ / "inside";
  UniqueFd dir_;
};

// What is planted under the name "x" in the folder.
enum class Plant { Nothing, File, Folder, LinkToFile, LinkToFolder, Fifo };

// Files and folders get fixed modes whatever the umask is, so a row can tell an untouched 0755
// from a narrowed 0700.
void plant(Plant what, const fs::path& at, const fs::path& outside) {
  switch (what) {
    case Plant::Nothing:
      break;
    case Plant::File:
      std::ofstream(at) << "12345";
      fs::permissions(at, fs::perms(0644));
      break;
    case Plant::Folder:
      fs::create_directory(at);
      fs::permissions(at, fs::perms(0755));
      break;
    case Plant::LinkToFile:
      fs::create_symlink(outside / "victim", at);
      break;
    case Plant::LinkToFolder:
      fs::create_symlink(outside, at);
      break;
    case Plant::Fifo:
      // A failed assertion here returns from this helper only; the calling test goes on and its
      // own checks follow.
      ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
      break;
  }
}

}  // namespace

TEST_F(Planting, OwnFolderIsARealFolderOfTheOwner) {
  // Rows for another user pass me + 1 as the expected owner. The entry really belongs to the
  // test's user, so the mismatch arises without root rights or chown.
  const uid_t me = ::geteuid();
  struct Case {
    const char* name;
    Plant plant;
    bool make;
    uid_t owner;
    std::optional<std::string> error;  // none: opened
    mode_t mode_after;                 // of what lies at the name (lstat), 0 when nothing
  } cases[] = {
      {"missing, made", Plant::Nothing, true, me, std::nullopt, 0700},
      {"missing, not made", Plant::Nothing, false, me, "could not be opened: No such file or directory (os error 2)",
       0},
      {"open to others, narrowed when made", Plant::Folder, true, me, std::nullopt, 0700},
      {"open to others, only looked at", Plant::Folder, false, me, std::nullopt, 0755},
      {"another user's", Plant::Folder, true, me + 1, "belongs to another user", 0755},
      {"a link to a folder", Plant::LinkToFolder, true, me, "is a symbolic link, which is not followed", 0777},
      {"a FIFO", Plant::Fifo, true, me, "is not a folder", 0600},
      {"a file", Plant::File, true, me, "is not a folder", 0644},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all deletes a symbolic link itself and does not descend into its target, so clearing
    // the name leaves the outside folder alone.
    fs::remove_all(inside_ / "x");
    plant(c.plant, inside_ / "x", root_ / "outside");
    auto opened = open_own_folder(dir_.get(), "x", c.make, c.owner);
    if (c.error) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().text, *c.error);
      EXPECT_EQ(opened.error().about(inside_ / "x"), (inside_ / "x").string() + " " + *c.error);
      // Among the failing rows, only the one with nothing planted counts as missing; refusing an
      // existing entry must stay distinguishable from absence.
      EXPECT_EQ(opened.error().missing(), c.plant == Plant::Nothing);
    } else {
      ASSERT_TRUE(opened) << opened.error().text;
      struct stat st {};
      ASSERT_EQ(::fstat(opened->get(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
    }
    // This also runs for refused entries. The folder expected to belong to another user stays 0755
    // although make is true, so ownership has to be settled before the mode is narrowed.
    EXPECT_EQ(mode_of(inside_ / "x"), c.mode_after);
    expect_outside_untouched();
  }
}

TEST_F(Planting, OwnFileSizeClearsWhatWasPlantedOrRefusesIt) {
  const uid_t me = ::geteuid();
  struct Case {
    const char* name;
    Plant plant;
    // Remove deletes a planted link or FIFO and then reports that nothing is there, while Keep
    // turns the same entry into an error. A folder or another user's file is refused and left in
    // place even under Remove.
    Planted planted;
    uid_t owner;
    std::optional<std::string> error;  // none: the size below
    std::optional<std::uint64_t> size;
    bool stays;  // something still lies at the name
  } cases[] = {
      {"nothing", Plant::Nothing, Planted::Remove, me, std::nullopt, std::nullopt, false},
      {"the owner's file", Plant::File, Planted::Remove, me, std::nullopt, 5, true},
      {"another user's file", Plant::File, Planted::Remove, me + 1, "belongs to another user", {}, true},
      {"a link, removed", Plant::LinkToFile, Planted::Remove, me, std::nullopt, std::nullopt, false},
      {"a link, kept", Plant::LinkToFile, Planted::Keep, me, "is a symbolic link, which is not followed", {}, true},
      {"a FIFO, removed", Plant::Fifo, Planted::Remove, me, std::nullopt, std::nullopt, false},
      {"a FIFO, kept", Plant::Fifo, Planted::Keep, me, "is not a regular file", {}, true},
      {"a folder", Plant::Folder, Planted::Remove, me, "is a folder, not a file", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(inside_ / "x");
    plant(c.plant, inside_ / "x", root_ / "outside");
    auto size = own_file_size(dir_.get(), "x", c.owner, c.planted);
    if (c.error) {
      ASSERT_FALSE(size);
      EXPECT_EQ(size.error().text, *c.error);
    } else {
      ASSERT_TRUE(size) << size.error().text;
      // Two levels are compared: the call succeeded, and its value is itself optional. The planted
      // "12345" gives 5, and an empty name gives no size.
      EXPECT_EQ(*size, c.size);
    }
    // symlink_status does not follow links, so a link that was kept counts as present.
    EXPECT_EQ(fs::exists(fs::symlink_status(inside_ / "x")), c.stays);
    expect_outside_untouched();
  }
}

// Nothing is followed, nothing waits on a FIFO, and a file that is refused is
// neither created, emptied nor written through.
TEST_F(Planting, OwnFileOpensOnlyTheOwnersRegularFile) {
  const uid_t me = ::geteuid();
  struct Case {
    const char* name;
    Plant plant;
    int flags;
    uid_t owner;
    std::optional<std::string> error;  // none: opened with the size below
    // The default lets rows that expect an error leave the size out.
    std::uint64_t size = 0;
  } cases[] = {
      {"made", Plant::Nothing, O_WRONLY | O_CREAT, me, std::nullopt, 0},
      {"missing", Plant::Nothing, O_RDONLY, me, "could not be opened: No such file or directory (os error 2)"},
      {"the owner's, read", Plant::File, O_RDONLY, me, std::nullopt, 5},
      {"the owner's, emptied", Plant::File, O_WRONLY | O_TRUNC, me, std::nullopt, 0},
      {"another user's is not emptied", Plant::File, O_WRONLY | O_TRUNC, me + 1, "belongs to another user"},
      {"a link, read", Plant::LinkToFile, O_RDONLY, me, "is a symbolic link, which is not followed"},
      {"a link, written", Plant::LinkToFile, O_WRONLY | O_CREAT | O_TRUNC, me,
       "is a symbolic link, which is not followed"},
      {"a FIFO, read", Plant::Fifo, O_RDONLY, me, "is not a regular file"},
      {"a FIFO, written", Plant::Fifo, O_WRONLY | O_CREAT | O_APPEND, me, "is not a regular file"},
      {"a folder", Plant::Folder, O_RDONLY, me, "is a folder, not a file"},
      {"a folder, written", Plant::Folder, O_WRONLY | O_CREAT, me, "is a folder, not a file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(inside_ / "x");
    plant(c.plant, inside_ / "x", root_ / "outside");
    // With the umask at zero, the 0600 expected of a new file must come from open_own_file itself.
    // The old mask is put back right after the call so it can't affect later steps.
    const mode_t old_mask = ::umask(0);
    auto file = open_own_file(dir_.get(), "x", c.flags, c.owner);
    ::umask(old_mask);
    if (c.error) {
      ASSERT_FALSE(file);
      EXPECT_EQ(file.error().text, *c.error);
      // O_TRUNC would empty the file during the open itself, before its owner could be checked
      // through the descriptor. The five bytes must survive a refusal.
      if (c.plant == Plant::File) EXPECT_EQ(read_text(inside_ / "x"), "12345");
      if (c.plant == Plant::Nothing) EXPECT_FALSE(fs::exists(fs::symlink_status(inside_ / "x")));
    } else {
      ASSERT_TRUE(file) << file.error().text;
      EXPECT_EQ(file->size, c.size);
      // The size is read again by path, so the truncated row shows 0 on disk and not just in the
      // returned field.
      EXPECT_EQ(fs::file_size(inside_ / "x"), c.size);
      // The descriptor blocks as usual once the file passed.
      EXPECT_EQ(::fcntl(file->fd.get(), F_GETFL) & O_NONBLOCK, 0);
      // Close-on-exec keeps the descriptor from passing into a program started later.
      EXPECT_NE(::fcntl(file->fd.get(), F_GETFD) & FD_CLOEXEC, 0);
      if (c.plant == Plant::Nothing) EXPECT_EQ(mode_of(inside_ / "x"), 0600u);
    }
    expect_outside_untouched();
  }
}
