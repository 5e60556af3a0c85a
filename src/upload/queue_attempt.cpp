// One attempt of the processor at one entry. The attempt never fails: every
// outcome is written to the entry, or dropped where the write itself fails,
// and the loop goes on. Writes apply only while the entry is still
// "uploading": an entry a command cancelled or retried meanwhile keeps that
// state, and gets neither progress events nor a sync status from here.
#include <filesystem>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "base/error_reporter.h"
#include "base/log.h"
#include "upload/queue.h"
#include "upload/retention_sweep.h"

namespace tervanholt::upload {

namespace {

spdlog::logger& log() { return base::logger("tervanholt_lib::upload::queue"); }

// Whether the attempt still owns the entry after a conditional write: a
// failed write is dropped (the entry is then as the attempt left it).
bool still_ours(const std::expected<bool, UploadError>& written) { return !written || *written; }

// Where a listing finds the object: the folder before the first slash and
// the rest; a name without a slash lies at the bucket's top level (an empty
// prefix).
std::pair<std::string, std::string> split_object_path(const std::string& file_name) {
  const auto slash = file_name.find('/');
  if (slash == std::string::npos) return {std::string(), file_name};
  return {file_name.substr(0, slash), file_name.substr(slash + 1)};
}

// The size the backend must list for the entry's object: the file's as it is
// now (what an upload sends), or the size recorded when it was queued when
// the file cannot be examined.
std::int64_t size_to_list(const QueueEntry& entry) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(entry.file_path, ec);
  return ec ? entry.file_size_bytes : static_cast<std::int64_t>(size);
}

}  // namespace

std::optional<std::string> QueueManager::open_attempt(const QueueEntry& entry, bool final_check) {
  const std::string& id = entry.id;
  // The attempt counts from its start only with a token: one that can only
  // ask for a token never uses up a try, even when the process ends before
  // it is put back. A final check never counts.
  const auto token = auth_token(entry.user_id);
  const bool counted = !final_check && token.has_value();
  std::expected<bool, UploadError> began;
  {
    std::lock_guard lock(attempt_mutex_);
    if (stopping()) return std::nullopt;
    began = final_check ? db_->begin_final_check(id) : db_->begin_attempt(id, counted);
    if (began && *began) running_ = RunningAttempt{id, counted};
  }
  if (!began) {
    log().error("Failed to mark entry {} as uploading: {}", id, began.error().message());
    if (!final_check) (void)db_->record_retry(id, "could not mark entry as uploading", ErrorCategory::Retriable);
    return std::nullopt;
  }
  if (!*began) return std::nullopt;  // cancelled or changed since it was picked
  emit_progress(entry, UploadStatus::Uploading, std::nullopt);

  if (!token) {
    log().warn("No auth token for user {}, requesting from frontend", entry.user_id);
    const std::string message(final_check ? CONFIRMING_INTERRUPTED : "Auth token not available");
    const auto postponed = db_->release_attempt(id, message, ErrorCategory::AuthExpired, false);
    if (!still_ours(postponed)) return std::nullopt;
    emit_progress(entry, UploadStatus::Pending, "Auth token required");
    await_token_or_defer(entry);
    return std::nullopt;
  }
  token_timeouts_.erase(id);
  return token;
}

