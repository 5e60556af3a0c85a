/*
 * Stores the upload queue, the local recordings, idempotency keys, settings and vault notes in one
 * SQLite database. open prepares the folder and the connection, migrates the schema and then hooks
 * up the damage report; after that each public method locks the mutex, prepares a statement, binds
 * its values and runs it or steps through its rows. upsert_recording and upsert_key do not lock
 * and expect the caller to hold the mutex. A queue entry moves between status words, and times are
 * stored and compared as text, so queries by time rely on db_time_text giving texts that sort in
 * time order.
 */
#include "upload/db.h"

#include <chrono>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "base/error_reporter.h"
#include "base/log.h"
#include "base/os_error.h"
#include "upload/db_files.h"
#include "upload/db_migrate.h"
#include "upload/try.h"

namespace tervanholt::upload {
namespace {

using sqlite::Statement;

// read_entry fetches these by position, from id at 0 to completed_at at 16. A column added or
// moved here must be added or moved there too.
constexpr std::string_view QUEUE_COLUMNS =
    "SELECT id, meeting_id, project_id, user_id, file_path, file_name, file_size_bytes, mime_type, status, "
    "retry_count, max_retries, error_message, error_category, next_retry_at, created_at, updated_at, completed_at "
    "FROM upload_queue";

// read_recording depends on this order in the same way: meeting_id is 0, upload_skipped 6 and
// deleted_at 7.
constexpr std::string_view RECORDING_COLUMNS =
    "SELECT meeting_id, user_id, file_path, created_at, synced_at, processed_at, upload_skipped, deleted_at "
    "FROM local_recordings";

// When a meeting's row gets another file, the old file's times no longer
// describe it: the new file starts unsynced, unprocessed and live.
#define TH_NEW_FILE_SETS                                                                            \
  "user_id = excluded.user_id, "                                                                    \
  "created_at = CASE WHEN file_path IS excluded.file_path THEN created_at ELSE excluded.created_at END, " \
  "synced_at = CASE WHEN file_path IS excluded.file_path THEN synced_at END, "                      \
  "processed_at = CASE WHEN file_path IS excluded.file_path THEN processed_at END, "                \
  "deleted_at = CASE WHEN file_path IS excluded.file_path THEN deleted_at END, "                    \
  "upload_skipped = excluded.upload_skipped, "                                                      \
  "file_path = excluded.file_path"

// On a conflict the bare column names mean the stored row and excluded the new values. If the row
// holds a.wav with a synced_at, enqueueing a.wav again keeps created_at and synced_at; enqueueing
// b.wav takes the new created_at and sets synced_at, processed_at and deleted_at to NULL, since
// their CASE has no ELSE.
constexpr const char* ENQUEUE_RECORDING_UPSERT =
    "INSERT INTO local_recordings (meeting_id, user_id, file_path, created_at, upload_skipped) "
    "VALUES (?1, ?2, ?3, ?4, 0) ON CONFLICT(meeting_id) DO UPDATE SET " TH_NEW_FILE_SETS;

// Differs from the enqueue form in the literal 1 alone. Because the update copies
// excluded.upload_skipped, each form also switches the flag of an existing row to its own value.
constexpr const char* SKIPPED_RECORDING_UPSERT =
    "INSERT INTO local_recordings (meeting_id, user_id, file_path, created_at, upload_skipped) "
    "VALUES (?1, ?2, ?3, ?4, 1) ON CONFLICT(meeting_id) DO UPDATE SET " TH_NEW_FILE_SETS;

// NULL and a failed column read both come back as no time, so a bad time never makes the whole row
// unreadable.
std::optional<UtcTime> lenient_optional_time(const Statement& st, int column) {
  auto text = st.optional_text(column);
  if (!text || !*text) return std::nullopt;
  return parse_rfc3339(**text);
}

// The caller passes now in, so all rows of one query that lack a usable time get the same
// substitute.
UtcTime lenient_time(const Statement& st, int column, UtcTime now) {
  return lenient_optional_time(st, column).value_or(now);
}

std::optional<std::string> optional_time_text(const std::optional<UtcTime>& t) {
  return t ? std::optional<std::string>(db_time_text(*t)) : std::nullopt;
}

// Texts and numbers are strict: the first one that cannot be read fails the entry. The four times
// are lenient: next_retry_at and completed_at become empty, created_at and updated_at become now.
std::expected<QueueEntry, UploadError> read_entry(const Statement& st, UtcTime now) {
  QueueEntry e;
  TH_TRY_ASSIGN(id, st.text(0));
  TH_TRY_ASSIGN(meeting_id, st.text(1));
  TH_TRY_ASSIGN(project_id, st.text(2));
  TH_TRY_ASSIGN(user_id, st.text(3));
  TH_TRY_ASSIGN(file_path, st.text(4));
  TH_TRY_ASSIGN(file_name, st.text(5));
  TH_TRY_ASSIGN(size, st.integer(6));
  TH_TRY_ASSIGN(mime_type, st.text(7));
  TH_TRY_ASSIGN(status, st.text(8));
  TH_TRY_ASSIGN(retry_count, st.u32(9));
  TH_TRY_ASSIGN(max_retries, st.u32(10));
  TH_TRY_ASSIGN(error_message, st.optional_text(11));
  TH_TRY_ASSIGN(error_category, st.optional_text(12));
  e.id = std::move(id);
  e.meeting_id = std::move(meeting_id);
  e.project_id = std::move(project_id);
  e.user_id = std::move(user_id);
  e.file_path = std::move(file_path);
  e.file_name = std::move(file_name);
  e.file_size_bytes = size;
  e.mime_type = std::move(mime_type);
  e.status = status_from_word(status);
  e.retry_count = retry_count;
  e.max_retries = max_retries;
  e.error_message = std::move(error_message);
  // A NULL category is left at the field's default rather than passed on as a word.
  if (error_category) e.error_category = category_from_word(*error_category);
  e.next_retry_at = lenient_optional_time(st, 13);
  e.created_at = lenient_time(st, 14, now);
  e.updated_at = lenient_time(st, 15, now);
  e.completed_at = lenient_optional_time(st, 16);
  return e;
}

// Follows read_entry's split between strict and lenient columns. created_at falls back to now,
// while the other three times stay empty, which for deleted_at reads as a live recording.
std::expected<LocalRecording, UploadError> read_recording(const Statement& st, UtcTime now) {
  LocalRecording r;
  TH_TRY_ASSIGN(meeting_id, st.text(0));
  TH_TRY_ASSIGN(user_id, st.text(1));
  TH_TRY_ASSIGN(file_path, st.text(2));
  TH_TRY_ASSIGN(skipped, st.integer(6));
  r.meeting_id = std::move(meeting_id);
  r.user_id = std::move(user_id);
  r.file_path = std::move(file_path);
  r.created_at = lenient_time(st, 3, now);
  r.synced_at = lenient_optional_time(st, 4);
  r.processed_at = lenient_optional_time(st, 5);
  r.upload_skipped = skipped != 0;
  r.deleted_at = lenient_optional_time(st, 7);
  return r;
}

// Runs a statement that returns no rows.
sqlite::Result run(Statement& st) { return st.run(); }

// Every row of a statement, each read by `read`.
template <class Read>
auto collect_rows(Statement& st, Read read)
    -> std::expected<std::vector<typename std::invoke_result_t<Read, const Statement&>::value_type>, UploadError> {
  // The element type is what the reader's expected holds: a reader returning st.text(0) gives a
  // vector of strings. The reader gets the statement itself, standing on the current row, so it
  // must take its values out before the next step. An error in any row drops the rows gathered so
  // far.
  std::vector<typename std::invoke_result_t<Read, const Statement&>::value_type> items;
  while (true) {
    TH_TRY_ASSIGN(row, st.step());
    if (!row) break;
    TH_TRY_ASSIGN(item, read(st));
    items.push_back(std::move(item));
  }
  return items;
}

// Damage met during use: said once, and noted so that the next start sets
// the file aside (SQLite would meet it again in every statement that reads
// those pages).
void report_damage(const std::filesystem::path& path, const UploadError& error) {
  // Noting comes first because the message tells whether it worked.
  const bool noted = note_damage(path, error.message());
  const auto text = fmt::format("The upload database is damaged ({}); {}", error.message(),
                                noted ? "it is set aside at the next start"
                                      : "it could not be marked for setting aside");
  base::logger("tervanholt_lib::upload::db").error("{}", text);
  base::error_reporter().capture_message(text, base::ReportLevel::Error);
}

// Call this only when the text does contain a NUL; for "ab", NUL, "c" it names position 2.
std::string nul_error(const std::string& text) {
  return fmt::format("nul byte found in provided data at position: {}", text.find('\0'));
}

}  // namespace

UploadDb::Result<std::shared_ptr<UploadDb>> UploadDb::open(const std::filesystem::path& path,
                                                           std::shared_ptr<base::Clock> clock) {
  // A NUL would cut the folder's name short and create another folder.
  const std::filesystem::path parent = path.parent_path();
  if (parent.native().find('\0') != std::string::npos) {
    return std::unexpected(UploadError::io(fmt::format("invalid folder name: {}", nul_error(parent.native()))));
  }
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(UploadError::io(base::os_error_text(ec)));
  }
  const std::string& native = path.native();
  // The folder part has been checked above, so a NUL found here is in the file name. It is
  // reported as a database error, the folder's as an io error.
  if (native.find('\0') != std::string::npos) return std::unexpected(UploadError::database(nul_error(native)));
  make_database_private(path);

