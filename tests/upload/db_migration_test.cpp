#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "db_fixture.h"

namespace tervanholt::upload {
namespace {

using namespace db_testing;

// The schema as each older version of the program left it.
const std::string V1_TABLES = R"sql(
CREATE TABLE upload_queue (id TEXT PRIMARY KEY, meeting_id TEXT NOT NULL, project_id TEXT NOT NULL,
  user_id TEXT NOT NULL, file_path TEXT NOT NULL, file_name TEXT NOT NULL, file_size_bytes INTEGER NOT NULL,
  mime_type TEXT NOT NULL DEFAULT 'audio/wav', status TEXT NOT NULL DEFAULT 'pending',
  retry_count INTEGER NOT NULL DEFAULT 0, max_retries INTEGER NOT NULL DEFAULT 5, error_message TEXT,
  error_category TEXT, next_retry_at TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, completed_at TEXT);
CREATE INDEX idx_upload_queue_status ON upload_queue(status);
CREATE INDEX idx_upload_queue_meeting ON upload_queue(meeting_id);
CREATE INDEX idx_upload_queue_user_status ON upload_queue(user_id, status);
CREATE TABLE idempotency_keys (key TEXT PRIMARY KEY, operation TEXT NOT NULL, meeting_id TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending', created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
CREATE INDEX idx_idempotency_meeting ON idempotency_keys(meeting_id);
)sql";
// Tables that version 1 had and the current layout lacks. One holds a row, so dropping it is tried
// on a table that is not empty.
const std::string V1_EXTRA = R"sql(
CREATE TABLE auth_tokens (user_id TEXT PRIMARY KEY, token TEXT);
INSERT INTO auth_tokens VALUES ('u-1', 'secret');
CREATE TABLE config (key TEXT PRIMARY KEY, value TEXT);
)sql";
// Has neither upload_skipped nor deleted_at; step 4 adds both.
const std::string V3_TABLES = R"sql(
CREATE TABLE local_recordings (meeting_id TEXT PRIMARY KEY, user_id TEXT NOT NULL, file_path TEXT NOT NULL,
  created_at TEXT NOT NULL, synced_at TEXT, processed_at TEXT);
CREATE INDEX idx_local_recordings_user ON local_recordings(user_id);
)sql";
// Only valid after V3_TABLES, because it alters local_recordings.
const std::string V4_TABLES = R"sql(
CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);
ALTER TABLE local_recordings ADD COLUMN upload_skipped INTEGER NOT NULL DEFAULT 0;
ALTER TABLE local_recordings ADD COLUMN deleted_at TEXT;
)sql";
const std::string V5_TABLES =
    "CREATE TABLE vault_notes (meeting_id TEXT PRIMARY KEY, file_path TEXT NOT NULL, md_hash TEXT NOT NULL, "
    "updated_at TEXT NOT NULL);";

// The path carries the entry's id, which lets a test see which entry a recording was made from.
// completed goes into the SQL as it is, so callers pass NULL or a text with its own quotes; the
// other values are quoted here.
std::string queue_row(const std::string& id, const std::string& meeting, const std::string& status,
                      const std::string& created, const std::string& completed) {
  return "INSERT INTO upload_queue (id, meeting_id, project_id, user_id, file_path, file_name, file_size_bytes, "
         "status, created_at, updated_at, completed_at) VALUES ('" +
         id + "', '" + meeting + "', 'p', 'u-1', '/r/" + id + ".ogg', 'f', 1, '" + status + "', '" + created +
         "', '" + created + "', " + completed + ");";
}

// user_version is a number in the database file that SQLite leaves to the application. Fixtures
// put it last, after the tables it speaks for.
std::string version(int v) { return "PRAGMA user_version = " + std::to_string(v) + ";"; }

class MigrationTest : public DbTest {
 protected:
  // The inner query sorts first so that the joined names come out alphabetically, the order in
  // which ALL_TABLES is written.
  std::string tables() const {
    return query(
        "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name)");
  }
  std::string recording_columns() const {
    return query("SELECT group_concat(name, ',') FROM pragma_table_info('local_recordings')");
  }
};

const std::string ALL_TABLES = "idempotency_keys,local_recordings,settings,upload_queue,vault_notes";
// ALTER TABLE appends columns, so the two from step 4 stand last whether a fixture or the
// migration added them.
const std::string ALL_COLUMNS =
    "meeting_id,user_id,file_path,created_at,synced_at,processed_at,upload_skipped,deleted_at";

