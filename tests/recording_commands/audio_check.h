#pragma once
// Reading finished recordings back: libopusfile decoding and tone detection.
#include <gtest/gtest.h>
#include <opusfile.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "support/requirement.h"

namespace recording_commands_test {

// The test run's PulseAudio daemon (scripts/test-env.sh). In CI a missing
// daemon fails the test; elsewhere the test is skipped.
#define REQUIRE_TEST_PULSE_DAEMON()                                                                         \
  do {                                                                                                      \
    REQUIRE_AVAILABLE(std::getenv("TERVANHOLT_TEST_PULSE") && std::getenv("PULSE_SERVER") &&                  \
                          std::getenv("TERVANHOLT_TEST_MIC_PIPE"),                                          \
                      "the test PulseAudio daemon", "scripts/test-env.sh starts it");                      \
  } while (0)

// A decoded Ogg/Opus file: mono samples at 48 kHz (what libopusfile puts out).
struct Decoded {
  bool ok = false;
  std::vector<float> samples;
  double seconds() const { return static_cast<double>(samples.size()) / 48'000.0; }
};

inline Decoded decode_ogg(const std::string& path) {
  Decoded out;
  int error = 0;
  OggOpusFile* file = op_open_file(path.c_str(), &error);
  if (!file) return out;
  const int channels = op_channel_count(file, -1);
  std::vector<float> buffer(static_cast<std::size_t>(5760 * channels));
  for (;;) {
    const int n = op_read_float(file, buffer.data(), static_cast<int>(buffer.size()), nullptr);
    if (n < 0) {
      op_free(file);
      return out;
    }
    if (n == 0) break;
    for (int i = 0; i < n; ++i) out.samples.push_back(buffer[static_cast<std::size_t>(i * channels)]);
  }
  op_free(file);
  out.ok = true;
  return out;
}

// Power of one frequency in a stretch of 48 kHz samples (Goertzel), per sample.
inline double tone_power(const std::vector<float>& samples, std::size_t from, std::size_t to, double hz) {
  const double w = 2.0 * M_PI * hz / 48'000.0;
  const double coeff = 2.0 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (std::size_t i = from; i < to && i < samples.size(); ++i) {
    const double s0 = samples[i] + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double n = static_cast<double>(to - from);
  return (s1 * s1 + s2 * s2 - coeff * s1 * s2) / (n * n);
}

// The power of `hz` in each 100 ms of a decoded take.
inline std::vector<double> powers(const std::vector<float>& samples, double hz) {
  std::vector<double> out;
  for (std::size_t from = 0; from + 4'800 <= samples.size(); from += 4'800)
    out.push_back(tone_power(samples, from, from + 4'800, hz));
  return out;
}

// Where a take holds its longest stretch of silence: [first, last) in 100 ms
// windows, judged by the power of `hz` against its loudest window.
inline std::pair<std::size_t, std::size_t> longest_quiet_run(const std::vector<double>& p) {
  const double loudest = p.empty() ? 0 : *std::max_element(p.begin(), p.end());
  std::pair<std::size_t, std::size_t> best{0, 0};
  for (std::size_t i = 0; i < p.size();) {
    std::size_t j = i;
    while (j < p.size() && p[j] < loudest / 1000) ++j;
    if (j - i > best.second - best.first) best = {i, j};
    i = j + 1;
  }
  return best;
}

// The power of `hz` in samples [from, to) of a decoded take, as the mean of
// its 100 ms windows'. A busy machine hands a tone over in fits and starts
// (a sound server pads what comes late with silence), whose jumps of phase
// would cancel it out in one sum over a long stretch; each window keeps its
// piece's power.
inline double mean_power(const std::vector<float>& samples, std::size_t from, std::size_t to, double hz) {
  double sum = 0;
  std::size_t windows = 0;
  for (std::size_t at = from; at + 4'800 <= std::min(to, samples.size()); at += 4'800, ++windows)
    sum += tone_power(samples, at, at + 4'800, hz);
  return windows ? sum / static_cast<double>(windows) : 0;
}

inline double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace recording_commands_test
