#pragma once
// Reading finished recordings back in engine tests.
#include <opusfile.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>

namespace engine_test {

// Samples per channel at 48 kHz that the file decodes to; -1 when it does not open.
inline std::int64_t decoded_length(const std::filesystem::path& path) {
  int error = 0;
  OggOpusFile* file = op_open_file(path.c_str(), &error);
  if (file == nullptr) return -1;
  const auto total = op_pcm_total(file, -1);
  op_free(file);
  return total;
}

// The encoder pads the take to whole 20 ms frames of 320 samples at 16 kHz.
inline std::int64_t expected_length(std::size_t stereo_frames_48k) {
  const std::int64_t mono_16k = static_cast<std::int64_t>(stereo_frames_48k / 3);
  const std::int64_t packets = std::max<std::int64_t>(1, (mono_16k + 319) / 320);
  return packets * 960;
}

}  // namespace engine_test