TEST_F(MigrationTest, EveryStoredVersionOpens) {
  struct Case {
    const char* name;
    std::string fixture;  // empty: no file at all
    std::string tables_after;
    std::string version_after;
  };
  const Case cases[] = {
      {"new file", "", ALL_TABLES, "5"},
      {"version 0 with an empty file's pragma", "PRAGMA user_version = 0;", ALL_TABLES, "5"},
      {"version 1", V1_TABLES + V1_EXTRA + version(1), ALL_TABLES, "5"},
      {"version 2", V1_TABLES + version(2), ALL_TABLES, "5"},
      {"version 3", V1_TABLES + V3_TABLES + version(3), ALL_TABLES, "5"},
      {"version 4", V1_TABLES + V3_TABLES + V4_TABLES + version(4), ALL_TABLES, "5"},
      // Step 4 already applied by a run that never recorded it: no duplicate column.
      {"version 3 with step 4's columns", V1_TABLES + V3_TABLES + V4_TABLES + version(3), ALL_TABLES, "5"},
      // Current: no step runs (the missing table stays missing).
      {"version 5", V1_TABLES + V3_TABLES + V4_TABLES + version(5),
       "idempotency_keys,local_recordings,settings,upload_queue", "5"},
      // Newer: opened as it is; its stamp is not lowered.
      {"version 7", V1_TABLES + V3_TABLES + V4_TABLES + version(7),
       "idempotency_keys,local_recordings,settings,upload_queue", "7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the folder and not just the database, so no log of the previous case survives. It
    // also means that the "new file" case has UploadDb create the folder.
    std::filesystem::remove_all(file_.parent_path());
    if (!c.fixture.empty()) {
      std::filesystem::create_directories(file_.parent_path());
      // Leaves the file closed again before UploadDb opens it, as a previous run of the program
      // would.
      exec(c.fixture);
    }
    auto db = open_db();
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(tables(), c.tables_after);
    // Read through a second connection, so this is the number stored in the file and not one
    // remembered by db.
    EXPECT_EQ(query("PRAGMA user_version"), c.version_after);
    EXPECT_EQ(recording_columns(), ALL_COLUMNS);
    // The opened database works.
    EXPECT_TRUE(db->insert_entry_with_recording(entry("e-1", "m-1", START), std::nullopt).has_value());
  }
}

TEST_F(MigrationTest, VersionOneDropsRetiredTablesAndKeepsRows) {
  std::filesystem::create_directories(file_.parent_path());
  exec(V1_TABLES + V1_EXTRA + queue_row("e-1", "m-1", "pending", "2024-01-01T00:00:00+00:00", "NULL") + version(1));
  ASSERT_NE(open_db(), nullptr);
  EXPECT_EQ(query("SELECT count(*) FROM sqlite_master WHERE name IN ('auth_tokens', 'config')"), "0");
  // The entry comes from version 1, which had no recordings at all; step 3 derived this row from
  // the queue.
  EXPECT_EQ(query("SELECT file_path FROM local_recordings WHERE meeting_id = 'm-1'"), "/r/e-1.ogg");
}

TEST_F(MigrationTest, StepThreeTakesEachMeetingsNewestEntryThatWasNotCancelled) {
  std::filesystem::create_directories(file_.parent_path());
  exec(V1_TABLES +
       // m-1: synced first, failed later: the failed one, not synced.
       queue_row("a1", "m-1", "synced", "2024-01-01T00:00:00+00:00", "'2024-01-01T00:05:00+00:00'") +
       queue_row("a2", "m-1", "failed", "2024-01-02T00:00:00+00:00", "NULL") +
       // m-2: one synced entry: synced at its completion.
       queue_row("b1", "m-2", "synced", "2024-01-01T00:00:00+00:00", "'2024-01-01T00:07:00+00:00'") +
       // m-3: cancelled only: no row.
       queue_row("c1", "m-3", "cancelled", "2024-01-01T00:00:00+00:00", "NULL") +
       // m-4: the newest is cancelled: the older synced one counts.
       queue_row("d1", "m-4", "synced", "2024-01-01T00:00:00+00:00", "'2024-01-01T00:09:00+00:00'") +
       queue_row("d2", "m-4", "cancelled", "2024-01-03T00:00:00+00:00", "NULL") + version(2));
  auto db = open_db();
  ASSERT_NE(db, nullptr);
  // A recording takes its synced_at from the chosen entry's completed_at, so m-1 shows "-"
  // although an older entry of it was synced. m-3 does not appear because its only entry was
  // cancelled.
  EXPECT_EQ(query("SELECT group_concat(meeting_id || '|' || file_path || '|' || ifnull(synced_at, '-'), ';') FROM "
                  "(SELECT * FROM local_recordings ORDER BY meeting_id)"),
            "m-1|/r/a2.ogg|-;m-2|/r/b1.ogg|2024-01-01T00:07:00+00:00;m-4|/r/d1.ogg|2024-01-01T00:09:00+00:00");
  auto m1 = db->get_local_recording("m-1");
  ASSERT_TRUE(m1 && *m1);
  EXPECT_FALSE((*m1)->synced_at.has_value());
  // Step 3 knows nothing of skipping; the value is the default of 0 that step 4's new column gives
  // to existing rows.
  EXPECT_FALSE((*m1)->upload_skipped);
}

TEST_F(MigrationTest, InterruptedMigrationResumesAtTheFailedStep) {
  std::filesystem::create_directories(file_.parent_path());
  // Step 5 cannot create its table while an index holds the name.
  exec(V1_TABLES + V3_TABLES + "CREATE INDEX vault_notes ON upload_queue(file_name);" + version(3));
  // Calls UploadDb::open directly, because open_db would itself report the expected failure as a
  // failed test.
  auto failed = UploadDb::open(file_, clock_);
  ASSERT_FALSE(failed.has_value());
  // In SQLite tables and indexes share one set of names, which is what makes this index stand in
  // the way of the table.
  EXPECT_EQ(failed.error().message(), "Database error: there is already an index named vault_notes");
  // Step 4 is recorded with its changes; nothing of step 5 is.
  EXPECT_EQ(query("PRAGMA user_version"), "4");
  // Checking the columns as well as the number shows that step 4's changes were really kept and
  // not just counted.
  EXPECT_EQ(recording_columns(), ALL_COLUMNS);

  // With the obstacle gone, the next opening starts from the recorded 4 and has only step 5 left.
  exec("DROP INDEX vault_notes;");
  ASSERT_NE(open_db(), nullptr);
  EXPECT_EQ(query("PRAGMA user_version"), "5");
  EXPECT_EQ(tables(), ALL_TABLES);
}

TEST_F(MigrationTest, FailedStepLeavesNoPartOfItBehind) {
  std::filesystem::create_directories(file_.parent_path());
  // Version 3 without its table: step 4 creates settings, then cannot alter.
  exec(V1_TABLES + version(3));
  auto failed = UploadDb::open(file_, clock_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, UploadError::Kind::Database);
  // Creating a table and setting user_version are both part of a SQLite transaction, so undoing
  // the step removes the settings table and leaves the number at 3. A half-applied step would
  // otherwise meet its own table on the next try.
  EXPECT_EQ(query("PRAGMA user_version"), "3");
  EXPECT_EQ(query("SELECT count(*) FROM sqlite_master WHERE name = 'settings'"), "0");
}

TEST_F(DbTest, OpenReportsFolderAndPathFailures) {
  std::filesystem::create_directories(dir_.path());
  // Makes a regular file, so a folder cannot be created beneath it. That fails before SQLite is
  // involved, hence an Io error; 20 is Linux's number for "Not a directory".
  exec_sql(dir_.path() / "plain", "CREATE TABLE t (x);");
  auto under_file = UploadDb::open(dir_.path() / "plain" / "sub" / "upload_queue.db", clock_);
  ASSERT_FALSE(under_file.has_value());
  EXPECT_EQ(under_file.error().kind, UploadError::Kind::Io);
  EXPECT_EQ(under_file.error().message(), "IO error: Not a directory (os error 20)");

  // The explicit length keeps the NUL and the letter after it in the string; without it the
  // constructor would stop at "a". Here the NUL is in the file's name, so the folder is fine and
  // the error is of the Database kind.
  auto with_nul = UploadDb::open(dir_.path() / std::string("a\0b", 3), clock_);
  ASSERT_FALSE(with_nul.has_value());
  EXPECT_EQ(with_nul.error().kind, UploadError::Kind::Database);
  // In the folder's name a NUL would cut it short: nothing is created.
  auto nul_folder = UploadDb::open(dir_.path() / std::string("c\0d", 3) / "upload_queue.db", clock_);
  ASSERT_FALSE(nul_folder.has_value());
  EXPECT_EQ(nul_folder.error().kind, UploadError::Kind::Io);
  // "c" is the name that would be left if the folder's path were cut at the NUL.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "c"));

  // A file that is not a database fails at the first pragma.
  { std::ofstream(dir_.path() / "junk.db") << std::string(4096, 'x'); }
  // The inner block has closed the stream by now, so all 4096 bytes are on disk. SQLite does not
  // read a file's content when opening it, which is why the error appears only with the first
  // statement.
  auto junk = UploadDb::open(dir_.path() / "junk.db", clock_);
  ASSERT_FALSE(junk.has_value());
  EXPECT_EQ(junk.error().message(), "Database error: file is not a database");
}

TEST_F(DbTest, OpenSetsTheConnectionsModes) {
  ASSERT_NE(open_db(), nullptr);
  // WAL mode is stored in the database file, so a separate connection sees it even though the one
  // that set it is already closed. Settings that belong to a single connection could not be
  // checked this way.
  EXPECT_EQ(query("PRAGMA journal_mode"), "wal");
  // Reopening changes nothing.
  ASSERT_NE(open_db(), nullptr);
  EXPECT_EQ(query("PRAGMA user_version"), "5");
}

}  // namespace
}  // namespace tervanholt::upload