  // The connection's own mutex is off: UploadDb's mutex serialises every use.
  TH_TRY_ASSIGN(connection, sqlite::Connection::open(native, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                                                 SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));
  sqlite3_extended_result_codes(connection.get(), 1);
  // In milliseconds: a statement that meets another connection's lock keeps trying for up to five
  // seconds before it fails as busy.
  sqlite3_busy_timeout(connection.get(), 5000);
  TH_TRY(connection.exec("PRAGMA journal_mode=WAL;"));
  // SQLite keeps this setting per connection, not in the file, so it has to be made at each open.
  // It also has no effect inside a transaction, hence its place before any.
  TH_TRY(connection.exec("PRAGMA foreign_keys=ON;"));
  TH_TRY(connection.exec("PRAGMA secure_delete=ON;"));
  // Reading the schema finds a damaged file now rather than at the first
  // query.
  TH_TRY(connection.exec("SELECT count(*) FROM sqlite_master;"));

  std::shared_ptr<UploadDb> db(new UploadDb(std::move(connection), std::move(clock)));
  // No one else can hold the object yet; the lock keeps the rule that the connection is used under
  // the mutex.
  std::lock_guard lock(db->mutex_);
  std::int64_t version = 0;
  // A version that cannot be read stays 0, which is also what SQLite reports for a new file. The
  // statement ends with this block, before migrate changes the schema.
  if (auto st = Statement::prepare(db->connection_, "PRAGMA user_version")) {
    if (auto row = st->step(); row && *row) version = st->integer(0).value_or(0);
  }
  TH_TRY(migrate(db->connection_, version));
  // Registered after the migration: errors up to this point go back to open's caller. The path is
  // captured by value because the callback outlives this call.
  db->connection_.on_damage([path](const UploadError& error) { report_damage(path, error); });
  return db;
}

