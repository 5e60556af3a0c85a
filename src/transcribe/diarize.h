#pragma once
// Who spoke when: sherpa-onnx's offline speaker diarization (a segmentation
// model and a speaker-embedding model) over a whole recording at once.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <span>
#include <vector>

#include "transcribe/error.h"
#include "transcribe/sherpa_loader.h"

namespace tervanholt::transcribe {

// One turn of one speaker; only equality of speaker numbers matters.
struct SpeakerTurn {
  double start = 0;  // seconds
  double end = 0;
  std::int32_t speaker = 0;

  bool operator==(const SpeakerTurn&) const = default;
};

// The library counts samples in a signed 32-bit integer.
inline constexpr std::size_t MAX_DIARIZE_SAMPLES = std::numeric_limits<std::int32_t>::max();

// The turns of the 16 kHz mono samples, ordered by start time, for `speakers`
// expected speakers (1 to 10). With 1 or fewer it answers no turns at once and
// loads nothing. Loads sherpa-onnx from `library_dir`: call it only in the
// transcription worker, and only on model files whose digests were checked,
// since the library ends the process on some bad model files. Blocks while
// the library works on up to 8 threads of its own. Fails with engine: "the
// speaker models could not be loaded", "speaker models expect {} Hz audio" or
// "telling the speakers apart failed" (also for more than MAX_DIARIZE_SAMPLES
// samples, refused before the library sees them).
std::expected<std::vector<SpeakerTurn>, TranscribeError> diarize(
    std::span<const float> samples, const std::filesystem::path& segmentation_model,
    const std::filesystem::path& embedding_model, std::uint32_t speakers,
    const std::filesystem::path& library_dir = sherpa::library_dir());

}  // namespace tervanholt::transcribe
