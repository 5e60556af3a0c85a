#pragma once
// UploadDb: the program's only database ("upload_queue.db"): the persistent
// upload queue, idempotency keys, the registry of local recording files,
// settings and the records of written minutes.
//
// One SQLite connection behind one mutex; each operation holds the mutex from
// its first statement to its last and calls no other operation meanwhile, so
// operations never interleave. Callers hold no other lock while calling in.
// Time stamps are written as db_time_text of the injected clock's UTC "now",
// taken once per operation. Every failure is UploadError::Database (open can
// also fail with Io).
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "upload/error.h"
#include "upload/sqlite.h"
#include "upload/types.h"

namespace tervanholt::upload {

// What reset_stale_uploading changed.
struct StaleReset {
  std::uint64_t pending = 0;     // made pending again
  std::uint64_t failed = 0;      // their final check was cut short: now failed
  std::uint64_t confirming = 0;  // out of attempts: pending for a final check

  bool operator==(const StaleReset&) const = default;
};

// The wait before retry number n (n >= 1): 2^(n+1) s, 60 s from the fifth on.
std::chrono::seconds retry_backoff(std::uint32_t n);

// The message of an entry whose interrupted attempts used up its retries and
// whose object the backend does not hold.
inline constexpr std::string_view INTERRUPTED_TOO_OFTEN = "Upload interrupted too many times";
// The message of such an entry while it waits for its final check, which
// looks the object up instead of sending the file again; no other entry
// carries it, so it marks the entry until a command clears it. Its category
// says what the check waits for (auth_expired: a token).
inline constexpr std::string_view CONFIRMING_INTERRUPTED = "Upload interrupted too many times; checking the backend";

class UploadDb {
 public:
  // The schema this program writes (SQLite's user version).
  static constexpr std::int64_t SCHEMA_VERSION = 5;

  template <typename T>
  using Result = std::expected<T, UploadError>;

  // Creates the parent folder, opens or creates the file (it and its -wal
  // and -shm readable by the user alone: make_database_private), sets WAL
  // mode, foreign keys, secure delete and a 5 s busy wait, reads the schema
  // (a damaged file fails here) and migrates an older schema. Each migration
  // step commits together with its version number, so an interrupted
  // migration resumes at the step that failed. A newer schema is opened as
  // it is, its version untouched.
  static Result<std::shared_ptr<UploadDb>> open(const std::filesystem::path& path,
                                                std::shared_ptr<base::Clock> clock = base::system_clock());

  // --- The upload queue ---

  // Inserts the entry and, when given, registers the recording, in one
  // transaction: either both are stored or neither. A recording whose path
  // differs from the registered one describes a new file: the row takes the
  // new created_at and loses synced_at, processed_at and deleted_at. The row's
  // upload_skipped is cleared.
  Result<void> insert_entry_with_recording(const QueueEntry& entry, const std::optional<LocalRecording>& recording);
  // The oldest pending entry that is due (no next_retry_at, or at or before now).
  Result<std::optional<QueueEntry>> get_next_pending();
  // Sets status, message and category; retry_count and next_retry_at stay.
  Result<void> update_status(const std::string& id, UploadStatus status, const std::optional<std::string>& message,
                             std::optional<ErrorCategory> category);
  // Status failed, category permanent.
  Result<void> mark_failed(const std::string& id, const std::string& message);
  // Status synced, completed now, error cleared; the meeting's local recording
  // is marked synced only when it is the file this entry uploaded.
  Result<void> mark_synced(const std::string& id);
  // Status cancelled, whatever the current status.
  Result<void> cancel_entry(const std::string& id);
  // Back to pending with retry_count + 1 and next_retry_at = now + min(2^(n+1), 60) s
  // for the new count n. Fails, writing nothing, when the id has no row.
  Result<void> record_retry(const std::string& id, const std::string& message, ErrorCategory category);
  // Entries left uploading by an earlier run, so that an attempt that ends
  // the process cannot repeat at every start: one whose counted attempts
  // reached max_retries is not sent again but becomes pending for a final
  // check (CONFIRMING_INTERRUPTED, category retriable); one cut short in that
  // check becomes failed (INTERRUPTED_TOO_OFTEN, category permanent); every
  // other one becomes pending and due at once, retry_count unchanged.
  Result<StaleReset> reset_stale_uploading();
  // Deletes synced and cancelled entries created more than `days` days ago; the number deleted.
  Result<std::uint64_t> cleanup_old_entries(std::uint32_t days);
  Result<bool> has_synced_upload(const std::string& meeting_id);
  // Entries, optionally of one user and/or one status, oldest first.
  Result<std::vector<QueueEntry>> get_entries(const std::optional<std::string>& user_id,
                                              std::optional<UploadStatus> status);
  // Counts by status, optionally of one user.
  Result<UploadStats> get_stats(const std::optional<std::string>& user_id);