// Writes the queue row and, if given, the recording row in one transaction, so there is never an
// entry whose recording was refused. The lambda lets every early return inside it arrive at the
// one rollback below.
UploadDb::Result<void> UploadDb::insert_entry_with_recording(const QueueEntry& entry,
                                                             const std::optional<LocalRecording>& recording) {
  std::lock_guard lock(mutex_);
  auto body = [&]() -> Result<void> {
    // Deferred takes no lock yet; the INSERT is the first statement to ask for the write lock.
    TH_TRY(connection_.exec("BEGIN DEFERRED"));
    TH_TRY_ASSIGN(insert, Statement::prepare(connection_,
                                             "INSERT INTO upload_queue (id, meeting_id, project_id, user_id, "
                                             "file_path, file_name, file_size_bytes, mime_type, status, retry_count, "
                                             "max_retries, error_message, error_category, next_retry_at, created_at, "
                                             "updated_at, completed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
                                             "?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)"));
    insert.bind(1, entry.id)
        .bind(2, entry.meeting_id)
        .bind(3, entry.project_id)
        .bind(4, entry.user_id)
        .bind(5, entry.file_path)
        .bind(6, entry.file_name)
        .bind(7, entry.file_size_bytes)
        .bind(8, entry.mime_type)
        .bind(9, status_word(entry.status))
        .bind(10, std::int64_t{entry.retry_count})
        .bind(11, std::int64_t{entry.max_retries})
        .bind(12, entry.error_message)
        .bind(13, entry.error_category ? std::optional<std::string>(category_word(*entry.error_category))
                                       : std::nullopt)
        .bind(14, optional_time_text(entry.next_retry_at))
        .bind(15, db_time_text(entry.created_at))
        .bind(16, db_time_text(entry.updated_at))
        .bind(17, optional_time_text(entry.completed_at));
    TH_TRY(run(insert));
    if (recording) TH_TRY(upsert_recording(ENQUEUE_RECORDING_UPSERT, *recording));
    TH_TRY(connection_.exec("COMMIT"));
    return {};
  };
  auto result = body();
  // A failed BEGIN leaves no transaction, and SQLite ends some by itself after an error, so this
  // asks first. The rollback's own result is dropped to keep the error that caused it.
  if (!result && connection_.in_transaction()) (void)connection_.exec("ROLLBACK");
  return result;
}

