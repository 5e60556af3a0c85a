#pragma once
// What the local library reports: the outcome of a retention sweep, the
// summary of the recordings folder and one meeting's local recording, with
// their JSON forms.
#include <cstdint>
#include <string>

#include "base/json.h"

namespace tervanholt::upload {

struct SweepReport {
  std::uint32_t deleted = 0;       // files removed (their rows marked deleted)
  std::uint32_t already_gone = 0;  // rows whose file was missing, now marked deleted
  std::uint32_t failed = 0;        // files not removed: refused, unreadable or undeletable

  bool empty() const { return deleted == 0 && already_gone == 0 && failed == 0; }
  bool operator==(const SweepReport&) const = default;
};

struct RecordingsFolderSummary {
  std::string path;  // the canonical folder as lossy UTF-8 text
  std::uint32_t count = 0;
  std::uint64_t total_bytes = 0;

  bool operator==(const RecordingsFolderSummary&) const = default;
};

struct LocalRecordingInfo {
  std::string path;  // lossy UTF-8 text
  std::uint64_t size_bytes = 0;

  bool operator==(const LocalRecordingInfo&) const = default;
};

// {"deleted", "alreadyGone", "failed"}
base::Json to_json(const SweepReport& report);
// {"path", "count", "totalBytes"}
base::Json to_json(const RecordingsFolderSummary& summary);
// {"path", "sizeBytes"}
base::Json to_json(const LocalRecordingInfo& info);

// "SweepReport { deleted: 1, already_gone: 0, failed: 2 }", as the log shows it.
std::string debug_text(const SweepReport& report);

}  // namespace tervanholt::upload