  // --- One attempt of the processor ---
  // An attempt that can reach the backend counts when it starts, and its
  // writes apply only while the entry is still in the state the attempt left
  // it in: false (nothing written) when a command cancelled or retried the
  // entry meanwhile.

  // Pending -> uploading, error cleared; retry_count + 1 when `counted` (the
  // attempt counts from here). An attempt without a token is not counted: it
  // only asks for one.
  Result<bool> begin_attempt(const std::string& id, bool counted = true);
  // Pending for a final check (see reset_stale_uploading) -> uploading,
  // keeping its message, so a check cut short is known at the next start.
  // Not counted.
  Result<bool> begin_final_check(const std::string& id);
  // Uploading -> pending with the message and category: the transfer never
  // had a usable token. A counted attempt is given back (retry_count - 1).
  Result<bool> release_attempt(const std::string& id, const std::string& message, ErrorCategory category,
                               bool counted = true);
  // Uploading -> pending as it was before the attempt began: the program is
  // ending, which is no fault of the attempt. A counted attempt is given back
  // (retry_count - 1); the message (a final check's mark) and next_retry_at
  // stay, so the entry is due again at the next start.
  Result<bool> interrupt_attempt(const std::string& id, bool counted);
  // Uploading -> pending, due after retry_backoff(retry_count) (the attempt
  // was counted when it began).
  Result<bool> retry_attempt(const std::string& id, const std::string& message, ErrorCategory category);
  // Uploading -> failed (category permanent).
  Result<bool> fail_attempt(const std::string& id, const std::string& message);
  // Uploading -> cancelled.
  Result<bool> cancel_attempt(const std::string& id);
  // Uploading -> synced, the recording it uploaded marked synced (as
  // mark_synced) and the upload's record upserted (as
  // upsert_idempotency_key), in one transaction.
  Result<bool> finish_attempt(const std::string& id, const IdempotencyKey& upload_record);
  // A pending entry becomes due no earlier than now + delay; retry_count stays.
  Result<bool> defer_entry(const std::string& id, std::chrono::seconds delay);

  // --- Idempotency keys ---

  Result<std::optional<IdempotencyKey>> get_idempotency_key(const std::string& key);
  // Inserts, or updates an existing key's status and updated_at only.
  Result<void> upsert_idempotency_key(const IdempotencyKey& record);

  // --- Local recordings ---

  // The meeting's row, deleted or not.
  Result<std::optional<LocalRecording>> get_local_recording(const std::string& meeting_id);
  // Every row not marked deleted, in no particular order.
  Result<std::vector<LocalRecording>> live_local_recordings();
  // Every distinct path named by a queue entry or a recording row.
  Result<std::vector<std::string>> referenced_file_paths();
  Result<void> mark_recording_deleted(const std::string& meeting_id);
  // Marks each meeting's row deleted while it still names that file, all in
  // one transaction: either every row is marked or none is.
  Result<void> mark_recordings_deleted(const std::vector<std::pair<std::string, std::string>>& meeting_files);
  // Registers a recording that will not be uploaded (upload_skipped set). A
  // new path clears the old file's times, as in insert_entry_with_recording.
  Result<void> insert_skipped_recording(const LocalRecording& recording);
  // Sets processed_at unless already set.
  Result<void> mark_recording_processed(const std::string& meeting_id);

  // --- Settings ---

  Result<std::optional<std::string>> get_setting(const std::string& key);
  Result<void> set_setting(const std::string& key, const std::string& value);

  // --- Minutes records ---

  // The minutes file's path and hash.
  Result<std::optional<std::pair<std::string, std::string>>> get_vault_note(const std::string& meeting_id);
  Result<void> set_vault_note(const std::string& meeting_id, const std::string& file_path, const std::string& hash);

  // The clock every time stamp of this database comes from.
  const std::shared_ptr<base::Clock>& clock() const { return clock_; }

  UploadDb(const UploadDb&) = delete;
  UploadDb& operator=(const UploadDb&) = delete;

 private:
  UploadDb(sqlite::Connection connection, std::shared_ptr<base::Clock> clock)
      : connection_(std::move(connection)), clock_(std::move(clock)) {}

  UtcTime now() const { return clock_->utc_now(); }
  Result<void> upsert_recording(const char* sql, const LocalRecording& recording);
  Result<void> upsert_key(const IdempotencyKey& record);

  std::mutex mutex_;
  sqlite::Connection connection_;
  std::shared_ptr<base::Clock> clock_;
};

}  // namespace tervanholt::upload
