/*
 * Removes the recovery files of one session on request and, at start-up, the abandoned
 * temporaries, orphan chunks and stale sessions of the whole folder. The start-up pass lists the
 * folder twice, sorts the names into session ids and chunk candidates, then removes temporaries,
 * orphans and stale sessions in that order. A session's age counts from the newest of its saved
 * time and its files' times, so one recent sign is enough to keep it. Before a stale session goes,
 * claim_kept_session must grant a claim, which is held through the removal. Only
 * delete_recovery_files returns its failures to the caller.
 */
#include "audio/recovery_cleanup.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "audio/recovery_live.h"
#include "audio/recovery_names.h"
#include "audio/storage_dir.h"
#include "base/error_reporter.h"
#include "base/fd.h"
#include "base/json.h"
#include "base/log.h"
#include "base/os_error.h"

namespace tervanholt::audio {

namespace {

constexpr std::string_view LOG_TARGET = "tervanholt_lib::audio::engine";

// Removes a file (or an empty directory); 0 or the errno.
int remove_entry(const std::filesystem::path& path) { return std::remove(path.c_str()) == 0 ? 0 : errno; }

// Whole Unix seconds of the file time, following links; nullopt when the
// status cannot be read or the time lies before 1970.
std::optional<std::int64_t> modified_seconds(const std::filesystem::path& path) {
  struct stat st{};
  // Callers take nullopt as no evidence of age: an orphan chunk whose time cannot be told is kept,
  // not removed.
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

// The newest file time of the session's own regular files (its session file
// and its chunks; links not followed), or `floor` when none is newer.
std::int64_t newest_file_time(const std::filesystem::path& folder, const std::vector<DirEntry>& entries,
                              std::string_view session_id, std::int64_t floor) {
  const std::string prefix = chunk_prefix(session_id);
  const std::string file = session_file_name(session_id);
  std::int64_t newest = floor;
  for (const auto& [name, regular] : entries) {
    // An empty id would give the prefix "chunk__", which also fits chunks of ids that begin with
    // an underscore, such as "chunk__x_5.bin". In that case only the session file's time counts.
    if (!regular || !(name == file || (!session_id.empty() && name.starts_with(prefix)))) continue;
    struct stat st{};
    if (::lstat((folder / name).c_str(), &st) == 0) newest = std::max<std::int64_t>(newest, st.st_mtim.tv_sec);
  }
  return newest;
}

// What a session file says about its session, as far as the clean-up needs it.
struct SessionAge {
  std::string id;
  std::int64_t saved_at;
};

// The id inside the JSON wins over the one in the file name. The two can differ, so the caller has
// to look at the files of the returned id and also at the path it passed in.
std::optional<SessionAge> read_session_age(const std::filesystem::path& path, std::string_view id_from_name) {
  if (auto text = base::read_small_file(path, SESSION_FILE_LIMIT)) {
    if (auto parsed = base::parse_json_checked(*text); parsed && parsed->value.is_object()) {
      const auto& object = parsed->value;
      const auto id = object.find("sessionId");
      if (id != object.end() && id->is_string() && !id->get<std::string>().empty()) {
        // Stays 0, which is 1970, when "savedAt" is missing, fractional or not a number; the file
        // times alone then decide the age.
        std::int64_t saved_at = 0;
        const auto saved = object.find("savedAt");
        if (saved != object.end() && saved->is_number_integer()) {
          if (saved->is_number_unsigned()) {
            const auto u = saved->get<std::uint64_t>();
            // The JSON library keeps non-negative integers as unsigned. A value above the signed
            // maximum would turn negative in the cast, so it is left at 0.
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
              saved_at = static_cast<std::int64_t>(u);
            }
          } else {
            saved_at = saved->get<std::int64_t>();
          }
        }
        return SessionAge{id->get<std::string>(), saved_at};
      }
    }
  }
  // Unreadable, not JSON, or no id: the name and the file time stand in.
  const auto modified = modified_seconds(path);
  // Without content or a file time there is nothing to judge by, and the caller skips the session.
  if (!modified) return std::nullopt;
  return SessionAge{std::string(id_from_name), *modified};
}

// The name of a temporary that write_session_file or write_new_recording
// leaves behind when it is killed mid-write.
bool is_our_temporary(std::string_view name) {
  if (name.starts_with(".session_") && name.ends_with(".tmp")) return true;
  for (std::string_view prefix : {".recording_", ".recovered_"}) {
    // The search starts behind the prefix and needs the dot after "ogg": ".recording_7.ogg.x1"
    // matches, while ".recording_7.ogg" does not.
    if (name.starts_with(prefix) && name.find(".ogg.", prefix.size()) != std::string_view::npos) return true;
  }
  return false;
}

void remove_abandoned_temporaries(const std::filesystem::path& folder, const std::vector<DirEntry>& entries,
                                  std::int64_t now) {
  auto& log = base::logger(LOG_TARGET);
  for (const auto& [name, regular] : entries) {
    if (!regular || !is_our_temporary(name)) continue;
    const auto path = folder / name;
    struct stat st{};
    // The listing may be out of date by now, so the type is checked again on the entry itself; a
    // link is left alone.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // With the limit of 3,600 seconds, a file aged 3,599 stays and one aged 3,600 goes. A time in
    // the future gives a negative age, so that file stays too.
    if (saturating_sub(now, st.st_mtim.tv_sec) < ABANDONED_TEMPORARY_AGE_SECONDS) continue;
    if (::unlink(path.c_str()) == 0) {
      log.info("Removed the abandoned temporary file {}", debug_path(path));
    } else {
      log.warn("Could not remove the abandoned temporary file {}: {}", debug_path(path), base::os_error_text(errno));
    }
  }
}

// Lists the folder afresh, so chunks that appeared after the caller's listing go as well. Failed
// removals are ignored: a chunk left behind without its session file is an orphan, which a later
// start-up pass can pick up.
void remove_session(const std::filesystem::path& folder, const std::filesystem::path& session_file,
                    std::string_view session_id) {
  auto names = read_dir_names(folder);
  if (names) {
    const std::string prefix = chunk_prefix(session_id);
    const std::string file = session_file_name(session_id);
    for (const auto& name : *names) {
      const bool chunk = !session_id.empty() && name.starts_with(prefix);
      if ((chunk || name == file) && is_valid_utf8(name)) remove_entry(folder / name);
    }
  }
  // The file examined, also when the id it names differs from its own name.
  remove_entry(session_file);
}

}  // namespace

// Takes no claim on the session, unlike the start-up pass, so whether the session may go is the
// caller's decision. An entry that vanishes between the listing and its removal counts as a
// failure, since the removal then ends in ENOENT.
std::expected<void, RecordingError> delete_recovery_files(const std::filesystem::path& folder,
                                                          std::string_view session_id) {
  auto names = read_dir_names(folder);
  if (!names) return std::unexpected(RecordingError::failed("read recordings dir for cleanup: " + names.error()));
  const std::string prefix = chunk_prefix(session_id);
  const std::string file = session_file_name(session_id);
  std::vector<std::string> failures;
  for (const auto& name : *names) {
    if (!(name.starts_with(prefix) || name == file) || !is_valid_utf8(name)) continue;
    const auto path = folder / name;
    if (const int err = remove_entry(path); err != 0) {
      failures.push_back(fmt::format("{}: {}", base::path_text(path), base::os_error_text(err)));
    }
  }
  if (failures.empty()) return {};
  return std::unexpected(RecordingError::failed(
      fmt::format("failed to delete {} recovery file(s): {}", failures.size(), fmt::join(failures, "; "))));
}

void cleanup_recovery_files(const std::filesystem::path& folder, std::string_view session_id,
                            std::string_view reason) {
  auto deleted = delete_recovery_files(folder, session_id);
  if (deleted) return;
  const std::string text = deleted.error().message();
  base::logger(LOG_TARGET).error("Recovery cleanup failed ({}): {}", reason, text);
  base::error_reporter().capture_message(fmt::format("recovery chunk cleanup failed ({}): {}", reason, text),
                                         base::ReportLevel::Error);
}

void cleanup_stale_recovery_sessions(std::int64_t max_age_seconds) {
  cleanup_stale_recovery_sessions(max_age_seconds, storage_dir(), *base::system_clock());
}

void cleanup_stale_recovery_sessions(std::int64_t max_age, const std::filesystem::path& folder,
                                     const base::Clock& clock) {
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock.utc_now().time_since_epoch()).count();
  auto& log = base::logger(LOG_TARGET);
  // Session files to examine come from this first listing, shielding ids and chunks from the
  // second. A session whose file appears between the two therefore shields its chunks but is not
  // examined in this run. If either listing fails, nothing is removed.
  const auto first = read_dir_names(folder);
  if (!first) return;
  const auto second = read_dir_entries(folder);
  if (!second) return;

