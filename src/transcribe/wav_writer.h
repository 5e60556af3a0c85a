#pragma once
// write_wav: 16 kHz mono 16-bit PCM WAV files for the speech recogniser.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>

#include "transcribe/error.h"

namespace tervanholt::transcribe {

// The most samples whose sizes the 32-bit fields of a WAV header can hold.
inline constexpr std::size_t MAX_WAV_SAMPLES = (0xFFFF'FFFFu - 36u) / 2u;

// The 16-bit value written for a sample: limited to [-1, 1], times 32767 in
// single precision, truncated toward zero; NaN is 0.
std::int16_t wav_sample(float x);

// Creates or truncates `path` (mode 0666 less the umask) and writes the
// 44-byte header with both sizes 0, the samples, then the two sizes. Every
// failure (more samples than a WAV holds, creating, writing, patching, closing)
// is the io case with "wav: " and the reason; a partly written file is left
// for the caller to delete.
std::expected<void, TranscribeError> write_wav(const std::filesystem::path& path, std::span<const float> samples);

}  // namespace tervanholt::transcribe
