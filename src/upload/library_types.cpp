/*
 * Converts the library's reports to JSON objects with camelCase keys, and a sweep report to one
 * line of text.
 */
#include "upload/library_types.h"

#include <fmt/format.h>

namespace tervanholt::upload {

base::Json to_json(const SweepReport& r) {
  base::Json j = base::Json::object();
  j["deleted"] = r.deleted;
  j["alreadyGone"] = r.already_gone;
  j["failed"] = r.failed;
  return j;
}

base::Json to_json(const RecordingsFolderSummary& s) {
  base::Json j = base::Json::object();
  // JSON text has to be UTF-8, so other bytes are replaced; such a path may no longer open the
  // folder.
  j["path"] = base::lossy_utf8(s.path);
  j["count"] = s.count;
  j["totalBytes"] = s.total_bytes;
  return j;
}

base::Json to_json(const LocalRecordingInfo& info) {
  base::Json j = base::Json::object();
  j["path"] = base::lossy_utf8(info.path);
  j["sizeBytes"] = info.size_bytes;
  return j;
}

std::string debug_text(const SweepReport& r) {
  // Doubled braces print as single ones.
  return fmt::format("SweepReport {{ deleted: {}, already_gone: {}, failed: {} }}", r.deleted, r.already_gone,
                     r.failed);
}

}  // namespace tervanholt::upload
