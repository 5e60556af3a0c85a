/*
 * Gives each test its own home directory, recordings folder and SQLite file, so tests share no
 * state on disk. SetUp points HOME at the temporary directory before it asks for the recordings
 * folder and opens the database. The row helpers write SQL over connections of their own, which
 * lets a test set up states directly, while row_state and set_policy go through the UploadDb under
 * test. A fatal check inside a helper ends only that helper, not the calling test.
 */
#pragma once
// A private HOME with its recordings folder, an upload database on a manual
// clock, and helpers to plant files and rows.
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "support/process.h"
#include "upload/db.h"
#include "upload/library.h"
#include "upload/sqlite.h"
#include "upload/time_text.h"

namespace tervanholt::upload::library_testing {

namespace fs = std::filesystem;
using namespace std::chrono;

// A fixed start keeps stored times independent of the machine's clock.
inline const UtcTime START{seconds(1'700'000'000)};

// An empty optional means that the step has not happened; by default a row is created at START and
// neither synced nor processed.
struct RowTimes {
  UtcTime created = START;
  std::optional<UtcTime> synced, processed;
  bool skipped = false;
};

class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", home_.path().c_str(), 1);
    auto folder = recordings_folder();
    // A fatal failure in SetUp keeps the test body from running, so tests can use folder_ and db_
    // without checking them.
    ASSERT_TRUE(folder.has_value()) << folder.error().message();
    folder_ = *folder;
    db_file_ = fs::path(home_.path()) / ".local/share/com.dunmere.tervanholt/upload_queue.db";
    auto db = UploadDb::open(db_file_, clock_);
    ASSERT_TRUE(db.has_value()) << db.error().message();
    db_ = *db;
  }

  fs::path home() const { return home_.path(); }

  // A file with contents; its modification time when given.
  fs::path plant(const fs::path& path, const std::string& contents = "OggS",
                 std::optional<UtcTime> modified = std::nullopt) const {
    fs::create_directories(path.parent_path());
    // Replaces any earlier contents. The temporary stream closes at the end of this statement, so
    // the bytes are written before the time is set; a later write would change it again.
    std::ofstream(path, std::ios::binary) << contents;
    if (modified) set_mtime(path, *modified);
    return path;
  }
  static void set_mtime(const fs::path& path, UtcTime t) {
    const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    // Splits nanoseconds into seconds and remainder: 1'700'000'000'500'000'000 gives 1'700'000'000
    // s and 500'000'000 ns. The pair is given twice, for access and modification time.
    const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
    // With AT_SYMLINK_NOFOLLOW a link gets the time itself and its target keeps its own.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  }

  sqlite::Connection raw() const {
    // Without SQLITE_OPEN_CREATE a wrong path fails here instead of producing an empty database.
    auto c = sqlite::Connection::open(db_file_.string(), SQLITE_OPEN_READWRITE);
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
  }
  static std::optional<std::string> text(const std::optional<UtcTime>& t) {
    return t ? std::optional<std::string>(db_time_text(*t)) : std::nullopt;
  }
  void row(const std::string& meeting, const fs::path& path, const RowTimes& t = {}) const {
    // Declared before the statement, so the connection is destroyed after it.
    auto c = raw();
    auto st = sqlite::Statement::prepare(c,
                                         "INSERT OR REPLACE INTO local_recordings (meeting_id, user_id, file_path, "
                                         "created_at, synced_at, processed_at, upload_skipped) VALUES (?1, 'u-1', ?2, "
                                         "?3, ?4, ?5, ?6)");
    ASSERT_TRUE(st.has_value());
    st->bind(1, meeting)
        .bind(2, path.string())
        .bind(3, db_time_text(t.created))
        .bind(4, text(t.synced))
        .bind(5, text(t.processed))
        .bind(6, std::int64_t{t.skipped});
    ASSERT_TRUE(st->run().has_value());
  }
  // A row that every policy but KeepUntilDeleted may delete at once.
  void done_row(const std::string& meeting, const fs::path& path) const {
    row(meeting, path, {.created = clock_->utc_now(), .synced = clock_->utc_now(), .processed = clock_->utc_now()});
  }
  void queue_row(const std::string& id, const fs::path& path) const {
    auto c = raw();
    // ?1 fills both id and meeting_id, and ?3 both timestamps, so three binds are enough.
    auto st = sqlite::Statement::prepare(c,
                                         "INSERT INTO upload_queue (id, meeting_id, project_id, user_id, file_path, "
                                         "file_name, file_size_bytes, created_at, updated_at) VALUES (?1, ?1, 'p', "
                                         "'u', ?2, 'n', 1, ?3, ?3)");
    ASSERT_TRUE(st.has_value());
    st->bind(1, id).bind(2, path.string()).bind(3, db_time_text(START));
    ASSERT_TRUE(st->run().has_value());
  }
  // deleted_at of the meeting's row: "live", "deleted" or "no row".
  std::string row_state(const std::string& meeting) const {
    auto r = db_->get_local_recording(meeting);
    // A failed lookup also reads as "no row".
    if (!r || !*r) return "no row";
    return (*r)->deleted_at ? "deleted" : "live";
  }
  // Takes the raw word, so a test can store text that names no policy.
  void set_policy(std::string_view word) const {
    ASSERT_TRUE(db_->set_setting(std::string(LOCAL_RETENTION_KEY), std::string(word)).has_value());
  }

  // Declared first and so destroyed last, after db_ has released its reference to the database.
  test_support::TempHome home_;
  fs::path folder_;
  fs::path db_file_;
  // Shared with the UploadDb, so moving this clock moves the database's time too.
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>(START);
  std::shared_ptr<UploadDb> db_;
};

}  // namespace tervanholt::upload::library_testing
