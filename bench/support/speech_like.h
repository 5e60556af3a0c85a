#pragma once
// A speech-like 16 kHz mono test signal for benchmarks: voiced syllables (a
// gliding pitch with harmonics and formant-like weights) separated by short
// pauses and breath noise. The same seed gives the same signal.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace tervanholt::bench {

inline std::vector<float> speech_like(std::size_t n, std::uint32_t rate = 16'000) {
  std::mt19937 rng(42);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::vector<float> out(n);
  double phase = 0.0;
  std::size_t i = 0;
  while (i < n) {
    const std::size_t syllable = static_cast<std::size_t>((0.12 + 0.2 * uniform(rng)) * rate);
    const std::size_t pause = static_cast<std::size_t>((0.03 + 0.15 * uniform(rng)) * rate);
    const double f0 = 100.0 + 120.0 * uniform(rng);
    const double glide = (uniform(rng) - 0.5) * 60.0;
    for (std::size_t k = 0; k < syllable && i < n; ++k, ++i) {
      const double u = static_cast<double>(k) / static_cast<double>(syllable);
      const double f = f0 + glide * u;
      phase += 2.0 * M_PI * f / rate;
      double v = 0.0;
      for (int h = 1; h <= 12; ++h) v += std::sin(phase * h) / (h * (1.0 + std::abs(h * f - 700.0) / 400.0));
      const double envelope = std::sin(M_PI * u);
      out[i] = static_cast<float>(0.25 * envelope * v) + 0.005f * noise(rng);
    }
    for (std::size_t k = 0; k < pause && i < n; ++k, ++i) out[i] = 0.003f * noise(rng);
  }
  return out;
}

}  // namespace tervanholt::bench
