#pragma once
// EnqueueRequest: the argument of "enqueue_upload", and its reader.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace tervanholt::upload {

struct EnqueueRequest {
  std::string meeting_id;
  std::string project_id;
  std::string user_id;
  std::string file_path;  // the recording file to upload
  std::string file_name;  // the object path in the storage bucket
  std::optional<std::string> mime_type;  // none: the queue uses "audio/wav"
  std::string auth_token;
  std::optional<std::string> display_name;

  bool operator==(const EnqueueRequest&) const = default;
};

// Reads the object form (camelCase keys, unknown keys skipped, "mimeType" and
// "displayName" absent or null for none) or the array form (eight elements in
// field order, the eighth may be left out). duplicate_keys are the JSON
// pointers, relative to value, of object keys that appeared more than once in
// the original text; a duplicate of a known key fails. No field is trimmed or
// validated. Errors are the JSON reader's messages, e.g.
// "missing field `authToken`".
std::expected<EnqueueRequest, std::string> read_enqueue_request(const base::Json& value,
                                                                const std::vector<std::string>& duplicate_keys);

}  // namespace tervanholt::upload
