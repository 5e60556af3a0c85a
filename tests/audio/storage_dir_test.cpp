// Where the recordings folder is, and the one-time move of a folder left at
// the earlier place.
#include "audio/storage_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "../capture/log_capture.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using tervanholt::audio::migrate_legacy_storage;
using tervanholt::audio::storage_dir;
using tervanholt::platform::Environment;

namespace {

// Makes the parent folders first, since an ofstream creates none and would fail silently. The
// temporary stream closes at the end of the statement, so the text can be read back at once.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Stream buffer iterators keep white space. A missing file reads as empty, so a match with
// non-empty text also proves that the file exists.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// XDG_DATA_HOME counts only when it is an absolute path in valid text; otherwise the folder lies
// under HOME, and without a usable HOME under the current directory. A bad value leads to the next
// choice and is not an error.
TEST(StorageDir, FollowsTheDataHomeAndFallsBackLikeTheHome) {
  struct Case {
    const char* what;
    Environment env;
    fs::path expected;
  };
  // The byte 0xff cannot occur in UTF-8.
  const std::string not_utf8 = "/data/\xff";
  const Case cases[] = {
      {"data home unset", {{"HOME", "/nowhere/ann"}}, "/nowhere/ann/.local/share/Tervanholt/recordings"},
      {"data home set", {{"HOME", "/nowhere/ann"}, {"XDG_DATA_HOME", "/nowhere/data"}}, "/nowhere/data/Tervanholt/recordings"},
      {"data home relative", {{"HOME", "/nowhere/ann"}, {"XDG_DATA_HOME", "data"}},
       "/nowhere/ann/.local/share/Tervanholt/recordings"},
      {"data home empty", {{"HOME", "/nowhere/ann"}, {"XDG_DATA_HOME", ""}}, "/nowhere/ann/.local/share/Tervanholt/recordings"},
      {"data home not text", {{"HOME", "/nowhere/ann"}, {"XDG_DATA_HOME", not_utf8}},
       "/nowhere/ann/.local/share/Tervanholt/recordings"},
      {"home unset", {}, "./.local/share/Tervanholt/recordings"},
      {"home not text", {{"HOME", not_utf8}}, "./.local/share/Tervanholt/recordings"},
      {"home unset, data home set", {{"XDG_DATA_HOME", "/nowhere/data"}}, "/nowhere/data/Tervanholt/recordings"},
  };
  for (const auto& c : cases) EXPECT_EQ(storage_dir(c.env), c.expected) << c.what;
}

// The other members are built from home.path(), and members are initialized in the order of
// declaration, so home must stay first. Each test gets a fresh fixture and with it an empty home.
class LegacyStorage : public ::testing::Test {
 protected:
  tervanholt::test::TempDir home;
  // Holds HOME alone, so an XDG_DATA_HOME set for the test process has no influence.
  Environment env{{"HOME", home.path().string()}};
  fs::path legacy = home.path() / "Library/Application Support/Tervanholt";
  // Like legacy, this is the folder above "recordings", because "private-mode" moves along with
  // it.
  fs::path current = home.path() / ".local/share/Tervanholt";
};

TEST_F(LegacyStorage, AFolderLeftAtTheEarlierPlaceIsUsedUntilItIsMoved) {
  write_file(legacy / "recordings/recording_1.ogg", "one");
  write_file(legacy / "private-mode/models/segmentation.onnx", "model");
  // Asking for the folder moves nothing: the old place is the answer as long as the recordings are
  // there.
  EXPECT_EQ(storage_dir(env), legacy / "recordings");

  migrate_legacy_storage(env);
  // The same environment now gives another answer, as the choice depends on what is on the disk.
  EXPECT_EQ(storage_dir(env), current / "recordings");
  EXPECT_EQ(read_file(current / "recordings/recording_1.ogg"), "one");
  EXPECT_EQ(read_file(current / "private-mode/models/segmentation.onnx"), "model");
  // The emptied product folder goes; the folders above it are the user's.
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_TRUE(fs::is_directory(home.path() / "Library/Application Support"));
  struct stat st{};
  ASSERT_EQ(::stat(current.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  migrate_legacy_storage(env);  // once moved, a later start has nothing to do
  EXPECT_EQ(read_file(current / "recordings/recording_1.ogg"), "one");
}

TEST_F(LegacyStorage, AnExistingFolderAtTheNewPlaceIsNeverReplaced) {
  write_file(legacy / "recordings/recording_1.ogg", "old");
  write_file(legacy / "notes.txt", "the user's");
  write_file(current / "recordings/recording_2.ogg", "new");

  // With recordings at both places nothing is merged: the new folder is used and the old recording
  // stays where it was.
  migrate_legacy_storage(env);
  EXPECT_EQ(storage_dir(env), current / "recordings");
  EXPECT_EQ(read_file(legacy / "recordings/recording_1.ogg"), "old");
  EXPECT_EQ(read_file(current / "recordings/recording_2.ogg"), "new");
  EXPECT_FALSE(fs::exists(current / "recordings/recording_1.ogg"));
}

TEST_F(LegacyStorage, PrivateModeStaysBesideTheRecordingsWhenTheyCannotMove) {
  write_file(legacy / "recordings/recording_1.ogg", "one");
  write_file(legacy / "private-mode/models/m.onnx", "model");
  // The new place cannot be made: a file stands where its folder belongs.
  write_file(home.path() / ".local/share", "not a folder");
  // Has to exist before the migration runs in order to catch its warning.
  tervanholt::testing::LogCapture log("tervanholt_lib::audio::engine");

  // The failed move does not stop the caller. It shows only in the log, with one warning although
  // two folders stayed behind.
  migrate_legacy_storage(env);
  EXPECT_EQ(storage_dir(env), legacy / "recordings");
  EXPECT_EQ(read_file(legacy / "recordings/recording_1.ogg"), "one");
  EXPECT_EQ(read_file(legacy / "private-mode/models/m.onnx"), "model");
  EXPECT_EQ(log.count("warning Could not move"), 1u);
}

TEST_F(LegacyStorage, NothingLeftBehindMeansTheNewPlace) {
  migrate_legacy_storage(env);
  // The path is returned even though no such folder exists yet.
  EXPECT_EQ(storage_dir(env), current / "recordings");
  EXPECT_FALSE(fs::exists(current));  // nothing is made when there is nothing to move
}
