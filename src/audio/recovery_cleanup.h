#pragma once
// Removing recovery files: one session's on request, and every stale session
// and orphan chunk at start-up.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include "audio/error.h"
#include "base/clock.h"

namespace tervanholt::audio {

inline constexpr std::int64_t STALE_RECOVERY_AGE_SECONDS = 604'800;
// A hidden temporary untouched for this long belongs to a write that a crash
// or a kill ended: every write finishes within seconds.
inline constexpr std::int64_t ABANDONED_TEMPORARY_AGE_SECONDS = 3'600;

// Removes every entry whose (UTF-8) name starts with "chunk_{id}_" or equals
// "session_{id}.json"; the id is only compared with the names. Goes on after a
// failed removal and answers RecordingFailed "failed to delete {n} recovery
// file(s): {path: error; ...}"; an unreadable folder answers RecordingFailed
// "read recordings dir for cleanup: {}".
std::expected<void, RecordingError> delete_recovery_files(const std::filesystem::path& folder,
                                                          std::string_view session_id);

// delete_recovery_files; a failure is logged and reported with the reason word
// ("stop", "cancel", "recover"), never returned.
void cleanup_recovery_files(const std::filesystem::path& folder, std::string_view session_id,
                            std::string_view reason);

// Start-up clean-up of the recordings folder (storage_dir) with the system clock.
void cleanup_stale_recovery_sessions(std::int64_t max_age_seconds);

// Removes, in `folder`:
// - orphan chunks (no "session_{id}.json" for their id) whose file time is at
//   least `max_age_seconds` old;
// - every session whose last save is at least that old, with all its chunks.
//   The last save is the newest of "savedAt" and the file times of the
//   session's session file and regular chunk files. A session file that cannot
//   be read or parsed, or names no session, stands for the id in its name, so
//   it never shields its chunks for ever. A parsed file without a usable
//   "savedAt" counts as written at 1970 (its files' times still count).
// - the hidden temporaries of session files (".session_….tmp") and of
//   recordings (".recording_….ogg.…", ".recovered_….ogg.…") that are regular
//   files untouched for ABANDONED_TEMPORARY_AGE_SECONDS.
// A session that a process holds live is never removed.
// Never fails; logs what it removed and what it could not remove.
void cleanup_stale_recovery_sessions(std::int64_t max_age_seconds, const std::filesystem::path& folder,
                                     const base::Clock& clock);

}  // namespace tervanholt::audio