void QueueManager::process_entry(const QueueEntry& entry) {
  if (entry.error_message == CONFIRMING_INTERRUPTED) {
    confirm_interrupted(entry);
    return;
  }
  const std::string& id = entry.id;

  // 1, 2. Mark uploading; the token.
  const auto token_held = open_attempt(entry, false);
  if (!token_held) return;
  const std::string& token = *token_held;

  // 3. File.
  std::error_code ec;
  if (!std::filesystem::exists(entry.file_path, ec) && !ec) {
    log().error("File no longer exists: {}", entry.file_path);
    const auto failed = db_->fail_attempt(id, "Audio file no longer exists on disk");
    if (!failed) log().error("upload queue: failed to mark_failed (file missing): {}", failed.error().message());
    if (!still_ours(failed)) return;
    emit_progress(entry, UploadStatus::Failed, "File missing");
    if (auto r = client_.update_sync_status(token, entry.meeting_id, "failed"); !r) {
      log().error("upload queue: failed to update_meeting_sync=failed (file missing): {}", r.error().message());
    }
    return;
  }

  // 4. Meeting lookup.
  const auto exists = client_.meeting_exists(token, entry.meeting_id);
  if (!exists && exists.error().kind == UploadError::Kind::AuthExpired) {
    const auto released = db_->release_attempt(id, "Auth expired during meeting lookup", ErrorCategory::AuthExpired);
    evict_auth_token(entry.user_id, token);
    if (still_ours(released)) await_token_or_defer(entry);
    return;
  }
  if (!exists) {
    log().warn("Meeting existence check failed, proceeding: {}", exists.error().message());
  } else if (!*exists) {
    log().info("Cancelling upload {}: meeting {} no longer exists", id, entry.meeting_id);
    const auto cancelled = db_->cancel_attempt(id);
    if (!cancelled) log().error("upload queue: failed to cancel orphaned entry: {}", cancelled.error().message());
    if (still_ours(cancelled)) {
      emit_progress(entry, UploadStatus::Cancelled, "Meeting was deleted — upload cancelled");
    }
    return;
  }

  // 5. Validation.
  const auto allowed = client_.validate_upload(token, entry.project_id, entry.file_size_bytes);
  if (!allowed && allowed.error().kind == UploadError::Kind::AuthExpired) {
    const auto released = db_->release_attempt(id, "Auth expired during validation", ErrorCategory::AuthExpired);
    evict_auth_token(entry.user_id, token);
    if (still_ours(released)) await_token_or_defer(entry);
    return;
  }
  if (!allowed) {
    log().warn("Validation call failed, proceeding: {}", allowed.error().message());
  } else if (!*allowed) {
    const auto failed = db_->fail_attempt(id, "Upload validation rejected by server");
    if (!failed) log().error("upload queue: failed to mark_failed (validation rejected): {}", failed.error().message());
    if (!still_ours(failed)) return;
    emit_progress(entry, UploadStatus::Failed, "Validation rejected");
    if (auto r = client_.update_sync_status(token, entry.meeting_id, "failed"); !r) {
      log().error("upload queue: failed to update_meeting_sync=failed (validation): {}", r.error().message());
    }
    return;
  }

  // 6. Already stored: listed under its name with the file's size. Listing
  // failures only mean the file is uploaded.
  const auto [folder, name] = split_object_path(entry.file_name);
  const std::int64_t size = size_to_list(entry);
  bool stored = false;
  if (const auto listed = client_.holds_object(token, folder, name, size); listed) stored = *listed;

  // 7, 8. Upload. Neither a 2xx nor a 409 proves that the backend holds the
  // file (a proxy may answer 200 after the first bytes and drop the rest):
  // only the listing does.
  std::expected<void, UploadError> outcome;
  if (!stored) {
    const auto uploaded = client_.upload_object(token, entry.file_name, entry.mime_type, entry.file_path);
    if (!uploaded) {
      outcome = std::unexpected(uploaded.error());
    } else if (const auto confirmed = client_.holds_object(token, folder, name, size); !confirmed) {
      outcome = std::unexpected(confirmed.error());
    } else if (!*confirmed) {
      outcome = std::unexpected(UploadError::other(
          *uploaded == UploadOutcome::AlreadyExists
              ? fmt::format("Storage upload failed: {} already exists and does not hold this recording",
                            entry.file_name)
              : std::string(STORED_BUT_NOT_LISTED)));
    }
  }

  // 9. Success.
  if (outcome) {
    record_stored(entry, token);
    return;
  }

  // 10. Failure.
  const UploadError& error = outcome.error();
  const std::string text = error.message();
  switch (error.category()) {
    case ErrorCategory::Permanent: {
      if (!still_ours(db_->fail_attempt(id, text))) return;
      (void)client_.update_sync_status(token, entry.meeting_id, "failed");
      emit_progress(entry, UploadStatus::Failed, text);
      log().error("Upload permanently failed for {}: {}", entry.meeting_id, text);
      return;
    }
    case ErrorCategory::AuthExpired: {
      if (!still_ours(db_->release_attempt(id, text, ErrorCategory::AuthExpired))) return;
      emit_progress(entry, UploadStatus::Pending, text);
      evict_auth_token(entry.user_id, token);
      await_token_or_defer(entry);
      return;
    }
    case ErrorCategory::Retriable: {
      const std::uint64_t attempt = std::uint64_t{entry.retry_count} + 1;
      if (attempt < entry.max_retries) {
        if (!still_ours(db_->retry_attempt(id, text, ErrorCategory::Retriable))) return;
        emit_progress(entry, UploadStatus::Pending, text);
        log().warn("Upload attempt {}/{} failed for {}: {}", attempt, entry.max_retries, entry.meeting_id, text);
        return;
      }
      if (!still_ours(db_->fail_attempt(id, text))) return;
      (void)client_.update_sync_status(token, entry.meeting_id, "failed");
      emit_progress(entry, UploadStatus::Failed, text);
      log().error("Upload failed after {} retries for {}: {}", entry.max_retries, entry.meeting_id, text);
      return;
    }
  }
}

