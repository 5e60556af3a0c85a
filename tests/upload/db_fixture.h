/*
 * Fixes the database's path in SetUp but opens nothing until a test calls open_db, so a test can
 * first put a file of its own there. exec and query each open a fresh connection per call, so they
 * see what was committed, not what UploadDb holds in memory. Times written by the database come
 * from the same manual clock the tests read, which lets them be compared exactly.
 */
#pragma once
// A private folder with an upload database, a manual clock and a second raw
// connection for arranging and inspecting rows behind UploadDb's back.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "upload/db.h"
#include "upload/sqlite.h"

namespace tervanholt::upload::db_testing {

// 2023-11-14 22:13:20 UTC, the time that also appears in the names of databases set aside at
// START.
inline const UtcTime START{std::chrono::seconds(1'700'000'000)};

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "th-db-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so it needs a buffer it may change.
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Runs SQL on the file through a connection of its own.
inline void exec_sql(const std::filesystem::path& file, const std::string& sql) {
  // Creates a missing file but not a missing folder; tests that prepare a database before open_db
  // make the folder first.
  auto c = sqlite::Connection::open(file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  auto r = c->exec(sql.c_str());
  ASSERT_TRUE(r.has_value()) << r.error().message() << "\n" << sql;
}

// The first column of the first row as text ("NULL" for null, "<none>" for no row).
inline std::string query_text(const std::filesystem::path& file, const std::string& sql) {
  // Without the create flag a query on a missing file reports "<open failed>" instead of leaving
  // an empty database behind.
  auto c = sqlite::Connection::open(file.string(), SQLITE_OPEN_READWRITE);
  if (!c) return "<open failed>";
  auto st = sqlite::Statement::prepare(*c, sql);
  if (!st) return "<prepare failed: " + st.error().message() + ">";
  auto row = st->step();
  if (!row) return "<step failed>";
  if (!*row) return "<none>";
  if (auto text = st->optional_text(0)) return text->value_or("NULL");
  if (auto number = st->integer(0)) return std::to_string(*number);
  return "<other type>";
}

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = dir_.path() / "data" / "upload_queue.db";
  }

  std::shared_ptr<UploadDb> open_db() {
    auto db = UploadDb::open(file_, clock_);
    EXPECT_TRUE(db.has_value()) << db.error().message();
    return db ? *db : nullptr;
  }

  // File names follow the meeting, not the id: meeting m-1 gives /rec/m-1.ogg. Fields not set
  // here, the status among them, keep QueueEntry's defaults.
  QueueEntry entry(std::string id, std::string meeting, UtcTime created) const {
    QueueEntry e;
    e.id = std::move(id);
    e.meeting_id = std::move(meeting);
    e.project_id = "p-1";
    e.user_id = "u-1";
    e.file_path = "/rec/" + e.meeting_id + ".ogg";
    e.file_name = e.meeting_id + "/a.ogg";
    e.file_size_bytes = 1000;
    e.mime_type = "audio/ogg";
    e.created_at = created;
    e.updated_at = created;
    return e;
  }

  std::string query(const std::string& sql) const { return query_text(file_, sql); }
  void exec(const std::string& sql) const { exec_sql(file_, sql); }

  TempDir dir_;
  std::filesystem::path file_;
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>(START);
};

}  // namespace tervanholt::upload::db_testing
