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

// Writes the 44-byte header with both sizes 0, the samples, then the two
// sizes, into the empty file open on `fd` (the header goes at offset 0).
// Every failure (more samples than a WAV holds, writing, patching) is the io
// case with "wav: " and the reason; what was written stays for the caller.
std::expected<void, TranscribeError> write_wav(int fd, std::span<const float> samples);

// The same into `path`, created or truncated (mode 0600 less the umask: it is
// meeting audio) and closed; a failure to create or close it is io as well.
std::expected<void, TranscribeError> write_wav(const std::filesystem::path& path, std::span<const float> samples);

}  // namespace tervanholt::transcribe