void QueueManager::record_stored(const QueueEntry& entry, const std::string& token) {
  // The upload's record is written with the entry's new state.
  const UtcTime now = clock_->utc_now();
  const IdempotencyKey upload_record{fmt::format("upload:{}", entry.meeting_id), "upload", entry.meeting_id,
                                     "completed", now, now};
  const auto finished = db_->finish_attempt(entry.id, upload_record);
  if (!finished) {
    const auto text = finished.error().message();
    log().error("upload queue: failed to mark_synced for {}: {}", entry.meeting_id, text);
    base::error_reporter().capture_message(fmt::format("upload queue: mark_synced failed (will re-upload): {}", text),
                                           base::ReportLevel::Error);
  } else if (!*finished) {
    log().info("Upload {} for meeting {} was cancelled or retried during the attempt; its outcome is not recorded",
               entry.id, entry.meeting_id);
    return;
  } else {
    (void)sweep_local_recordings(*db_);
  }
  if (auto r = client_.update_sync_status(token, entry.meeting_id, "synced"); !r) {
    const auto text = r.error().message();
    log().error("upload queue: failed to update_meeting_sync=synced for {}: {}", entry.meeting_id, text);
    base::error_reporter().capture_message(
        fmt::format("upload queue: update_meeting_sync=synced failed (status drift): {}", text),
        base::ReportLevel::Error);
  }
  emit_progress(entry, UploadStatus::Synced, std::nullopt);
  if (!finished) (void)db_->upsert_idempotency_key(upload_record);
  log().info("Upload complete: {} for meeting {}", entry.file_name, entry.meeting_id);
}

void QueueManager::confirm_interrupted(const QueueEntry& entry) {
  const std::string& id = entry.id;
  const std::string marker(CONFIRMING_INTERRUPTED);
  const auto token_held = open_attempt(entry, true);
  if (!token_held) return;
  const std::string& token = *token_held;

  const auto [folder, name] = split_object_path(entry.file_name);
  const auto found = client_.holds_object(token, folder, name, size_to_list(entry));
  if (!found && found.error().kind == UploadError::Kind::AuthExpired) {
    const auto postponed = db_->release_attempt(id, marker, ErrorCategory::AuthExpired, false);
    evict_auth_token(entry.user_id, token);
    if (still_ours(postponed)) await_token_or_defer(entry);
    return;
  }
  if (!found) {
    // Not knowing is no reason to fail it: look again later.
    log().warn("Could not check whether interrupted upload {} was stored: {}", id, found.error().message());
    if (still_ours(db_->release_attempt(id, marker, ErrorCategory::Retriable, false))) {
      (void)db_->defer_entry(id, retry_backoff(MAX_RETRIES));
    }
    return;
  }
  if (*found) {
    record_stored(entry, token);
    return;
  }
  const std::string text(INTERRUPTED_TOO_OFTEN);
  if (!still_ours(db_->fail_attempt(id, text))) return;
  (void)client_.update_sync_status(token, entry.meeting_id, "failed");
  emit_progress(entry, UploadStatus::Failed, text);
  log().error("Upload failed after {} retries for {}: {}", entry.max_retries, entry.meeting_id, text);
}

}  // namespace tervanholt::upload