// Expects mutex_ to be held. Just four fields of the recording are used: the skipped flag is a
// literal in the chosen SQL, and any synced, processed or deleted time in the argument is ignored.
UploadDb::Result<void> UploadDb::upsert_recording(const char* sql, const LocalRecording& recording) {
  TH_TRY_ASSIGN(st, Statement::prepare(connection_, sql));
  st.bind(1, recording.meeting_id)
      .bind(2, recording.user_id)
      .bind(3, recording.file_path)
      .bind(4, db_time_text(recording.created_at));
  return run(st);
}

// Returns the oldest entry that is due, without claiming it: the row stays pending until a status
// update. Take one entry created at 10:00 with a retry at 10:05 and another created at 10:02 with
// none. At 10:03 the second is returned, from 10:05 on the first.
UploadDb::Result<std::optional<QueueEntry>> UploadDb::get_next_pending() {
  std::lock_guard lock(mutex_);
  UtcTime t = now();
  TH_TRY_ASSIGN(st, Statement::prepare(connection_, fmt::format("{} WHERE status = 'pending' AND (next_retry_at IS "
                                                                "NULL OR next_retry_at <= ?1) ORDER BY created_at "
                                                                "ASC LIMIT 1",
                                                                QUEUE_COLUMNS)));
  st.bind(1, db_time_text(t));
  TH_TRY_ASSIGN(row, st.step());
  if (!row) return std::optional<QueueEntry>{};
  TH_TRY_ASSIGN(entry, read_entry(st, t));
  return std::optional<QueueEntry>{std::move(entry)};
}

// Message and category are overwritten even when empty, so leaving them out clears the stored
// ones. That matters for a move to uploading: reset_stale_uploading recognises a final check by
// the message still being on the row. The retry count and time are left alone, and an unknown id
// changes nothing yet succeeds.
UploadDb::Result<void> UploadDb::update_status(const std::string& id, UploadStatus status,
                                               const std::optional<std::string>& message,
                                               std::optional<ErrorCategory> category) {
  std::lock_guard lock(mutex_);
  TH_TRY_ASSIGN(st, Statement::prepare(connection_,
                                       "UPDATE upload_queue SET status = ?1, error_message = ?2, error_category = "
                                       "?3, updated_at = ?4 WHERE id = ?5"));
  st.bind(1, status_word(status))
      .bind(2, message)
      .bind(3, category ? std::optional<std::string>(category_word(*category)) : std::nullopt)
      .bind(4, db_time_text(now()))
      .bind(5, id);
  return run(st);
}

// The entry drops out of get_next_pending, which takes pending rows only. Its retry count stays as
// it was.
UploadDb::Result<void> UploadDb::mark_failed(const std::string& id, const std::string& message) {
  std::lock_guard lock(mutex_);
  TH_TRY_ASSIGN(st, Statement::prepare(connection_,
                                       "UPDATE upload_queue SET status = 'failed', error_message = ?1, "
                                       "error_category = 'permanent', updated_at = ?2 WHERE id = ?3"));
  st.bind(1, message).bind(2, db_time_text(now())).bind(3, id);
  return run(st);
}

// Finishes the queue entry first, then dates the matching recording with the same time. With an
// unknown id the subquery yields no file, the comparison matches nothing, and the call still
// succeeds.
UploadDb::Result<void> UploadDb::mark_synced(const std::string& id) {
  std::lock_guard lock(mutex_);
  std::string t = db_time_text(now());
  TH_TRY_ASSIGN(entry, Statement::prepare(connection_,
                                          "UPDATE upload_queue SET status = 'synced', completed_at = ?1, updated_at = "
                                          "?1, error_message = NULL, error_category = NULL WHERE id = ?2"));
  entry.bind(1, t).bind(2, id);
  TH_TRY(run(entry));
  // Only the file this entry uploaded counts as synced; the meeting's row may
  // by now name a newer recording.
  TH_TRY_ASSIGN(recording, Statement::prepare(connection_,
                                              "UPDATE local_recordings SET synced_at = ?1 WHERE (meeting_id, "
                                              "file_path) = (SELECT meeting_id, file_path FROM upload_queue WHERE id "
                                              "= ?2)"));
  recording.bind(1, t).bind(2, id);
  return run(recording);
}

// Applies whatever the present status is and keeps the error message. From then on
// cleanup_old_entries may delete the row.
UploadDb::Result<void> UploadDb::cancel_entry(const std::string& id) {
  std::lock_guard lock(mutex_);
  TH_TRY_ASSIGN(st, Statement::prepare(connection_,
                                       "UPDATE upload_queue SET status = 'cancelled', updated_at = ?1 WHERE id = ?2"));
  st.bind(1, db_time_text(now())).bind(2, id);
  return run(st);
}

