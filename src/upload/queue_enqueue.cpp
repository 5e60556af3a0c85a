// "enqueue_upload": from a recording file to a pending queue entry.

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "audio/path_guards.h"
#include "audio/session_id.h"
#include "base/json.h"
#include "base/log.h"
#include "base/os_error.h"
#include "upload/file_names.h"
#include "upload/queue.h"
#include "upload/recording_rename.h"

namespace tervanholt::upload {

namespace fs = std::filesystem;

namespace {

spdlog::logger& log() { return base::logger("tervanholt_lib::upload::queue"); }

constexpr std::array<std::string_view, 8> UPLOAD_EXTENSIONS{"wav", "mp3", "m4a", "ogg", "aac", "mp4", "webm", "flac"};

bool is_upload_extension(std::string_view extension) {
  std::string lower(extension);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  });
  return std::find(UPLOAD_EXTENSIONS.begin(), UPLOAD_EXTENSIONS.end(), lower) != UPLOAD_EXTENSIONS.end();
}

UploadError file_not_found(const std::string& path_as_sent, const std::error_code& ec) {
  return UploadError::file_not_found(fmt::format("{}: {}", path_as_sent, base::os_error_text(ec)));
}

}  // namespace

std::expected<std::string, UploadError> QueueManager::enqueue(const EnqueueRequest& request) {
  // 1. The file, links resolved. A NUL would cut the path short.
  if (request.file_path.find('\0') != std::string::npos) {
    return std::unexpected(file_not_found(request.file_path, std::make_error_code(std::errc::invalid_argument)));
  }
  std::error_code ec;
  const fs::path canonical = fs::canonical(fs::path(request.file_path), ec);
  if (ec) return std::unexpected(file_not_found(request.file_path, ec));

  // 2. Its type, by extension, before any database access.
  const auto extension = file_extension(canonical.native());
  if (!extension || !is_upload_extension(*extension)) {
    return std::unexpected(
        UploadError::other(fmt::format("Invalid file type for upload: .{}", extension.value_or(std::string_view{}))));
  }

  // 3. Its size (a folder or other non-file has none).
  const std::uintmax_t size = fs::file_size(canonical, ec);
  if (ec) return std::unexpected(file_not_found(request.file_path, ec));

  // 4. One synced upload per meeting.
  const auto synced = db_->has_synced_upload(request.meeting_id);
  if (!synced) return std::unexpected(synced.error());
  if (*synced) return std::unexpected(UploadError::already_synced(request.meeting_id));

  // 5, 6. A recording inside the recordings folder takes the display name
  // and is registered; a file elsewhere is uploaded from where it is.
  const bool inside = audio::ensure_in_recordings_dir(canonical.native()).has_value();
  fs::path path = canonical;
  if (inside && request.display_name && !trim_white_space(*request.display_name).empty()) {
    if (auto renamed = rename_to_display_name(canonical, *request.display_name)) {
      path = std::move(*renamed);
    } else {
      log().warn("keeping the original recording name: {}", renamed.error().message());
    }
  }

  // 7. Id and time.
  auto id = audio::new_session_id();
  if (!id) {
    // A failure leaves the file under its new name.
    (void)restore_recording_name(path, canonical);
    return std::unexpected(UploadError::other(fmt::format("Could not make an upload id: {}", id.error())));
  }
  const UtcTime now = clock_->utc_now();

  // 8, 9. The entry and, for a recording inside the folder, its row.
  QueueEntry entry;
  entry.id = *id;
  entry.meeting_id = request.meeting_id;
  entry.project_id = request.project_id;
  entry.user_id = request.user_id;
  entry.file_path = base::path_text(path);
  // The object keeps its kind whatever name it was asked for.
  entry.file_name = clean_object_path(request.file_name, file_stem(path.native()).value_or(std::string_view{}),
                                      file_extension(path.native()).value_or(std::string_view{}));
  entry.file_size_bytes = static_cast<std::int64_t>(size);
  entry.mime_type = request.mime_type.value_or(std::string(DEFAULT_MIME_TYPE));
  entry.status = UploadStatus::Pending;
  entry.retry_count = 0;
  entry.max_retries = MAX_RETRIES;
  entry.created_at = now;
  entry.updated_at = now;
  std::optional<LocalRecording> recording;
  if (inside) recording = LocalRecording{request.meeting_id, request.user_id, entry.file_path, now, {}, {}, false, {}};

  // 10. One transaction; a failure gives the file its old name back.
  if (auto inserted = db_->insert_entry_with_recording(entry, recording); !inserted) {
    // A failure leaves the file under its new name.
    (void)restore_recording_name(path, canonical);
    return std::unexpected(inserted.error());
  }

  // 11, 12.
  set_auth_token(request.user_id, request.auth_token);
  wake_.notify();
  emit_stats();
  log().info("Enqueued upload {} for meeting {}", entry.id, entry.meeting_id);
  return entry.id;
}

}  // namespace tervanholt::upload
