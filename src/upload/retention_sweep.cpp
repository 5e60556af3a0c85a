#include "upload/retention_sweep.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <utility>
#include <vector>

#include "audio/path_guards.h"
#include "base/json.h"
#include "base/log.h"
#include "base/os_error.h"
#include "upload/library_paths.h"
#include "upload/remove_beneath.h"

namespace tervanholt::upload {
namespace {

namespace fs = std::filesystem;

// Whole seconds of age beyond which a processed recording goes under Days30.
constexpr std::int64_t DAYS_30_AGE_LIMIT_S = 2'591'999;

spdlog::logger& log() { return base::logger("tervanholt_lib::commands::library"); }

bool is_candidate(const LocalRecording& row, LocalRetention policy, UtcTime now) {
  if (!(row.synced_at || row.upload_skipped) || !row.processed_at) return false;
  if (policy != LocalRetention::Days30) return true;
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - row.created_at).count();
  return age > DAYS_30_AGE_LIMIT_S;
}

enum class Outcome { Deleted, AlreadyGone, Failed };

Outcome sweep_one(const LocalRecording& row, const fs::path& folder) {
  const std::string& stored = row.file_path;
  if (stored.find('\0') != std::string::npos) return Outcome::Failed;
  struct stat st {};
  if (::stat(stored.c_str(), &st) != 0) {
    if (errno == ENOENT) return Outcome::AlreadyGone;
    log().warn("local retention could not delete {}: {}", base::lossy_utf8(stored), base::os_error_text(errno));
    return Outcome::Failed;
  }
  auto canonical = audio::ensure_inside_recordings(stored, folder);
  if (!canonical) return Outcome::Failed;
  // The row must name the file itself: a link would hand over whatever it
  // points at, perhaps another meeting's recording.
  struct stat own {};
  if (::lstat(stored.c_str(), &own) != 0 || S_ISLNK(own.st_mode)) return Outcome::Failed;
  if (!audio::is_deletable_recording(*canonical, folder)) return Outcome::Failed;
  auto removed = remove_beneath(folder, *canonical);
  if (!removed) {
    if (removed.error().errnum == ENOENT) return Outcome::AlreadyGone;  // another sweep was quicker
    log().warn("local retention could not delete {}: {}", base::path_text(*canonical), removed.error().text());
    return Outcome::Failed;
  }
  return Outcome::Deleted;
}

}  // namespace

std::expected<LocalRetention, UploadError> stored_local_retention(UploadDb& db) {
  auto value = db.get_setting(std::string(LOCAL_RETENTION_KEY));
  if (!value) return std::unexpected(value.error());
  if (!*value) return LocalRetention::KeepUntilDeleted;
  return from_settings_word(**value).value_or(LocalRetention::KeepUntilDeleted);
}

std::expected<SweepReport, UploadError> try_sweep_local_recordings(UploadDb& db) {
  SweepReport report;
  // Made whatever the policy; only a sweep needs it.
  auto folder = recordings_folder();
  const auto stored = stored_local_retention(db);
  if (!stored) return std::unexpected(stored.error());
  const LocalRetention policy = *stored;
  if (policy == LocalRetention::KeepUntilDeleted) return report;
  if (!folder) return std::unexpected(UploadError::other(folder.error().message()));
  const UtcTime now = db.clock()->utc_now();
  auto rows = db.live_local_recordings();
  if (!rows) return std::unexpected(rows.error());
  // Rows are marked together at the end: one commit instead of one per file.
  // A file removed before a crash or a failed mark is found missing by the
  // next sweep, which marks its row then.
  std::vector<std::pair<std::string, std::string>> gone;
  for (const auto& row : *rows) {
    if (!is_candidate(row, policy, now)) continue;
    switch (sweep_one(row, *folder)) {
      case Outcome::Deleted: ++report.deleted; break;
      case Outcome::AlreadyGone: ++report.already_gone; break;
      case Outcome::Failed: ++report.failed; continue;
    }
    gone.emplace_back(row.meeting_id, row.file_path);
  }
  (void)db.mark_recordings_deleted(gone);
  if (!report.empty()) log().info("local retention sweep ({}): {}", settings_word(policy), debug_text(report));
  return report;
}

SweepReport sweep_local_recordings(UploadDb& db) {
  auto report = try_sweep_local_recordings(db);
  if (report) return *report;
  log().warn("local retention sweep skipped: {}", report.error().message());
  return {};
}

}  // namespace tervanholt::upload
