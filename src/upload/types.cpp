/*
 * Turns the upload queue's records into the JSON objects handed to its consumers. Each converter
 * copies fields under fixed camelCase keys; ids, names and messages go through base::lossy_utf8,
 * while status and category words come from their own lookup functions. Values that are not set
 * are written as null.
 */
#include "upload/types.h"

namespace tervanholt::upload {
namespace {

// Null means that no text was set; an empty string that was set stays a string, so a reader can
// tell the two apart.
base::Json optional_text(const std::optional<std::string>& text) {
  return text ? base::Json(base::lossy_utf8(*text)) : base::Json(nullptr);
}

base::Json optional_time(const std::optional<UtcTime>& t) {
  return t ? base::Json(json_time_text(*t)) : base::Json(nullptr);
}

}  // namespace

// The object has the same keys for every entry, because unset optionals become null instead of
// being left out. Consumers depend on these spellings, so renaming a key changes the format even
// if the C++ field keeps its name.
base::Json to_json(const QueueEntry& e) {
  base::Json j = base::Json::object();
  j["id"] = base::lossy_utf8(e.id);
  j["meetingId"] = base::lossy_utf8(e.meeting_id);
  j["projectId"] = base::lossy_utf8(e.project_id);
  j["userId"] = base::lossy_utf8(e.user_id);
  j["filePath"] = base::lossy_utf8(e.file_path);
  j["fileName"] = base::lossy_utf8(e.file_name);
  j["fileSizeBytes"] = e.file_size_bytes;
  j["mimeType"] = base::lossy_utf8(e.mime_type);
  j["status"] = std::string(status_word(e.status));
  j["retryCount"] = e.retry_count;
  j["maxRetries"] = e.max_retries;
  j["errorMessage"] = optional_text(e.error_message);
  j["errorCategory"] =
      e.error_category ? base::Json(std::string(category_word(*e.error_category))) : base::Json(nullptr);
  j["nextRetryAt"] = optional_time(e.next_retry_at);
  j["createdAt"] = json_time_text(e.created_at);
  j["updatedAt"] = json_time_text(e.updated_at);
  j["completedAt"] = optional_time(e.completed_at);
  return j;
}

base::Json to_json(const UploadStats& s) {
  base::Json j = base::Json::object();
  j["pending"] = s.pending;
  j["uploading"] = s.uploading;
  j["failed"] = s.failed;
  j["synced"] = s.synced;
  // Copied as given, not summed from the four counts above; whoever fills the struct keeps them
  // consistent.
  j["total"] = s.total;
  return j;
}

// Nests the counts under "stats" instead of placing them at the top level.
base::Json to_json(const UploadStatsEvent& event) {
  base::Json j = base::Json::object();
  j["stats"] = to_json(event.stats);
  return j;
}

base::Json to_json(const UploadProgress& p) {
  base::Json j = base::Json::object();
  j["entryId"] = base::lossy_utf8(p.entry_id);
  j["meetingId"] = base::lossy_utf8(p.meeting_id);
  j["status"] = std::string(status_word(p.status));
  j["errorMessage"] = optional_text(p.error_message);
  j["retryCount"] = p.retry_count;
  return j;
}

// The payload is a bare JSON string, not an object with a key.
base::Json auth_required_payload(const std::string& user_id) { return base::Json(base::lossy_utf8(user_id)); }

}  // namespace tervanholt::upload
