#pragma once
// Stateless sample conversions between the capture formats, the 48 kHz stereo
// form used inside recording, and the 16 kHz mono form that is encoded.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tervanholt::audio {

// Linear resampling of interleaved stereo from `input_rate` to 48 kHz. A rate of
// 48,000 or 0 answers a copy; a single frame answers that frame; an odd trailing
// sample is ignored otherwise. Each call stands alone (no state between calls).
std::vector<float> resample_to_48k(std::span<const float> samples, std::uint32_t input_rate);

// Each mono sample written twice in a row (left = right).
std::vector<float> mono_to_stereo(std::span<const float> samples);

// Up to 5 floats of 48 kHz stereo left over between downmix calls. Start every
// encoding with an empty carry; what is left at the end is dropped.
struct DownmixCarry {
  std::array<float, 6> values{};
  std::size_t size = 0;
  bool empty() const { return size == 0; }
};

// 3:1 downmix of 48 kHz stereo to 16 kHz mono: every 3 frames become the mean of
// their three frame means, appended to `out`. The output does not depend on how
// the input is split between calls that share one carry.
void downmix_to_16k_mono(DownmixCarry& carry, std::span<const float> samples, std::vector<float>& out);

}  // namespace tervanholt::audio
