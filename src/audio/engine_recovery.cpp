// The engine's save points and crash recovery: saving the pending audio on
// request, finding, recovering and dismissing kept sessions, and ending a live
// session so that its audio stays on disk for the next start.
#include <iterator>
#include <limits>

#include <fmt/format.h>

#include "audio/drain.h"
#include "audio/engine.h"
#include "audio/engine_store.h"
#include "audio/opus_encoder.h"
#include "audio/recording_file.h"
#include "audio/recovery.h"
#include "audio/recovery_names.h"
#include "base/error_reporter.h"
#include "base/fd.h"
#include "base/json.h"
#include "base/log.h"

namespace tervanholt::audio {

namespace {

namespace fs = std::filesystem;

spdlog::logger& log() { return base::logger("tervanholt_lib::audio::engine"); }

// The cast drops the fraction, so 1.9 s after the epoch gives 1. recover_session builds the name
// of the recovered file from this number.
std::int64_t unix_seconds(base::Clock::UtcTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// substr clamps the length, so a string shorter than the prefix just compares unequal.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool ends_with(std::string_view s, std::string_view suffix) {
  // The size test must come first: the subtraction is unsigned and would wrap for a shorter
  // string, and substr throws on a start beyond the end.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// What a session file offers, or nothing when it does not qualify.
struct Candidate {
  std::string id;
  std::optional<std::string> project_id;
  std::uint32_t duration = 0;
  // Stays 0 when the session file has no usable time, so such a session loses to one with a
  // positive time.
  std::int64_t saved_at = 0;
  std::optional<std::string> kept_because;
};

// Reads one session file and turns it into a candidate, or into nothing when it is unreadable, is
// not a JSON object, has no string id, belongs to another project or names the live session. The
// project filter rejects only a differing id: a file without a string projectId passes it.
std::optional<Candidate> read_candidate(const fs::path& path, const std::optional<std::string>& filter,
                                        const std::optional<std::string>& live_id) {
  auto text = base::read_small_file(path, SESSION_FILE_LIMIT);
  if (!text) return std::nullopt;
  // With exceptions switched off, malformed text comes back as a discarded value, so one damaged
  // session file is skipped and the search goes on.
  const auto j = base::Json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  Candidate c;
  if (auto it = j.find("projectId"); it != j.end() && it->is_string()) {
    c.project_id = it->get<std::string>();
    if (filter && *filter != *c.project_id) return std::nullopt;
  }
  auto id = j.find("sessionId");
  if (id == j.end() || !id->is_string()) return std::nullopt;
  c.id = id->get<std::string>();
  if (live_id && *live_id == c.id) return std::nullopt;
  if (auto it = j.find("savedAt"); it != j.end()) {
    // JSON integers arrive as signed or unsigned. An unsigned value above the int64 maximum is not
    // converted, because it would turn negative; saved_at then keeps its 0.
    if (it->is_number_unsigned()) {
      const auto v = it->get<std::uint64_t>();
      if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) c.saved_at = static_cast<std::int64_t>(v);
    } else if (it->is_number_integer()) {
      c.saved_at = it->get<std::int64_t>();
    }
  }
  // A negative, fractional or missing duration leaves 0 and does not disqualify the session.
  if (auto it = j.find("duration"); it != j.end() && it->is_number_unsigned())
    c.duration = static_cast<std::uint32_t>(it->get<std::uint64_t>());
  if (auto it = j.find("keptBecause"); it != j.end() && it->is_string()) c.kept_because = it->get<std::string>();
  return c;
}

// A session that this or another process records right now.
RecordingError still_running() { return RecordingError::unknown("This recording is still running"); }

}  // namespace

// Compares under the shared state lock. Once a session has ended its id no longer counts as live,
// so the session of a failed stop passes here and can be recovered or dismissed.
std::expected<void, RecordingError> RecordingEngine::ensure_not_live(const std::string& session_id) const {
  std::shared_lock lock(core_->state_lock);
  if (is_live(core_->state.state) && core_->state.session_id == session_id) return std::unexpected(still_running());
  return {};
}

// Copies the ids under the state lock and lets go of it before touching the disk, so readers of
// the state do not wait for the write. The chunk goes first and the session file second; last_save
// moves only when both succeeded.
std::expected<void, RecordingError> RecordingEngine::save_chunk() {
  std::string session_id;
  std::optional<std::string> project_id;
  {
    std::shared_lock lock(core_->state_lock);
    if (!is_live(core_->state.state) || !core_->state.session_id) return {};
    session_id = *core_->state.session_id;
    project_id = core_->state.project_id;
  }
  // On a failed write the samples are back at the front of the pending buffer.
  if (auto saved = save_pending_chunk(*core_, session_id); !saved)
    return std::unexpected(RecordingError::failed(saved.error()));
  std::uint32_t duration = 0;
  {
    std::shared_lock lock(core_->state_lock);
    duration = static_cast<std::uint32_t>(elapsed_seconds(core_->state, core_->clock->now()));
  }
  // An error here comes after the chunk was written, so the audio is already on disk although the
  // caller is told of a failure.
  if (auto w = write_session(*core_, session_id, project_id, duration); !w) return std::unexpected(w.error());
  {
    std::unique_lock lock(core_->state_lock);
    core_->state.last_save = core_->clock->now();
  }
  log().debug("Saved recovery chunk for session {}", session_id);
  return {};
}

// Lists the folder once and works on that snapshot: each session file that qualifies is matched
// with its chunks by name prefix, and the newest one with at least one chunk wins. A folder that
// cannot be listed gives no offer.
std::optional<RecoveryInfo> RecordingEngine::get_recovery_info(const std::optional<std::string>& project_id) const {
  std::optional<std::string> live_id;
  {
    std::shared_lock lock(core_->state_lock);
    if (is_live(core_->state.state)) live_id = core_->state.session_id;
  }
  auto listed = read_dir_entries(core_->storage_dir);
  if (!listed) return std::nullopt;
  std::vector<std::string> names, chunk_names;
  names.reserve(listed->size());
  for (const auto& [name, regular] : *listed) {
    names.push_back(base::lossy_utf8(name));
    // Only regular files are chunks: anything else under a chunk's name is
    // never read, so it must not make a session look recoverable.
    if (regular) chunk_names.push_back(names.back());
  }

  std::optional<RecoveryInfo> best;
  for (const auto& name : names) {
    // 13 is the length of "session_" (8) plus ".json" (5), so prefix and suffix cannot overlap.
    // The id itself is taken from the file's content, not from its name.
    if (name.size() < 13 || !starts_with(name, "session_") || !ends_with(name, ".json")) continue;
    auto c = read_candidate(core_->storage_dir / name, project_id, live_id);
    if (!c) continue;
    const std::string prefix = chunk_prefix(c->id);
    std::uint32_t chunks = 0;
    for (const auto& other : chunk_names)
      if (starts_with(other, prefix)) ++chunks;
    if (chunks == 0) continue;
    // Tested before the claim, so only a session that would win is claimed. With times 100, 300
    // and 200 in listing order, 300 replaces 100 and 200 is skipped; if 300 cannot be claimed, 200
    // replaces 100. On equal times the one listed first stays.
    if (best && c->saved_at <= best->saved_at) continue;
    // Another process's live session is not on offer.
    if (!claim_session(c->id)) continue;
    // The claim just tested was a temporary and ended with its condition. It holds nothing for
    // later, which is why recover_session and dismiss_recovery claim the session again.
    best = RecoveryInfo{c->id, c->project_id, c->duration, c->saved_at, chunks, c->kept_because};
  }
  return best;
}

bool RecordingEngine::holds_unfinished_stop(const std::string& session_id) const {
  return unfinished_stop_ && unfinished_stop_->session_id == session_id;
}

std::optional<SessionClaim> RecordingEngine::claim_session(const std::string& session_id) const {
  // This engine's own failed stop holds the session's lock itself, and every
  // operation on it runs under the outer lock: nobody else needs keeping out.
  if (holds_unfinished_stop(session_id)) return SessionClaim();
  return claim_kept_session(core_->storage_dir, session_id);
}

// Does nothing for any other session, because the pending buffer is cleared here and must belong
// to the stop being forgotten. Call it only once the audio is in a finished file or its recovery
// files were deleted.
void RecordingEngine::drop_unfinished_stop(const std::string& session_id) {
  if (!holds_unfinished_stop(session_id)) return;
  unfinished_stop_.reset();
  {
    std::unique_lock lock(core_->pending_lock);
    core_->pending.clear();
  }
  release_live_session(*core_);
}

std::expected<RecordingResult, RecordingError> RecordingEngine::recover_session(const std::string& session_id) {
  if (auto r = ensure_not_live(session_id); !r) return std::unexpected(r.error());
  // Kept in a named variable so that it lasts until the function returns, past the clean-up of the
  // recovery files.
  const auto claim = claim_session(session_id);
  if (!claim) return std::unexpected(still_running());
  // A failed stop of this session still holds its tail: it joins the chunks first.
  if (holds_unfinished_stop(session_id)) {
    if (auto kept = keep_unfinished_tail(); !kept) return std::unexpected(kept.error());
  }
  // Must follow the writing of the tail above, or the newest audio would be missing from the list.
  auto chunks = list_session_chunks(core_->storage_dir, session_id);
  if (!chunks) return std::unexpected(chunks.error());
  if (chunks->empty()) return std::unexpected(RecordingError::unknown("No recovery data found"));

  OggOpusEncoder encoder(16'000, 1);
  auto counts = encode_chunks(*chunks, {}, encoder);
  if (!counts) return std::unexpected(counts.error());
  // Chunk files can exist and still yield no samples. Returning here avoids writing an empty
  // recording and leaves the recovery files in place.
  if (counts->samples == 0) return std::unexpected(RecordingError::unknown("No recovery data found"));
  if (counts->unreadable > 0)
    log().error("{} recovery chunk(s) unreadable while recovering {}", counts->unreadable, session_id);
  auto bytes = encoder.finalize();
  if (!bytes) return std::unexpected(bytes.error());

  // Whole seconds at the encoder's 16,000 samples per second: 56,000 samples give 3.
  const auto duration = static_cast<std::uint32_t>(counts->samples) / 16'000;
  auto path = write_new_recording(core_->storage_dir, "recovered_", unix_seconds(core_->clock->utc_now()), *bytes);
  if (!path) return std::unexpected(RecordingError::failed(path.error()));
  // Only after the file was written: each earlier error return leaves the unfinished stop in
  // place, so the recovery can be tried again.
  drop_unfinished_stop(session_id);
  // Chunks that could not be read stay on disk with their session file, so
  // nothing that might still be readable is thrown away.
  if (counts->unreadable == 0) cleanup_recovery_files(core_->storage_dir, session_id, "recover");
  log().info("Recovered session {} - duration: {}s", session_id, duration);

  RecordingResult result;
  result.data = base::path_text(*path);
  result.metadata.duration = duration;
  result.metadata.has_system_audio = false;
  result.metadata.file_size_bytes = bytes->size();
  return result;
}

std::expected<void, RecordingError> RecordingEngine::dismiss_recovery(const std::string& session_id) {
  if (auto r = ensure_not_live(session_id); !r) return std::unexpected(r.error());
  const auto claim = claim_session(session_id);
  if (!claim) return std::unexpected(still_running());
  // Deletion comes before the unfinished stop is dropped, so a failed deletion leaves that stop
  // and its tail as they were.
  if (auto r = delete_recovery_files(core_->storage_dir, session_id); !r) return std::unexpected(r.error());
  drop_unfinished_stop(session_id);
  log().info("Dismissed recovery session {}", session_id);
  return {};
}

// Handles two cases: without a live session it only saves the tail of a failed stop and answers
// false, even if that write fails; with one it ends the take, writes the last chunk and the
// session file, and resets the engine to idle.
std::expected<bool, RecordingError> RecordingEngine::stop_for_recovery(std::optional<std::string_view> reason) {
  bool live = false;
  {
    std::shared_lock lock(core_->state_lock);
    live = is_live(core_->state.state);
  }
  if (!live) {
    // A failed stop's tail would end with the process: it goes to disk with
    // its session, which the next start offers for recovery.
    if (unfinished_stop_) {
      std::size_t samples = 0;
      {
        std::shared_lock lock(core_->pending_lock);
        // Counted beforehand, since the buffer no longer tells how much there was once the tail is
        // written.
        samples = core_->pending.size();
      }
      if (auto kept = keep_unfinished_tail(); !kept) {
        log().error("Could not save the last {} samples for recovery: {}", samples, kept.error().text);
        base::error_reporter().capture_message(
            fmt::format("stop_for_recovery: last chunk write failed: {}", kept.error().text), base::ReportLevel::Error);
      } else if (samples > 0) {
        log().info("The unsaved audio of the failed stop of session {} was kept for recovery",
                   unfinished_stop_->session_id);
      }
      // Whatever reached the disk is the next start's to offer.
      release_live_session(*core_);
    }
    return false;
  }
  release_sleep_inhibitor();
  // Has to come before the save below: the drain thread's last pass still adds audio to the
  // pending buffer.
  finish_captures();

  std::optional<std::string> session_id, project_id;
  std::uint32_t duration = 0;
  {
    std::shared_lock lock(core_->state_lock);
    session_id = core_->state.session_id;
    project_id = core_->state.project_id;
    duration = recorded_seconds(*core_, core_->clock->now());
  }
  // Held back until the end, so that a failed session file write does not skip the state reset and
  // the release of the session.
  std::optional<RecordingError> session_error;
  if (session_id) {
    // A failed chunk write is logged and reported but does not become the return value. The
    // session file is still written, because chunks saved earlier remain recoverable through it.
    if (auto saved = save_pending_chunk(*core_, *session_id); !saved) {
      std::size_t lost = 0;
      {
        std::shared_lock lock(core_->pending_lock);
        lost = core_->pending.size();
      }
      log().error("Could not save the last {} samples for recovery: {}", lost, saved.error());
      base::error_reporter().capture_message(fmt::format("stop_for_recovery: last chunk write failed: {}", saved.error()),
                                             base::ReportLevel::Error);
    }
    if (auto w = write_session(*core_, *session_id, project_id, duration, reason); !w) session_error = w.error();
  }
  {
    std::unique_lock lock(core_->state_lock);
    core_->state.state = RecordingState::Idle;
    core_->state.started.reset();
    core_->state.paused_at.reset();
    core_->state.session_id.reset();
  }
  {
    std::unique_lock lock(core_->pending_lock);
    core_->pending.clear();
  }
  // Comes after the last write, so another process cannot claim the session while its files are
  // still being completed.
  release_live_session(*core_);
  log().info("Recording stopped and kept for recovery ({}s)", duration);
  if (session_error) return std::unexpected(*session_error);
  return true;
}

}  // namespace tervanholt::audio
