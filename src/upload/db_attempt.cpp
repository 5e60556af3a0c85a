// The writes of one processor attempt. Each is a single UPDATE whose WHERE
// clause names the state the attempt expects, so a command that cancelled or
// retried the entry meanwhile keeps its word.
#include <algorithm>
#include <limits>

#include "upload/db.h"
#include "upload/try.h"

namespace tervanholt::upload {

using sqlite::Statement;

// Gives 4 s for n = 1, 8 s for 2, 16 s for 3 and 32 s for 4. n = 5 would be 64 s, so the cap
// starts there. A count of 0 would give 2 s, which retry_attempt rules out by passing at least 1.
std::chrono::seconds retry_backoff(std::uint32_t n) {
  // 2^(n+1) seconds, saturating at 60 s from the fifth retry on.
  if (n >= 5) return std::chrono::seconds(60);
  // The early return above keeps n at 4 or less here, so neither n + 1 nor the shift can overflow
  // however large a stored count grows.
  return std::chrono::seconds(std::min<std::int64_t>(std::int64_t{1} << (n + 1), 60));
}

// Also clears the CONFIRMING_INTERRUPTED mark, because the WHERE clause looks only at the status;
// an entry waiting for its final check has to start through begin_final_check instead. Whether the
// entry is due is not tested here.
UploadDb::Result<bool> UploadDb::begin_attempt(const std::string& id, bool counted) {
  std::lock_guard lock(mutex_);
  // MIN stops the count at the largest 32-bit unsigned value, so it stays readable as the
  // std::uint32_t that retry_backoff takes.
  TH_TRY_ASSIGN(st, Statement::prepare(connection_,
                                       "UPDATE upload_queue SET status = 'uploading', retry_count = MIN(retry_count + "
                                       "?3, 4294967295), error_message = NULL, error_category = NULL, updated_at = ?1 "
                                       "WHERE id = ?2 AND status = 'pending'"));
  st.bind(1, db_time_text(now())).bind(2, id).bind(3, std::int64_t{counted ? 1 : 0});
  TH_TRY(st.run());
  // The change count belongs to the connection, so it is read before the mutex is released;
  // another operation's write would replace it. Zero means that no row had this id and status.
  return connection_.changes() > 0;
}

// Matching on the message as well as the status means an entry whose mark a command has cleared is
// not started as a check.
UploadDb::Result<bool> UploadDb::begin_final_check(const std::string& id) {
  std::lock_guard lock(mutex_);
  TH_TRY_ASSIGN(st, Statement::prepare(connection_,
                                       "UPDATE upload_queue SET status = 'uploading', updated_at = ?1 WHERE id = ?2 "
                                       "AND status = 'pending' AND error_message = ?3"));
  st.bind(1, db_time_text(now())).bind(2, id).bind(3, CONFIRMING_INTERRUPTED);
  TH_TRY(st.run());
  return connection_.changes() > 0;
}

// `counted` must be the value given to begin_attempt: a count raised from 2 to 3 there returns to
// 2 here, while an uncounted attempt subtracts 0. next_retry_at is left alone, so any wait has to
// come from defer_entry.
UploadDb::Result<bool> UploadDb::release_attempt(const std::string& id, const std::string& message,
                                                 ErrorCategory category, bool counted) {
  std::lock_guard lock(mutex_);
  TH_TRY_ASSIGN(st, Statement::prepare(connection_,
                                       "UPDATE upload_queue SET status = 'pending', retry_count = MAX(retry_count - ?5, "
                                       "0), error_message = ?1, error_category = ?2, updated_at = ?3 WHERE id = ?4 AND "
                                       "status = 'uploading'"));
  st.bind(1, message)
      .bind(2, category_word(category))
      .bind(3, db_time_text(now()))
      .bind(4, id)
      .bind(5, std::int64_t{counted ? 1 : 0});
  TH_TRY(st.run());
  return connection_.changes() > 0;
}

// Leaves error_message untouched, which is what preserves a final check's mark. A final check must
// pass `counted` as false, since begin_final_check added nothing to take back.
UploadDb::Result<bool> UploadDb::interrupt_attempt(const std::string& id, bool counted) {
  std::lock_guard lock(mutex_);
  TH_TRY_ASSIGN(st, Statement::prepare(connection_,
                                       "UPDATE upload_queue SET status = 'pending', retry_count = MAX(retry_count - ?3, "
                                       "0), updated_at = ?1 WHERE id = ?2 AND status = 'uploading'"));
  st.bind(1, db_time_text(now())).bind(2, id).bind(3, std::int64_t{counted ? 1 : 0});
  TH_TRY(st.run());
  return connection_.changes() > 0;
}

UploadDb::Result<bool> UploadDb::retry_attempt(const std::string& id, const std::string& message,
                                               ErrorCategory category) {
  std::lock_guard lock(mutex_);
  // One clock reading serves both time stamps, so next_retry_at lies exactly the backoff after
  // updated_at.
  const UtcTime t = now();
  TH_TRY_ASSIGN(read, Statement::prepare(connection_,
                                         "SELECT retry_count FROM upload_queue WHERE id = ?1 AND status = "
                                         "'uploading'"));
  read.bind(1, id);
  TH_TRY_ASSIGN(found, read.step());
  // The entry left the uploading state, or has no row: nothing is written and its new state
  // stands.
  if (!found) return false;
  TH_TRY_ASSIGN(count, read.u32(0));
  TH_TRY_ASSIGN(write, Statement::prepare(connection_,
                                          "UPDATE upload_queue SET status = 'pending', error_message = ?1, "
                                          "error_category = ?2, next_retry_at = ?3, updated_at = ?4 WHERE id = ?5 AND "
                                          "status = 'uploading'"));
  // The count already includes this attempt, so it is not raised again: a stored count of 3 makes
  // the entry due 16 s from now. The floor of 1 gives an uncounted attempt the first retry's 4 s.
  write.bind(1, message)
      .bind(2, category_word(category))
      .bind(3, db_time_text(t + retry_backoff(std::max<std::uint32_t>(count, 1))))
      .bind(4, db_time_text(t))
      .bind(5, id);
  TH_TRY(write.run());
  return connection_.changes() > 0;
}

UploadDb::Result<bool> UploadDb::fail_attempt(const std::string& id, const std::string& message) {
  std::lock_guard lock(mutex_);
  TH_TRY_ASSIGN(st, Statement::prepare(connection_,
                                       "UPDATE upload_queue SET status = 'failed', error_message = ?1, "
                                       "error_category = 'permanent', updated_at = ?2 WHERE id = ?3 AND status = "
                                       "'uploading'"));
  st.bind(1, message).bind(2, db_time_text(now())).bind(3, id);
  TH_TRY(st.run());
  return connection_.changes() > 0;
}

// Unlike cancel_entry, this touches the row only while it is uploading, so an entry that a command
// has made pending again is not cancelled.
UploadDb::Result<bool> UploadDb::cancel_attempt(const std::string& id) {
  std::lock_guard lock(mutex_);
  TH_TRY_ASSIGN(st, Statement::prepare(connection_,
                                       "UPDATE upload_queue SET status = 'cancelled', updated_at = ?1 WHERE id = ?2 "
                                       "AND status = 'uploading'"));
  st.bind(1, db_time_text(now())).bind(2, id);
  TH_TRY(st.run());
  return connection_.changes() > 0;
}

UploadDb::Result<bool> UploadDb::finish_attempt(const std::string& id, const IdempotencyKey& upload_record) {
  std::lock_guard lock(mutex_);
  const std::string t = db_time_text(now());
  // One transaction (one commit to wait for): the entry, its recording and
  // the record are written together or not at all; then the entry stays
  // uploading and is looked at again at the next start.
  auto body = [&]() -> Result<bool> {
    // IMMEDIATE takes SQLite's write lock at the start, so waiting for another writer happens
    // before anything has been changed.
    TH_TRY(connection_.exec("BEGIN IMMEDIATE"));
    TH_TRY_ASSIGN(entry, Statement::prepare(connection_,
                                            "UPDATE upload_queue SET status = 'synced', completed_at = ?1, updated_at "
                                            "= ?1, error_message = NULL, error_category = NULL WHERE id = ?2 AND "
                                            "status = 'uploading'"));
    entry.bind(1, t).bind(2, id);
    TH_TRY(entry.run());
    // Must be read before the next statements run, as each write resets the change count.
    const bool finished = connection_.changes() > 0;
    if (finished) {
      // Only the file this entry uploaded counts as synced; the meeting's row
      // may by now name a newer recording.
      TH_TRY_ASSIGN(recording, Statement::prepare(connection_,
                                                  "UPDATE local_recordings SET synced_at = ?1 WHERE (meeting_id, "
                                                  "file_path) = (SELECT meeting_id, file_path FROM upload_queue WHERE "
                                                  "id = ?2)"));
      recording.bind(1, t).bind(2, id);
      TH_TRY(recording.run());
      // Runs with the mutex already held. std::mutex is not recursive, so a helper called from
      // here must not lock it again.
      TH_TRY(upsert_key(upload_record));
    }
    // Reached also when the entry was no longer uploading; the transaction is then empty and the
    // answer false.
    TH_TRY(connection_.exec("COMMIT"));
    return finished;
  };
  // The body is a lambda so that an early return from a failed step ends up here, where the
  // transaction can still be rolled back.
  auto result = body();
  // A failed BEGIN leaves no transaction open, and SQLite ends one itself on some errors, hence
  // the test. The rollback's own result is dropped so that the caller gets the first error.
  if (!result && connection_.in_transaction()) (void)connection_.exec("ROLLBACK");
  return result;
}

// The new time replaces the stored one instead of adding to it: two calls with 30 s leave the
// entry due 30 s after the second.
UploadDb::Result<bool> UploadDb::defer_entry(const std::string& id, std::chrono::seconds delay) {
  std::lock_guard lock(mutex_);
  const UtcTime t = now();
  TH_TRY_ASSIGN(st, Statement::prepare(connection_,
                                       "UPDATE upload_queue SET next_retry_at = ?1, updated_at = ?2 WHERE id = ?3 AND "
                                       "status = 'pending'"));
  st.bind(1, db_time_text(t + delay)).bind(2, db_time_text(t)).bind(3, id);
  TH_TRY(st.run());
  return connection_.changes() > 0;
}

}  // namespace tervanholt::upload
