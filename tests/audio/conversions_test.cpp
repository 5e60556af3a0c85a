/*
 * Checks the sample conversions against computed values: resampling interleaved stereo to 48 kHz,
 * doubling mono to stereo, and downmixing stereo to 16 kHz mono. The first two turn one input into
 * one output. The downmix works on a stream, so its tests pass the same DownmixCarry to successive
 * calls, and it brings the samples of an incomplete group into the next call. Each stream needs a
 * carry of its own.
 */
#include "audio/conversions.h"

#include <random>

#include <gtest/gtest.h>

namespace tervanholt::audio {
namespace {

using Samples = std::vector<float>;

// Starts at -0.4 and rises by scale, so neighbouring samples differ and a shifted or swapped one
// shows.
Samples ramp(std::size_t n, float scale = 0.001f) {
  Samples out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(i) * scale - 0.4f;
  return out;
}

TEST(ResampleTo48k, FrameCountsAndPassThrough) {
  struct Case {
    std::size_t samples;
    std::uint32_t rate;
    std::size_t out_samples;
  } cases[] = {
      {882, 44'100, 960},   // 441 frames → 480
      {2, 44'100, 2},       // one frame is answered as is
      {0, 44'100, 0},
      {1, 44'100, 0},       // a lone sample is no frame
      {3, 44'100, 2},       // odd trailing sample ignored (one frame)
      {882, 48'000, 882},   // copy
      {883, 0, 883},        // copy, odd sample included
      {320, 16'000, 960},   // 160 frames → 480
      {2 * 3, 96'000, 4},   // 3 frames → round(1.5) = 2
  };
  for (const auto& c : cases) {
    const auto in = ramp(c.samples);
    const auto out = resample_to_48k(in, c.rate);
    EXPECT_EQ(out.size(), c.out_samples) << c.samples << " at " << c.rate;
    // Only the unconverted cases are compared by value. The output's length sets the range, so
    // with 3 samples in and 2 out the trailing one is left out.
    if (c.rate == 48'000 || c.rate == 0 || c.samples / 2 == 1) {
      EXPECT_TRUE(std::equal(out.begin(), out.end(), in.begin())) << c.samples;
    }
  }
}

TEST(ResampleTo48k, InterpolatesLinearlyAndHoldsTheLastFrame) {
  // 24 kHz → 48 kHz: every second output frame lies half-way; the last one holds.
  const Samples in{0.0f, 1.0f, 0.5f, -1.0f};
  // Output frame 1 lies at input position 0.5: left (0 + 0.5) / 2 = 0.25, right (1 - 1) / 2 = 0.
  const Samples want{0.0f, 1.0f, 0.25f, 0.0f, 0.5f, -1.0f, 0.5f, -1.0f};
  EXPECT_EQ(resample_to_48k(in, 24'000), want);
}

TEST(MonoToStereo, DuplicatesEachSample) {
  EXPECT_EQ(mono_to_stereo(Samples{0.1f, -0.2f}), (Samples{0.1f, 0.1f, -0.2f, -0.2f}));
  EXPECT_TRUE(mono_to_stereo(Samples{}).empty());
}

TEST(DownmixTo16kMono, GroupsOfThreeFramesWithCarry) {
  DownmixCarry carry;
  Samples out;
  const auto x = ramp(12, 0.05f);
  // Seven samples make one group of 6 and leave 1, which the next 5 complete.
  downmix_to_16k_mono(carry, std::span(x).subspan(0, 7), out);
  EXPECT_EQ(out.size(), 1u);
  EXPECT_EQ(carry.size, 1u);
  downmix_to_16k_mono(carry, std::span(x).subspan(7, 5), out);
  EXPECT_EQ(out.size(), 2u);
  EXPECT_EQ(carry.size, 0u);

  const float* g = x.data() + 6;
  // The comparison is exact, so the arithmetic keeps this order: average each frame, add, then
  // divide. Another order could round differently.
  const float want = ((g[0] + g[1]) * 0.5f + (g[2] + g[3]) * 0.5f + (g[4] + g[5]) * 0.5f) / 3.0f;
  EXPECT_EQ(out[1], want);

  Samples three;
  DownmixCarry fresh;
  downmix_to_16k_mono(fresh, ramp(18), three);
  EXPECT_EQ(three.size(), 3u);
  EXPECT_TRUE(fresh.empty());
}

TEST(DownmixTo16kMono, RandomSplitsGiveIdenticalOutput) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  Samples x(10'007);
  for (auto& v : x) v = value(rng);
  Samples whole;
  DownmixCarry whole_carry;
  downmix_to_16k_mono(whole_carry, x, whole);
  // 10,007 = 1,667 * 6 + 5, so the stream ends with a non-empty carry.
  ASSERT_EQ(whole.size(), x.size() / 6);

  for (int trial = 0; trial < 50; ++trial) {
    // Pieces of 0 to 7 samples spread a group over several calls; pieces up to 1,000 hold many
    // groups.
    std::uniform_int_distribution<std::size_t> piece(0, trial < 25 ? 7 : 1000);
    DownmixCarry carry;
    Samples out;
    std::span<const float> rest(x);
    while (!rest.empty()) {
      const auto n = std::min(piece(rng), rest.size());
      downmix_to_16k_mono(carry, rest.subspan(0, n), out);
      ASSERT_LE(carry.size, 5u);
      rest = rest.subspan(n);
    }
    ASSERT_EQ(out, whole) << trial;
    EXPECT_EQ(carry.size, whole_carry.size);
  }
}

}  // namespace
}  // namespace tervanholt::audio
