/*
 * Moves pending audio into chunk files and rewrites the session file, taking the core's locks
 * itself. A save holds the chunk writer's lock throughout but pending_lock only briefly, so audio
 * can still be appended during the disk write. The session file and its live lock share
 * session_file_lock.
 */
#include "audio/engine_store.h"

#include <mutex>

#include <fmt/format.h>

#include "audio/capture_errors.h"
#include "audio/recovery.h"

namespace tervanholt::audio {

std::expected<SavedChunk, std::string> save_pending_chunk(EngineCore& core, const std::string& session_id) {
  // The writer's lock spans taking the samples and writing them, so two
  // savers never write the same audio twice or out of order.
  auto guard = core.chunk_writer.lock();
  std::vector<float> samples;
  {
    std::unique_lock lock(core.pending_lock);
    // The swap empties pending in constant time, without copying samples under the lock.
    samples.swap(core.pending);
  }
  if (samples.empty()) return SavedChunk{};
  auto written = core.chunk_writer.write_chunk(guard, session_id, samples);
  if (!written) {
    std::unique_lock lock(core.pending_lock);
    // With [1, 2] taken and [3] appended during the write, samples becomes [1, 2, 3] and is
    // swapped back.
    samples.insert(samples.end(), core.pending.begin(), core.pending.end());
    core.pending.swap(samples);
    return std::unexpected(written.error());
  }
  // The count is of single floats, not stereo frames: one second of audio counts 96,000.
  return SavedChunk{std::move(*written), samples.size()};
}

std::expected<void, RecordingError> write_session(EngineCore& core, const std::string& session_id,
                                                  const std::optional<std::string>& project_id,
                                                  std::uint32_t seconds,
                                                  std::optional<std::string_view> kept_because) {
  std::lock_guard lock(core.session_file_lock);
  return write_session_file(core.storage_dir, session_id, project_id, seconds, *core.clock, &core.live_session_file,
                            kept_because);
}

void release_live_session(EngineCore& core) {
  std::lock_guard lock(core.session_file_lock);
  core.live_session_file.release();
}

void report_chunk_write_failure(EngineCore& core, const std::string& error) {
  // exchange sets the flag and returns its old value in one step, so two simultaneous failures
  // cannot both report.
  if (core.chunk_write_failing.exchange(true)) return;
  record_capture_error(
      fmt::format("Could not save recorded audio to disk: {}. It is kept in memory until it can be written.", error));
}

void chunk_write_succeeded(EngineCore& core) { core.chunk_write_failing.store(false); }

}  // namespace tervanholt::audio
