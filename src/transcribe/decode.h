#pragma once
// decode_ogg_opus: a recording file (Ogg/Opus, as the recorder writes it) to
// 16 kHz mono float samples for the transcription engines. A plain function
// without shared state.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "transcribe/error.h"

namespace tervanholt::transcribe {

inline constexpr std::uint32_t DECODE_SAMPLE_RATE = 16'000;

// The longest decode returned: sample counts downstream (the WAV sizes, the
// diarizer) are 32-bit. About 37 hours of audio.
inline constexpr std::size_t MAX_DECODED_SAMPLES = 2'147'483'647;

// Decodes every audio packet of the file's bytes, in order, keeping every
// sample libopus returns (granule positions are not read). An empty packet is
// concealed for as long as the packet before it lasted (20 ms before any).
// Damage after the first audio packet ends the decode early with what came
// before it, and logs a warning; damage before it, an empty input, a stream
// that is not Opus, a packet libopus refuses, no audio at all, or more than
// `max_samples` samples fail with the decode case. The output has no spare
// capacity and is at most `max_samples` long; a too-long input is refused
// before anything is decoded.
std::expected<std::vector<float>, TranscribeError> decode_ogg_opus(std::span<const std::uint8_t> bytes,
                                                                   std::size_t max_samples = MAX_DECODED_SAMPLES);

}  // namespace tervanholt::transcribe
