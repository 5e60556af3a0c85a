#include "upload/orphan_sweep.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "audio/recovery_names.h"
#include "base/fd.h"
#include "base/json.h"
#include "base/log.h"
#include "upload/library_paths.h"
#include "upload/remove_beneath.h"
#include "upload/time_text.h"

namespace tervanholt::upload {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

spdlog::logger& log() { return base::logger("tervanholt_lib::commands::library"); }

// Times beyond what a time point holds (about ±292 years around 1970) are
// clamped to the nearest end.
UtcTime modification_time(const struct stat& st) {
  constexpr std::int64_t LIMIT_S = 9'000'000'000;
  const std::int64_t s = std::clamp<std::int64_t>(st.st_mtim.tv_sec, -LIMIT_S, LIMIT_S);
  return UtcTime(duration_cast<system_clock::duration>(seconds(s) + nanoseconds(st.st_mtim.tv_nsec)));
}

// The stored bound, or the first sweep's own time stored as the bound.
std::optional<UtcTime> sweep_bound(UploadDb& db) {
  const std::string key(ORPHAN_SWEEP_SINCE_KEY);
  auto stored = db.get_setting(key);
  if (!stored) return std::nullopt;
  if (*stored) return parse_rfc3339(**stored);
  const UtcTime now = db.clock()->utc_now();
  if (!db.set_setting(key, db_time_text(now))) return std::nullopt;
  return now;
}

}  // namespace

std::uint32_t orphan_sweep(UploadDb& db) {
  const auto bound = sweep_bound(db);
  if (!bound) return 0;
  auto folder = recordings_folder();
  if (!folder) return 0;
  const UtcTime now = db.clock()->utc_now();
  base::UniqueFd dir(::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return 0;
  auto names = audio::read_dir_names(*folder);
  if (!names) return 0;

  // The files that go unless a row names them. Only these are looked up, so
  // a start without any never resolves the rows' paths. A regular file
  // directly in the canonical folder is its own canonical path.
  std::vector<fs::path> due;
  for (const auto& name : *names) {
    fs::path path = *folder / name;
    if (!is_unsaved_recording_name(path)) continue;
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const UtcTime modified = modification_time(st);
    if (modified < *bound || now - modified < seconds(ORPHAN_AGE_S)) continue;
    due.push_back(std::move(path));
  }
  if (due.empty()) return 0;
  auto referenced = referenced_among(db, due);
  if (!referenced) return 0;

  std::uint32_t removed = 0;
  for (const auto& path : due) {
    if (referenced->contains(path.native())) continue;
    if (auto gone = remove_entry(dir.get(), path.filename().native()); !gone) {
      log().warn("orphan sweep could not delete {}: {}", base::path_text(path), gone.error().text());
      continue;
    }
    ++removed;
  }
  if (removed != 0) log().info("orphan sweep removed {} unsaved recording(s)", removed);
  return removed;
}

}  // namespace tervanholt::upload
