#pragma once
// The engine's use of the recovery store: saving the pending buffer as a chunk
// and rewriting the session file, with the engine's locks taken in the
// store's order (chunk-writer mutex, then the inner locks one at a time).
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "audio/engine_state.h"
#include "audio/error.h"

namespace tervanholt::audio {

struct SavedChunk {
  std::optional<std::filesystem::path> path;  // absent when nothing was pending
  std::size_t samples = 0;
};

// Takes the whole pending buffer and writes it as one chunk of the session.
// On a failed write the samples go back to the front of the pending buffer,
// ahead of anything appended meanwhile; the error is the I/O error's text.
std::expected<SavedChunk, std::string> save_pending_chunk(EngineCore& core, const std::string& session_id);

// Rewrites the session file with the given elapsed seconds; the new file
// carries the live session's lock. `kept_because`: the reason the program
// keeps the session for recovery, when it does.
std::expected<void, RecordingError> write_session(EngineCore& core, const std::string& session_id,
                                                  const std::optional<std::string>& project_id,
                                                  std::uint32_t seconds,
                                                  std::optional<std::string_view> kept_because = std::nullopt);

// The session is no longer live (stopped, cancelled, kept for recovery, or its
// start failed): its files are free for every process to offer and recover.
void release_live_session(EngineCore& core);

// The user hears of audio that cannot reach the disk during a take (a full
// disk is something they can fix at once): the first failure after a start or
// after a successful write queues one capture error; repeats only log.
void report_chunk_write_failure(EngineCore& core, const std::string& error);
// A chunk reached the disk: the next failure is news again.
void chunk_write_succeeded(EngineCore& core);

}  // namespace tervanholt::audio