// Puts the entry back to pending with a later due time. The count is read and written under one
// hold of the mutex, so another call on this object cannot slip in between. max_retries is not
// looked at here: whether a further attempt is allowed must be settled before the call.
UploadDb::Result<void> UploadDb::record_retry(const std::string& id, const std::string& message,
                                              ErrorCategory category) {
  std::lock_guard lock(mutex_);
  UtcTime t = now();
  TH_TRY_ASSIGN(read, Statement::prepare(connection_, "SELECT retry_count FROM upload_queue WHERE id = ?1"));
  read.bind(1, id);
  TH_TRY_ASSIGN(found, read.step());
  // Unlike the plain updates, an unknown id is an error, as there is no count to go on from.
  if (!found) return std::unexpected(UploadError::database("Query returned no rows"));
  TH_TRY_ASSIGN(count, read.u32(0));
  // At the type's maximum the count stays put; wrapping to 0 would make the entry look untried.
  std::uint32_t next = count == std::numeric_limits<std::uint32_t>::max() ? count : count + 1;
  // The delay follows from the new count, so a first failure (0 to 1) waits retry_backoff(1). If
  // that is 60 seconds, a failure at 12:00:00 is due again at 12:01:00.
  const std::int64_t delay = retry_backoff(next).count();
  TH_TRY_ASSIGN(write, Statement::prepare(connection_,
                                          "UPDATE upload_queue SET status = 'pending', retry_count = ?1, "
                                          "error_message = ?2, error_category = ?3, next_retry_at = ?4, updated_at = "
                                          "?5 WHERE id = ?6"));
  write.bind(1, std::int64_t{next})
      .bind(2, message)
      .bind(3, category_word(category))
      .bind(4, db_time_text(t + std::chrono::seconds(delay)))
      .bind(5, db_time_text(t))
      .bind(6, id);
  return run(write);
}

// Deals with rows an interrupted run left uploading. Call it only while no upload is running, or a
// live one would be queued again. Each of the three updates moves its rows out of uploading, so
// the next sees just the rest. With max_retries 3, a row at count 1 goes straight back to pending;
// a row at count 3 gets one confirming attempt and, if that is interrupted too, fails.
UploadDb::Result<StaleReset> UploadDb::reset_stale_uploading() {
  std::lock_guard lock(mutex_);
  const std::string t = db_time_text(now());
  StaleReset reset;
  // Only a final check keeps its message while uploading.
  TH_TRY_ASSIGN(checked, Statement::prepare(connection_,
                                            "UPDATE upload_queue SET status = 'failed', error_message = ?1, "
                                            "error_category = 'permanent', updated_at = ?2 WHERE status = "
                                            "'uploading' AND error_message = ?3"));
  checked.bind(1, INTERRUPTED_TOO_OFTEN).bind(2, t).bind(3, CONFIRMING_INTERRUPTED);
  TH_TRY(run(checked));
  // changes() speaks of the latest statement, so each count is taken before the next update runs.
  reset.failed = static_cast<std::uint64_t>(connection_.changes());
  // Clearing next_retry_at makes the row due at once. The message written here is the mark that
  // the first update looks for on a later call.
  TH_TRY_ASSIGN(exhausted, Statement::prepare(connection_,
                                              "UPDATE upload_queue SET status = 'pending', next_retry_at = NULL, "
                                              "error_message = ?1, error_category = 'retriable', updated_at = ?2 "
                                              "WHERE status = 'uploading' AND retry_count >= max_retries"));
  exhausted.bind(1, CONFIRMING_INTERRUPTED).bind(2, t);
  TH_TRY(run(exhausted));
  reset.confirming = static_cast<std::uint64_t>(connection_.changes());
  // What is left still has retries. The interruption is not counted as one: retry_count, message
  // and category stay.
  TH_TRY_ASSIGN(st, Statement::prepare(connection_,
                                       "UPDATE upload_queue SET status = 'pending', next_retry_at = NULL, updated_at "
                                       "= ?1 WHERE status = 'uploading'"));
  st.bind(1, t);
  TH_TRY(run(st));
  reset.pending = static_cast<std::uint64_t>(connection_.changes());
  return reset;
}

