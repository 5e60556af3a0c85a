#pragma once
// The records the upload database exchanges with its callers, the payloads of
// the application-wide upload events, and their JSON forms (keys in a fixed
// order, every key present, absent values as null, times ending in "Z").
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "upload/status.h"
#include "upload/time_text.h"

namespace tervanholt::upload {

// The events' names.
inline constexpr std::string_view UPLOAD_STATS_EVENT = "upload:stats";
inline constexpr std::string_view UPLOAD_PROGRESS_EVENT = "upload:progress";
inline constexpr std::string_view UPLOAD_AUTH_REQUIRED_EVENT = "upload:auth-required";

// The queue's default MIME type when a request names none.
inline constexpr std::string_view DEFAULT_MIME_TYPE = "audio/wav";

// One upload_queue row.
struct QueueEntry {
  std::string id;
  std::string meeting_id;
  std::string project_id;
  std::string user_id;
  std::string file_path;
  std::string file_name;  // the object path in storage
  std::int64_t file_size_bytes = 0;
  std::string mime_type{DEFAULT_MIME_TYPE};
  UploadStatus status = UploadStatus::Pending;
  std::uint32_t retry_count = 0;
  std::uint32_t max_retries = 5;
  std::optional<std::string> error_message;
  std::optional<ErrorCategory> error_category;
  std::optional<UtcTime> next_retry_at;
  UtcTime created_at;
  UtcTime updated_at;
  std::optional<UtcTime> completed_at;

  bool operator==(const QueueEntry&) const = default;
};

// One local_recordings row: a meeting's local recording file.
struct LocalRecording {
  std::string meeting_id;
  std::string user_id;
  std::string file_path;
  UtcTime created_at;
  std::optional<UtcTime> synced_at;
  std::optional<UtcTime> processed_at;
  bool upload_skipped = false;
  std::optional<UtcTime> deleted_at;

  bool operator==(const LocalRecording&) const = default;
};

// One idempotency_keys row.
struct IdempotencyKey {
  std::string key;
  std::string operation;
  std::string meeting_id;
  std::string status;
  UtcTime created_at;
  UtcTime updated_at;

  bool operator==(const IdempotencyKey&) const = default;
};

// Queue counts by status; total counts every row, cancelled and unknown included.
struct UploadStats {
  std::uint32_t pending = 0;
  std::uint32_t uploading = 0;
  std::uint32_t failed = 0;
  std::uint32_t synced = 0;
  std::uint32_t total = 0;

  bool operator==(const UploadStats&) const = default;
};

// Payload of "upload:stats".
struct UploadStatsEvent {
  UploadStats stats;
};

// Payload of "upload:progress". retry_count is the entry's count when the
// processor picked it up.
struct UploadProgress {
  std::string entry_id;
  std::string meeting_id;
  UploadStatus status = UploadStatus::Pending;
  std::optional<std::string> error_message;
  std::uint32_t retry_count = 0;
};

base::Json to_json(const QueueEntry& entry);
base::Json to_json(const UploadStats& stats);
base::Json to_json(const UploadStatsEvent& event);
base::Json to_json(const UploadProgress& progress);
// Payload of "upload:auth-required": the user id as a JSON string.
base::Json auth_required_payload(const std::string& user_id);

}  // namespace tervanholt::upload