  constexpr std::string_view SESSION_PREFIX = "session_";
  constexpr std::string_view SESSION_SUFFIX = ".json";
  constexpr std::string_view CHUNK_PREFIX = "chunk_";
  constexpr std::string_view CHUNK_SUFFIX = ".bin";

  std::set<std::string, std::less<>> sessions;
  struct Candidate {
    std::string id;
    std::filesystem::path path;
  };
  std::vector<Candidate> candidates;
  for (const auto& [name, regular] : *second) {
    // 13 is the length of "session_" plus ".json", so the id is what lies between:
    // "session_ab.json" has 15 characters and yields the 2 from position 8. The entry's type is
    // not asked, so anything under such a name shields its chunks.
    if (name.size() >= 13 && name.starts_with(SESSION_PREFIX) && name.ends_with(SESSION_SUFFIX)) {
      sessions.insert(name.substr(SESSION_PREFIX.size(), name.size() - 13));
    }
    if (name.size() >= 10 && name.starts_with(CHUNK_PREFIX) && name.ends_with(CHUNK_SUFFIX)) {
      const std::string_view middle =
          std::string_view(name).substr(CHUNK_PREFIX.size(), name.size() - CHUNK_PREFIX.size() - CHUNK_SUFFIX.size());
      // Ids may contain underscores, so the last one separates the stamp: "chunk_a_b_17.bin" has
      // the middle "a_b_17", giving id "a_b" and stamp 17. An empty id or a stamp that does not
      // parse rules the file out.
      const auto split = middle.rfind('_');
      if (split == std::string_view::npos || split == 0 || !parse_stamp(middle.substr(split + 1))) continue;
      candidates.push_back({std::string(middle.substr(0, split)), folder / name});
    }
  }