// Age is measured from created_at, not from completion. Pending, uploading and failed entries stay
// however old they are. With 0 days every synced or cancelled entry created before this moment
// goes.
UploadDb::Result<std::uint64_t> UploadDb::cleanup_old_entries(std::uint32_t days) {
  std::lock_guard lock(mutex_);
  using namespace std::chrono;
  UtcTime t = now();
  // Widened before the multiplication: in 32 bits the product would overflow from 49,711 days on.
  std::int64_t span = std::int64_t{days} * 86'400;
  // The cast rounds toward zero, so for this negative value it gives a second inside the range;
  // the added one is a margin.
  std::int64_t earliest = duration_cast<seconds>(UtcTime::min().time_since_epoch()).count() + 1;
  // Taking now as 1,700,000,000: 200,000 days are 17,280,000,000 seconds and reach below earliest,
  // so the year 0 text is used, which sorts before ordinary dates and deletes nothing. 110,000
  // days are 9,504,000,000 seconds, more than 64-bit nanoseconds hold (about 9,223,372,036), while
  // the result is still in range; each half of 4,752,000,000 fits.
  std::int64_t now_seconds = duration_cast<seconds>(t.time_since_epoch()).count();
  // A span reaching past what the clock can hold keeps every row. A span the
  // clock can hold may still overflow in nanoseconds: take it in two halves.
  std::string cutoff = now_seconds - span < earliest
                           ? std::string("0000-01-01T00:00:00+00:00")
                           : db_time_text(t - seconds(span / 2) - seconds(span - span / 2));
  TH_TRY_ASSIGN(st, Statement::prepare(connection_,
                                       "DELETE FROM upload_queue WHERE status IN ('synced', 'cancelled') AND "
                                       "created_at < ?1"));
  st.bind(1, cutoff);
  TH_TRY(run(st));
  return static_cast<std::uint64_t>(connection_.changes());
}

// One synced entry is enough, whatever the meeting's other entries say. The answer comes from the
// queue alone, so it turns false again once cleanup_old_entries has deleted that entry.
UploadDb::Result<bool> UploadDb::has_synced_upload(const std::string& meeting_id) {
  std::lock_guard lock(mutex_);
  TH_TRY_ASSIGN(st, Statement::prepare(connection_,
                                       "SELECT COUNT(*) FROM upload_queue WHERE meeting_id = ?1 AND status = 'synced'"));
  st.bind(1, meeting_id);
  TH_TRY_ASSIGN(row, st.step());
  if (!row) return false;
  TH_TRY_ASSIGN(count, st.integer(0));
  return count > 0;
}

// An absent filter matches everything; the result runs from oldest to newest.
UploadDb::Result<std::vector<QueueEntry>> UploadDb::get_entries(const std::optional<std::string>& user_id,
                                                                std::optional<UploadStatus> status) {
  std::lock_guard lock(mutex_);
  UtcTime t = now();
  // Only fixed fragments are appended; every value is bound.
  std::string sql = fmt::format("{} WHERE 1=1", QUEUE_COLUMNS);
  // Numbers are given out as conditions are added: with both filters the user is ?1 and the status
  // ?2, with the status alone it is ?1. The 1=1 lets each condition start with AND.
  int n = 0;
  if (user_id) sql += fmt::format(" AND user_id = ?{}", ++n);
  if (status) sql += fmt::format(" AND status = ?{}", ++n);
  sql += " ORDER BY created_at ASC";
  TH_TRY_ASSIGN(st, Statement::prepare(connection_, sql));
  // The binding counts again from 0 and must test the filters in the same order as above, or
  // values land on the wrong placeholders.
  n = 0;
  if (user_id) st.bind(++n, *user_id);
  if (status) st.bind(++n, status_word(*status));
  return collect_rows(st, [t](const Statement& row) { return read_entry(row, t); });
}

// Counts per status, for one user or for all. A cancelled entry has no field of its own but is
// part of the total: two pending and one cancelled give pending 2 and total 3. A status without
// rows keeps the default of its field.
UploadDb::Result<UploadStats> UploadDb::get_stats(const std::optional<std::string>& user_id) {
  std::lock_guard lock(mutex_);
  std::string sql = "SELECT status, COUNT(*) FROM upload_queue";
  if (user_id) sql += " WHERE user_id = ?1";
  sql += " GROUP BY status";
  TH_TRY_ASSIGN(st, Statement::prepare(connection_, sql));
  if (user_id) st.bind(1, *user_id);
  UploadStats stats;
  while (true) {
    TH_TRY_ASSIGN(row, st.step());
    if (!row) break;
    TH_TRY_ASSIGN(word, st.text(0));
    TH_TRY_ASSIGN(count, st.u32(1));
    if (word == "pending") stats.pending = count;
    if (word == "uploading") stats.uploading = count;
    if (word == "failed") stats.failed = count;
    if (word == "synced") stats.synced = count;
    // Added in 64 bits, where two 32-bit values cannot overflow, then capped at the 32-bit maximum
    // instead of wrapping.
    std::uint64_t total = std::uint64_t{stats.total} + count;
    stats.total = static_cast<std::uint32_t>(std::min<std::uint64_t>(total, std::numeric_limits<std::uint32_t>::max()));
  }
  return stats;
}

