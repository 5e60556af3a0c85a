#pragma once
// Recovery chunks: the mixed audio of a live session, saved to the recordings
// folder as "chunk_{session id}_{Unix ms}.bin" files of raw little-endian 32-bit
// float samples, 48 kHz stereo interleaved, no header. Ordered by their stamp,
// a session's chunks concatenate to its audio up to the last save.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/error.h"
#include "audio/opus_encoder.h"
#include "base/clock.h"

namespace tervanholt::audio {

// Writes the chunks of one recordings folder. One writer per engine, shared by
// every thread that saves chunks (the drain thread, save on request, the stop
// for recovery), so that their chunks never collide or reorder.
//
// Use: hold lock() from taking the samples out of the pending buffer until the
// write has finished (and, on failure, the samples are back at the front of the
// pending buffer):
//
//   auto guard = writer.lock();
//   std::vector<float> samples = take_pending();        // under the pending lock
//   if (!samples.empty()) {
//     auto written = writer.write_chunk(guard, session_id, samples);
//     if (!written) put_back_at_front(std::move(samples));  // under the pending lock
//   }
//
// Lock order: the engine's outer lock, then this writer's lock, then the state
// and pending locks. The writer's lock is no engine lock: the drain thread may
// take it, and a command holding the outer lock may wait for it.
class ChunkWriter {
 public:
  using Guard = std::unique_lock<std::mutex>;

  // `clock` gives the wall-clock time of the stamps.
  ChunkWriter(std::filesystem::path folder, std::shared_ptr<const base::Clock> clock);

  [[nodiscard]] Guard lock();

  // Writes `samples` as a new chunk file of the session. The stamp is the current
  // UTC time in Unix milliseconds, but always above the previous stamp of this
  // writer; the file is created exclusively (an existing name moves the stamp on).
  // On failure no file is left behind and the error's text is answered. `guard`
  // must hold this writer's lock. Owner-only; not synced to stable storage.
  std::expected<std::filesystem::path, std::string> write_chunk(const Guard& guard, std::string_view session_id,
                                                                std::span<const float> samples);

  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  std::shared_ptr<const base::Clock> clock_;
  std::mutex mutex_;
  std::int64_t last_stamp_;
};

// The session's chunk files in the folder, ordered by stamp (equal stamps keep
// directory order). Only regular files (not links to them) with valid UTF-8
// names "chunk_{id}_{signed decimal}.bin" count. A folder that cannot be read
// answers Unknown with the error's text.
std::expected<std::vector<std::filesystem::path>, RecordingError> list_session_chunks(
    const std::filesystem::path& folder, std::string_view session_id);

struct EncodedChunks {
  std::uint64_t samples = 0;     // 16 kHz mono samples handed to the encoder
  std::uint64_t unreadable = 0;  // chunk files that could not be read
};

// Downmixes the chunks in the given order, then `tail`, to 16 kHz mono and
// encodes them with `encoder` (16 kHz, 1 channel), one carry across all of them.
// A chunk that cannot be read (or is no longer a regular file, links not
// followed) is logged, counted and skipped; a read error in the
// middle of a chunk keeps what was encoded of it. Memory stays bounded whatever
// the chunks' sizes: files are read in blocks. Sizes the encoder's output for the
// whole take first. The first encoder error ends the run; the caller finalizes.
std::expected<EncodedChunks, RecordingError> encode_chunks(std::span<const std::filesystem::path> chunks,
                                                          std::span<const float> tail, OggOpusEncoder& encoder);

}  // namespace tervanholt::audio