  remove_abandoned_temporaries(folder, *second, now);

  for (const auto& candidate : candidates) {
    if (sessions.contains(candidate.id)) continue;
    const auto modified = modified_seconds(candidate.path);
    // The age limit also spares fresh chunks whose session file was not in the listing. An age
    // equal to the limit is old enough to remove.
    if (!modified || saturating_sub(now, *modified) < max_age) continue;
    if (const int err = remove_entry(candidate.path); err == 0) {
      log.info("Removed orphaned recovery chunk {}", debug_path(candidate.path));
    } else {
      log.warn("Could not remove orphaned recovery chunk {}: {}", debug_path(candidate.path),
               base::os_error_text(err));
    }
  }

  for (const auto& name : *first) {
    const std::filesystem::path entry(name);
    if (entry.extension() != SESSION_SUFFIX) continue;
    const std::string stem = entry.stem().string();
    // "session_.json" passes this test with an empty id; newest_file_time and remove_session then
    // match no chunks.
    if (stem.size() <= 7 || !stem.starts_with(SESSION_PREFIX)) continue;
    const auto path = folder / name;
    const auto age = read_session_age(path, std::string_view(stem).substr(SESSION_PREFIX.size()));
    if (!age) continue;
    // A clock that was wrong when the session was saved must not make fresh
    // audio look old: its files' own times count as well.
    std::int64_t newest = newest_file_time(folder, *second, age->id, age->saved_at);
    if (const auto examined = modified_seconds(path)) newest = std::max(newest, *examined);
    // For example, with now 1,000,000, a saved time of 100 and a chunk written at 500,000, the age
    // is 500,000 and not 999,900, so a limit of 604,800 keeps the session.
    const std::int64_t old = saturating_sub(now, newest);
    if (old < max_age) continue;
    // A session some process still records is never removed; the claim keeps
    // it from turning live while its files go.
    const auto claim = claim_kept_session(folder, age->id);
    // A claim without a lock passes as well: it means no live holder was found, for instance
    // because the id has no session file. No claim also results when the file kept being replaced
    // during the attempts.
    if (!claim) {
      log.info("Kept recovery session {}: it is still being recorded", age->id);
      continue;
    }
    remove_session(folder, path, age->id);
    log.info("Cleaned up stale recovery session {} ({}s old)", age->id, old);
  }
}

}  // namespace tervanholt::audio