// An unknown key is an empty result, not an error. The status is handed back as the stored word
// without being checked against known ones.
UploadDb::Result<std::optional<IdempotencyKey>> UploadDb::get_idempotency_key(const std::string& key) {
  std::lock_guard lock(mutex_);
  UtcTime t = now();
  TH_TRY_ASSIGN(st, Statement::prepare(connection_,
                                       "SELECT key, operation, meeting_id, status, created_at, updated_at FROM "
                                       "idempotency_keys WHERE key = ?1"));
  st.bind(1, key);
  TH_TRY_ASSIGN(row, st.step());
  if (!row) return std::optional<IdempotencyKey>{};
  TH_TRY_ASSIGN(k, st.text(0));
  TH_TRY_ASSIGN(operation, st.text(1));
  TH_TRY_ASSIGN(meeting_id, st.text(2));
  TH_TRY_ASSIGN(status, st.text(3));
  return std::optional<IdempotencyKey>{IdempotencyKey{std::move(k), std::move(operation), std::move(meeting_id),
                                                      std::move(status), lenient_time(st, 4, t),
                                                      lenient_time(st, 5, t)}};
}

UploadDb::Result<void> UploadDb::upsert_idempotency_key(const IdempotencyKey& record) {
  std::lock_guard lock(mutex_);
  return upsert_key(record);
}

// The part without the lock; mutex_ must already be held. For a key that exists, only the status
// and updated_at change: operation, meeting_id and created_at stay as first inserted, even if the
// record now says otherwise.
UploadDb::Result<void> UploadDb::upsert_key(const IdempotencyKey& record) {
  TH_TRY_ASSIGN(st, Statement::prepare(connection_,
                                       "INSERT INTO idempotency_keys (key, operation, meeting_id, status, created_at, "
                                       "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(key) DO UPDATE SET "
                                       "status = excluded.status, updated_at = excluded.updated_at"));
  st.bind(1, record.key)
      .bind(2, record.operation)
      .bind(3, record.meeting_id)
      .bind(4, record.status)
      .bind(5, db_time_text(record.created_at))
      .bind(6, db_time_text(record.updated_at));
  return run(st);
}

// Recordings marked deleted are returned too, so a caller that wants a live one must look at
// deleted_at.
UploadDb::Result<std::optional<LocalRecording>> UploadDb::get_local_recording(const std::string& meeting_id) {
  std::lock_guard lock(mutex_);
  UtcTime t = now();
  TH_TRY_ASSIGN(st, Statement::prepare(connection_, fmt::format("{} WHERE meeting_id = ?1", RECORDING_COLUMNS)));
  st.bind(1, meeting_id);
  TH_TRY_ASSIGN(row, st.step());
  if (!row) return std::optional<LocalRecording>{};
  TH_TRY_ASSIGN(recording, read_recording(st, t));
  return std::optional<LocalRecording>{std::move(recording)};
}

UploadDb::Result<std::vector<LocalRecording>> UploadDb::live_local_recordings() {
  std::lock_guard lock(mutex_);
  UtcTime t = now();
  TH_TRY_ASSIGN(st, Statement::prepare(connection_, fmt::format("{} WHERE deleted_at IS NULL", RECORDING_COLUMNS)));
  return collect_rows(st, [t](const Statement& row) { return read_recording(row, t); });
}

// UNION drops duplicates, so a path named in both tables appears once. Rows are not filtered:
// files of finished uploads and of recordings marked deleted count as referenced as long as their
// rows exist.
UploadDb::Result<std::vector<std::string>> UploadDb::referenced_file_paths() {
  std::lock_guard lock(mutex_);
  TH_TRY_ASSIGN(st, Statement::prepare(connection_,
                                       "SELECT file_path FROM upload_queue UNION SELECT file_path FROM "
                                       "local_recordings"));
  return collect_rows(st, [](const Statement& row) { return row.text(0); });
}

// Sets the mark on whichever file the meeting's row names now, and renews the time if it was
// already marked. The file on disk is not touched.
UploadDb::Result<void> UploadDb::mark_recording_deleted(const std::string& meeting_id) {
  std::lock_guard lock(mutex_);
  TH_TRY_ASSIGN(st, Statement::prepare(connection_,
                                       "UPDATE local_recordings SET deleted_at = ?1 WHERE meeting_id = ?2"));
  st.bind(1, db_time_text(now())).bind(2, meeting_id);
  return run(st);
}

