// The database's files on disk: kept private, and a damaged set moved aside
// whole without ever replacing a file.
#include "upload/db_files.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "db_fixture.h"

namespace tervanholt::upload {
namespace {

using namespace db_testing;
namespace fs = std::filesystem;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST_F(DbTest, ANewDatabaseAndItsLogAreTheUsersAlone) {
  const mode_t old_mask = ::umask(022);
  auto db = open_db();
  ::umask(old_mask);
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(db->set_setting("k", "v").has_value());
  for (const auto& path : database_files(file_)) {
    ASSERT_TRUE(fs::exists(path)) << path;
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write) << path;
  }
}

TEST_F(DbTest, OnlyAFileThatIsNoDatabaseCountsAsDamaged) {
  // Seen before SQLite opens it: a missing, empty or real database is fine.
  EXPECT_FALSE(lacks_database_header(file_));
  write(file_, "");
  EXPECT_FALSE(lacks_database_header(file_));
  ASSERT_NE(open_db(), nullptr);
  EXPECT_FALSE(lacks_database_header(file_));
  for (const std::string bytes : {std::string(4096, 'x'), std::string("SQLite format"), std::string("SQLite format 2")}) {
    write(file_, bytes);
    EXPECT_TRUE(lacks_database_header(file_)) << bytes;
  }

  // Found by SQLite when it opens it.
  write(file_, std::string(4096, 'x'));
  const auto noise = UploadDb::open(file_, clock_);
  ASSERT_FALSE(noise.has_value());
  EXPECT_TRUE(is_damaged_database(noise.error())) << noise.error().message();

  // A folder in its place, or a file that cannot be reached, is no damage:
  // nothing may be moved aside then.
  fs::remove(file_);
  fs::create_directories(file_);
  const auto folder = UploadDb::open(file_, clock_);
  ASSERT_FALSE(folder.has_value());
  EXPECT_FALSE(is_damaged_database(folder.error())) << folder.error().message();
  EXPECT_FALSE(is_damaged_database(UploadError::io("Permission denied (os error 13)")));
}

TEST_F(DbTest, ADamagedSetIsMovedAsideWholeAndNothingIsReplaced) {
  write(file_, "first");
  write(fs::path(file_.string() + "-wal"), "first log");
  ASSERT_TRUE(note_damage(file_, "Database error: database disk image is malformed"));
  auto first = set_aside_damaged_database(file_, START);
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(**first, dir_.path() / "data/upload_queue.db.damaged-20231114T221320Z");
  EXPECT_EQ(read(**first), "first");
  EXPECT_EQ(read((*first)->string() + "-wal"), "first log");
  EXPECT_FALSE(fs::exists((*first)->string() + "-shm"));
  // The note goes with its database and still says why.
  EXPECT_EQ(read(damage_note(**first)), "Database error: database disk image is malformed");
  for (const auto& path : database_files(file_)) EXPECT_FALSE(fs::exists(path)) << path;
  EXPECT_FALSE(fs::exists(damage_note(file_)));

  // Damaged again within the same second: a name of its own.
  write(file_, "second");
  write(fs::path(file_.string() + "-shm"), "second index");
  auto second = set_aside_damaged_database(file_, START);
  ASSERT_TRUE(second.has_value()) << second.error();
  ASSERT_TRUE(second->has_value());
  EXPECT_EQ(**second, dir_.path() / "data/upload_queue.db.damaged-20231114T221320Z-1");
  EXPECT_EQ(read(**second), "second");
  EXPECT_EQ(read((*second)->string() + "-shm"), "second index");
  EXPECT_FALSE(fs::exists(damage_note(**second)));
  EXPECT_EQ(read(**first), "first");

  // Without a main file nothing is set aside: the log (moved first) goes
  // back beside where it was, and a note about the database cannot outlive
  // it.
  write(fs::path(file_.string() + "-wal"), "third log");
  write(damage_note(file_), "Database error: database disk image is malformed");
  const auto missing = set_aside_damaged_database(file_, START);
  ASSERT_TRUE(missing.has_value()) << missing.error();
  EXPECT_EQ(*missing, std::nullopt);
  EXPECT_EQ(read(file_.string() + "-wal"), "third log");
  EXPECT_FALSE(fs::exists(damage_note(file_)));
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_FALSE(fs::exists(dir_.path() / "data/upload_queue.db.damaged-20231114T221320Z-2-wal"));
}

}  // namespace
}  // namespace tervanholt::upload
