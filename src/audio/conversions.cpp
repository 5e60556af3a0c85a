/*
 * Converts interleaved float samples: linear resampling to 48 kHz stereo, doubling mono into
 * stereo, and averaging six floats at a time down to 16 kHz mono. Resampling and doubling keep
 * nothing between calls. The downmix parks an incomplete group in the caller's carry and completes
 * it first on the next call, so calls for one stream must come in order.
 */
#include "audio/conversions.h"

#include <algorithm>
#include <cmath>

namespace tervanholt::audio {

namespace {

constexpr std::uint32_t TARGET_RATE = 48'000;
constexpr std::size_t GROUP = 6;  // 3 stereo frames

// Single precision, left to right: the mean of three frame means.
float mix_group(const float* g) {
  float sum = (g[0] + g[1]) * 0.5f;
  sum = sum + (g[2] + g[3]) * 0.5f;
  sum = sum + (g[4] + g[5]) * 0.5f;
  return sum / 3.0f;
}

}  // namespace

std::vector<float> resample_to_48k(std::span<const float> x, std::uint32_t rate) {
  if (rate == TARGET_RATE || rate == 0) return {x.begin(), x.end()};
  const std::size_t frames = x.size() / 2;
  if (frames == 0) return {};
  if (frames == 1) return {x[0], x[1]};

  // 441 frames at 44,100 Hz give round(441 × 48,000 / 44,100) = 480 output frames, read at a step
  // of 0.91875 input frames.
  const double m_exact = std::round(static_cast<double>(frames) * TARGET_RATE / rate);
  const auto m = static_cast<std::size_t>(m_exact);  // finite and positive: frames ≥ 2, rate ≥ 1
  const double step = static_cast<double>(rate) / TARGET_RATE;
  std::vector<float> out;
  out.reserve(m * 2);
  for (std::size_t j = 0; j < m; ++j) {
    const double pos = step * static_cast<double>(j);
    // Both indexes are clamped to the last frame, since the final positions can lie past it: in
    // the 441-frame case j = 479 reads at 440.08, so i0 = i1 = 440 and that frame is held.
    const std::size_t i0 = std::min(static_cast<std::size_t>(std::floor(pos)), frames - 1);
    const std::size_t i1 = std::min(i0 + 1, frames - 1);
    const auto t = static_cast<float>(pos - static_cast<double>(i0));
    const float l0 = x[2 * i0], r0 = x[2 * i0 + 1];
    out.push_back(l0 + (x[2 * i1] - l0) * t);
    out.push_back(r0 + (x[2 * i1 + 1] - r0) * t);
  }
  return out;
}

std::vector<float> mono_to_stereo(std::span<const float> samples) {
  std::vector<float> out;
  out.reserve(samples.size() * 2);
  for (float s : samples) {
    out.push_back(s);
    out.push_back(s);
  }
  return out;
}

void downmix_to_16k_mono(DownmixCarry& carry, std::span<const float> x, std::vector<float>& out) {
  if (!carry.empty()) {
    // With 4 floats carried and 10 arriving, 2 complete the first group, 6 form a second, and the
    // last 2 become the new carry.
    const std::size_t take = std::min(x.size(), GROUP - carry.size);
    std::copy_n(x.begin(), take, carry.values.begin() + static_cast<std::ptrdiff_t>(carry.size));
    carry.size += take;
    x = x.subspan(take);
    // Still short of a group means the input is used up; going on would overwrite the carry with
    // the empty rest.
    if (carry.size < GROUP) return;
    out.push_back(mix_group(carry.values.data()));
    carry.size = 0;
  }
  const std::size_t groups = x.size() / GROUP;
  for (std::size_t g = 0; g < groups; ++g) out.push_back(mix_group(x.data() + g * GROUP));
  const auto rest = x.subspan(groups * GROUP);
  std::copy(rest.begin(), rest.end(), carry.values.begin());
  carry.size = rest.size();
}

}  // namespace tervanholt::audio