UploadDb::Result<void> UploadDb::mark_recordings_deleted(
    const std::vector<std::pair<std::string, std::string>>& meeting_files) {
  std::lock_guard lock(mutex_);
  if (meeting_files.empty()) return {};
  const std::string t = db_time_text(now());
  auto body = [&]() -> Result<void> {
    // Immediate asks for the write lock here, so waiting for another writer happens before the
    // first row is touched.
    TH_TRY(connection_.exec("BEGIN IMMEDIATE"));
    for (const auto& [meeting_id, file_path] : meeting_files) {
      TH_TRY_ASSIGN(st, Statement::prepare(connection_,
                                           "UPDATE local_recordings SET deleted_at = ?1 WHERE meeting_id = ?2 AND "
                                           "file_path = ?3"));
      st.bind(1, t).bind(2, meeting_id).bind(3, file_path);
      TH_TRY(run(st));
    }
    TH_TRY(connection_.exec("COMMIT"));
    return {};
  };
  auto result = body();
  // As in insert_entry_with_recording, the first error is the one returned.
  if (!result && connection_.in_transaction()) (void)connection_.exec("ROLLBACK");
  return result;
}

UploadDb::Result<void> UploadDb::insert_skipped_recording(const LocalRecording& recording) {
  std::lock_guard lock(mutex_);
  return upsert_recording(SKIPPED_RECORDING_UPSERT, recording);
}

// The condition keeps the first processing time when this is called again. A new file sets
// processed_at back to NULL through the upsert, after which it can be set once more.
UploadDb::Result<void> UploadDb::mark_recording_processed(const std::string& meeting_id) {
  std::lock_guard lock(mutex_);
  TH_TRY_ASSIGN(st, Statement::prepare(connection_,
                                       "UPDATE local_recordings SET processed_at = ?1 WHERE meeting_id = ?2 AND "
                                       "processed_at IS NULL"));
  st.bind(1, db_time_text(now())).bind(2, meeting_id);
  return run(st);
}

// A key that was never set gives an empty optional, which differs from a stored empty text.
UploadDb::Result<std::optional<std::string>> UploadDb::get_setting(const std::string& key) {
  std::lock_guard lock(mutex_);
  TH_TRY_ASSIGN(st, Statement::prepare(connection_, "SELECT value FROM settings WHERE key = ?1"));
  st.bind(1, key);
  TH_TRY_ASSIGN(row, st.step());
  if (!row) return std::optional<std::string>{};
  TH_TRY_ASSIGN(value, st.text(0));
  return std::optional<std::string>{std::move(value)};
}

UploadDb::Result<void> UploadDb::set_setting(const std::string& key, const std::string& value) {
  std::lock_guard lock(mutex_);
  TH_TRY_ASSIGN(st, Statement::prepare(connection_,
                                       "INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE "
                                       "SET value = excluded.value"));
  st.bind(1, key).bind(2, value);
  return run(st);
}

// The pair holds the note's path first and its hash second; a meeting without a note gives an
// empty optional.
UploadDb::Result<std::optional<std::pair<std::string, std::string>>> UploadDb::get_vault_note(
    const std::string& meeting_id) {
  std::lock_guard lock(mutex_);
  TH_TRY_ASSIGN(st, Statement::prepare(connection_, "SELECT file_path, md_hash FROM vault_notes WHERE meeting_id = ?1"));
  st.bind(1, meeting_id);
  TH_TRY_ASSIGN(row, st.step());
  if (!row) return std::optional<std::pair<std::string, std::string>>{};
  TH_TRY_ASSIGN(path, st.text(0));
  TH_TRY_ASSIGN(hash, st.text(1));
  return std::optional<std::pair<std::string, std::string>>{std::pair{std::move(path), std::move(hash)}};
}

// Keeps one note per meeting: a second call replaces path and hash together, so the hash never
// belongs to an earlier path.
UploadDb::Result<void> UploadDb::set_vault_note(const std::string& meeting_id, const std::string& file_path,
                                                const std::string& hash) {
  std::lock_guard lock(mutex_);
  TH_TRY_ASSIGN(st, Statement::prepare(connection_,
                                       "INSERT INTO vault_notes (meeting_id, file_path, md_hash, updated_at) VALUES "
                                       "(?1, ?2, ?3, ?4) ON CONFLICT(meeting_id) DO UPDATE SET file_path = "
                                       "excluded.file_path, md_hash = excluded.md_hash, updated_at = "
                                       "excluded.updated_at"));
  st.bind(1, meeting_id).bind(2, file_path).bind(3, hash).bind(4, db_time_text(now()));
  return run(st);
}

}  // namespace tervanholt::upload
