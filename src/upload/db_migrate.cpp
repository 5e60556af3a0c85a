/*
 * Brings a SQLite file's schema up to date by walking forward, one numbered step at a time, from
 * the version the caller passes in. migrate drives the walk and run_step maps a number to its SQL;
 * steps 1, 3, 4 and 5 go through in_transaction, which ties their changes to the version write,
 * while step 2 writes its version last on its own. The order is fixed by the data: step 3 copies
 * from the upload_queue of step 1, and step 4 alters the local_recordings of step 3. The first
 * failure ends the walk.
 */
#include "upload/db_migrate.h"

#include <fmt/format.h>

#include "base/log.h"
#include "upload/db.h"

namespace tervanholt::upload {
namespace {

spdlog::logger& log() { return base::logger("tervanholt_lib::upload::db"); }

// IF NOT EXISTS lets this step run on a file that already holds these tables: they are left as
// found, with no comparison of their columns.
constexpr const char* STEP_1 = R"sql(
CREATE TABLE IF NOT EXISTS upload_queue (
  id TEXT PRIMARY KEY,
  meeting_id TEXT NOT NULL,
  project_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  file_path TEXT NOT NULL,
  file_name TEXT NOT NULL,
  file_size_bytes INTEGER NOT NULL,
  mime_type TEXT NOT NULL DEFAULT 'audio/wav',
  status TEXT NOT NULL DEFAULT 'pending',
  retry_count INTEGER NOT NULL DEFAULT 0,
  max_retries INTEGER NOT NULL DEFAULT 5,
  error_message TEXT,
  error_category TEXT,
  next_retry_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  completed_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_upload_queue_status ON upload_queue(status);
CREATE INDEX IF NOT EXISTS idx_upload_queue_meeting ON upload_queue(meeting_id);
CREATE INDEX IF NOT EXISTS idx_upload_queue_user_status ON upload_queue(user_id, status);
CREATE TABLE IF NOT EXISTS idempotency_keys (
  key TEXT PRIMARY KEY,
  operation TEXT NOT NULL,
  meeting_id TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_idempotency_meeting ON idempotency_keys(meeting_id);
)sql";

// IF EXISTS makes the drop succeed on a file that never had these tables, and again when the step
// is repeated.
constexpr const char* STEP_2_DROP = "DROP TABLE IF EXISTS auth_tokens; DROP TABLE IF EXISTS config;";

constexpr const char* STEP_3_CREATE = R"sql(
CREATE TABLE IF NOT EXISTS local_recordings (
  meeting_id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  file_path TEXT NOT NULL,
  created_at TEXT NOT NULL,
  synced_at TEXT,
  processed_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_local_recordings_user ON local_recordings(user_id);
)sql";

// The comparison yields 0 or 1, so the query gives one row whether or not the table exists.
constexpr const char* STEP_3_HAS_QUEUE =
    "SELECT count(*) > 0 FROM sqlite_master WHERE type = 'table' AND name = 'upload_queue'";

// One row per meeting from its newest entry that was not cancelled: ordered
// newest first, the first insert for a meeting wins.
constexpr const char* STEP_3_FILL =
    "INSERT OR IGNORE INTO local_recordings (meeting_id, user_id, file_path, created_at, synced_at) "
    "SELECT meeting_id, user_id, file_path, created_at, CASE WHEN status = 'synced' THEN completed_at END "
    "FROM upload_queue WHERE status != 'cancelled' ORDER BY created_at DESC;";

constexpr const char* STEP_4_SETTINGS = "CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);";

constexpr const char* STEP_5 = R"sql(
CREATE TABLE IF NOT EXISTS vault_notes (
  meeting_id TEXT PRIMARY KEY,
  file_path TEXT NOT NULL,
  md_hash TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
)sql";

// The table has to exist before the fill can insert into it. A file without upload_queue ends up
// with an empty local_recordings and still counts as migrated.
sqlite::Result step_3(sqlite::Connection& c) {
  if (auto r = c.exec(STEP_3_CREATE); !r) return r;
  bool has_queue = false;
  if (auto st = sqlite::Statement::prepare(c, STEP_3_HAS_QUEUE)) {
    auto row = st->step();
    if (row && *row) {
      auto value = st->integer(0);
      has_queue = value && *value != 0;
    }
  }
  // When the question itself fails, there is nothing known to fill from.
  if (!has_queue) return {};
  // With a synced entry from Monday and a pending one from Tuesday for the same meeting, Tuesday's
  // row goes in with a NULL synced_at, and Monday's is then ignored on the meeting_id primary key.
  // This needs created_at texts that sort in time order.
  return c.exec(STEP_3_FILL);
}

// table_query must take the column name as ?1 and return a count in its first column. A failed
// query comes back as an error, so it can't be mistaken for a missing column.
std::expected<bool, UploadError> has_column(sqlite::Connection& c, const char* table_query, const char* column) {
  auto st = sqlite::Statement::prepare(c, table_query);
  if (!st) return std::unexpected(st.error());
  st->bind(1, std::string_view(column));
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return false;
  auto count = st->integer(0);
  if (!count) return std::unexpected(count.error());
  return *count > 0;
}

// SQLite's ADD COLUMN has no IF NOT EXISTS form, so each column is looked up before it is added.
sqlite::Result step_4(sqlite::Connection& c) {
  if (auto r = c.exec(STEP_4_SETTINGS); !r) return r;
  // A column already present was added by an earlier run that did not get
  // to record its version; adding it again would fail every start.
  constexpr const char* COLUMN_QUERY = "SELECT COUNT(*) FROM pragma_table_info('local_recordings') WHERE name = ?1";
  struct Column {
    const char* name;
    const char* alter;
  };
  // SQLite accepts a new NOT NULL column only with a non-null default; the 0 is also what rows
  // already in the table read as.
  for (const Column& column :
       {Column{"upload_skipped", "ALTER TABLE local_recordings ADD COLUMN upload_skipped INTEGER NOT NULL DEFAULT 0;"},
        Column{"deleted_at", "ALTER TABLE local_recordings ADD COLUMN deleted_at TEXT;"}}) {
    auto present = has_column(c, COLUMN_QUERY, column.name);
    if (!present) return std::unexpected(present.error());
    if (*present) continue;
    if (auto r = c.exec(column.alter); !r) return r;
  }
  return {};
}

// SQLite keeps user_version in the database file itself, so a write inside a transaction is
// committed or rolled back together with the tables.
sqlite::Result set_version(sqlite::Connection& c, std::int64_t version) {
  // PRAGMA takes no parameters; the value is this program's own constant.
  return c.exec(fmt::format("PRAGMA user_version = {};", version).c_str());
}

// Runs body and the version write as one transaction.
template <typename Body>
sqlite::Result in_transaction(sqlite::Connection& c, std::int64_t version, Body body) {
  // IMMEDIATE takes the write lock at once, so a busy database shows up here and not halfway
  // through body.
  if (auto r = c.exec("BEGIN IMMEDIATE"); !r) return r;
  sqlite::Result result = body();
  if (result) result = set_version(c, version);
  if (result) result = c.exec("COMMIT");
  // SQLite ends the transaction by itself on some errors, and a ROLLBACK would then fail; a COMMIT
  // refused as busy leaves it open. The outcome of ROLLBACK is dropped so that the caller gets the
  // first error.
  if (!result && c.in_transaction()) (void)c.exec("ROLLBACK");
  return result;
}

sqlite::Result run_step(sqlite::Connection& c, std::int64_t step) {
  switch (step) {
    case 1: return in_transaction(c, 1, [&] { return c.exec(STEP_1); });
    case 2: {
      // VACUUM cannot run inside a transaction; the whole step is idempotent,
      // so its version is written after it.
      if (auto r = c.exec(STEP_2_DROP); !r) return r;
      // Dropping tables only puts their pages on the free list; VACUUM rebuilds the file without
      // them.
      if (auto r = c.exec("VACUUM;"); !r) return r;
      // In WAL mode the rebuilt pages land in the log first; this checkpoint moves them into the
      // main file and cuts the log to zero bytes.
      if (auto r = c.exec("PRAGMA wal_checkpoint(TRUNCATE);"); !r) return r;
      // A stop before this write leaves the old version in place, so the next start repeats the
      // whole step.
      return set_version(c, 2);
    }
    case 3: return in_transaction(c, 3, [&] { return step_3(c); });
    case 4: return in_transaction(c, 4, [&] { return step_4(c); });
    case 5: return in_transaction(c, 5, [&] { return c.exec(STEP_5); });
    // A number without a case succeeds and writes no version, so raising SCHEMA_VERSION calls for
    // a new case above.
    default: return {};
  }
}

}  // namespace

sqlite::Result migrate(sqlite::Connection& connection, std::int64_t version) {
  if (version == UploadDb::SCHEMA_VERSION) return {};
  if (version > UploadDb::SCHEMA_VERSION) {
    log().warn("database schema version {} is newer than {}; opening without migrating", version,
               UploadDb::SCHEMA_VERSION);
    return {};
  }
  // Version 2 starts at step 3; 0 and negative values both start at step 1.
  for (std::int64_t step = std::max<std::int64_t>(version + 1, 1); step <= UploadDb::SCHEMA_VERSION; ++step) {
    if (auto r = run_step(connection, step); !r) {
      log().error("database migration step {} failed: {}", step, r.error().message());
      return r;
    }
    log().info("database migrated to version {}", step);
  }
  return {};
}

}  // namespace tervanholt::upload
