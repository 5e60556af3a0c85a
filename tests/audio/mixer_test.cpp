/*
 * Checks how named sample buffers are mixed into one block and how the capture callbacks fill
 * them. Samples go through a callback or append into a source's buffer, and get_mixed takes them
 * out again, applies the gains and the limiter, and leaves the surplus for the next block.
 * SharedMixer puts a mixer beside the lock that guards it, which the mixing loop takes while a
 * producer thread runs. A source has to be added before samples for it are kept.
 */
#include "audio/mixer.h"

#include <cmath>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

namespace tervanholt::audio {
namespace {

using Samples = std::vector<float>;

TEST(SimpleMixer, MixesByArrivalWithGainsAndLimiter) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, Samples>> buffers;
    Samples block;
    std::vector<std::pair<std::string, Samples>> left;
  } cases[] = {
      {"microphone gain 4 plus system, surplus kept",
       {{"microphone", {0.1f, 0.1f}}, {"system", {0.2f, 0.2f, 0.3f, 0.3f}}},
       {4.0f * 0.1f + 0.2f, 4.0f * 0.1f + 0.2f},
       {{"microphone", {}}, {"system", {0.3f, 0.3f}}}},
      {"system alone is unchanged", {{"system", {0.5f, -0.5f}}}, {0.5f, -0.5f}, {{"system", {}}}},
      {"empty source does not hold the other back",
       {{"microphone", {}}, {"system", {0.1f, 0.2f}}},
       {0.1f, 0.2f},
       {{"microphone", {}}, {"system", {}}}},
      {"limiter above 0.9, 0.9 kept",
       {{"microphone", {0.25f, -0.25f, 0.225f}}},
       {0.9f + (1.0f - 0.9f) * std::tanh(1.0f), -(0.9f + (1.0f - 0.9f) * std::tanh(1.0f)), 0.9f},
       {{"microphone", {}}}},
      {"nothing to mix", {{"microphone", {}}, {"system", {}}}, {}, {{"microphone", {}}, {"system", {}}}},
      {"no sources", {}, {}, {}},
  };
  // The shortest buffer that is not empty sets the block length: 2 microphone and 4 system samples
  // give a block of 2 and leave 2 system samples. For the limiter, 0.25 times gain 4 is 1.0, which
  // becomes 0.9 + 0.1 * tanh(1), while 0.225 * 4 = 0.9 passes unchanged.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimpleMixer mixer;
    for (const auto& [name, samples] : c.buffers) {
      mixer.add_source(name);
      mixer.append(name, samples);
    }
    const Samples block = mixer.get_mixed();
    // Fatal on a mismatch, because the loop below indexes both blocks by this size.
    ASSERT_EQ(block.size(), c.block.size());
    for (std::size_t i = 0; i < block.size(); ++i) EXPECT_FLOAT_EQ(block[i], c.block[i]) << i;
    ASSERT_EQ(mixer.sources().size(), c.left.size());
    for (const auto& [name, samples] : c.left) EXPECT_EQ(mixer.sources().find(name)->second.samples, samples);
  }
}

TEST(SoftLimit, StaysWithinOneAndKeepsNaN) {
  // 0.9 + 0.1 * tanh(1) = 0.9 + 0.1 * 0.7616 = 0.9762.
  EXPECT_NEAR(soft_limit(1.0f), 0.9762f, 1e-4);
  EXPECT_EQ(soft_limit(0.9f), 0.9f);
  EXPECT_EQ(soft_limit(-0.3f), -0.3f);
  for (float y : {1.5f, 4.0f, 1e30f, std::numeric_limits<float>::infinity()}) {
    EXPECT_LE(soft_limit(y), 1.0f) << y;
    EXPECT_GE(soft_limit(-y), -1.0f) << y;
    EXPECT_GT(soft_limit(y), 0.9f) << y;
  }
  EXPECT_EQ(soft_limit(std::numeric_limits<float>::infinity()), 1.0f);
  EXPECT_TRUE(std::isnan(soft_limit(std::numeric_limits<float>::quiet_NaN())));

  // A NaN must stay in its own sample and leave the neighbour at 0.5.
  SimpleMixer mixer;
  mixer.add_source("system");
  mixer.append("system", Samples{std::numeric_limits<float>::quiet_NaN(), 0.5f});
  const auto block = mixer.get_mixed();
  EXPECT_TRUE(std::isnan(block[0]));
  EXPECT_EQ(block[1], 0.5f);
}

TEST(SampleSinks, AppendOnlyToTheirOwnPresentBuffer) {
  auto shared = std::make_shared<SharedMixer>();
  std::atomic<bool> has_signal{false};
  auto mic = mic_sample_callback(shared);
  auto system = system_sample_callback(shared, has_signal);

  mic(Samples{0.1f, 0.1f});  // no buffers yet: dropped
  system(Samples{0.2f, 0.2f});
  // A callback does not create the buffer it misses, so samples that arrive early leave no source
  // behind.
  EXPECT_TRUE(shared->mixer.sources().empty());

  shared->mixer.add_source("microphone");
  shared->mixer.add_source("system");
  mic(Samples{0.1f, 0.1f});
  system(Samples{0.2f, 0.2f, 0.3f, 0.3f});
  EXPECT_EQ(shared->mixer.sources().at("microphone").samples, (Samples{0.1f, 0.1f}));
  EXPECT_EQ(shared->mixer.sources().at("system").samples, (Samples{0.2f, 0.2f, 0.3f, 0.3f}));
}

TEST(SampleSinks, SystemSignalThreshold) {
  struct Case {
    Samples slice;
    // The magnitude has to exceed 0.0001 for the flag to be set: exactly 0.0001 does not count,
    // and neither sign matters. A NaN compares false and sets nothing.
    bool sets;
  } cases[] = {
      {{0.0f, 0.0001f, -0.0001f}, false},
      {{0.0f, 0.00011f}, true},
      {{-0.00011f, 0.0f}, true},
      {{std::numeric_limits<float>::quiet_NaN()}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    auto shared = std::make_shared<SharedMixer>();
    std::atomic<bool> flag{false};
    system_sample_callback(shared, flag)(c.slice);
    EXPECT_EQ(flag.load(), c.sets) << (c.slice.empty() ? 0.0f : c.slice.back());
  }
  // Once set, quiet slices never clear it.
  auto shared = std::make_shared<SharedMixer>();
  std::atomic<bool> flag{false};
  auto sink = system_sample_callback(shared, flag);
  sink(Samples{0.5f});
  sink(Samples{0.0f});
  EXPECT_TRUE(flag.load());
}

TEST(SampleSinks, ConcurrentSinksAndMixingLoseNothing) {
  auto shared = std::make_shared<SharedMixer>();
  shared->mixer.add_source("system");
  std::atomic<bool> flag{false};
  auto sink = system_sample_callback(shared, flag);
  constexpr int kSlices = 2000;
  // Declared after the mixer and the flag, so the thread is joined before the objects it uses are
  // destroyed.
  std::jthread producer([&] {
    for (int i = 0; i < kSlices; ++i) sink(Samples{0.25f, 0.25f});
  });
  std::size_t mixed = 0;
  // The loop ends only when all 4,000 samples have come through, so a lost slice shows as a hang
  // and a duplicated one can fail the check below.
  while (mixed < kSlices * 2) {
    // Held for one pass only, so the producer can get in between two mixes. A pass that finds
    // nothing waiting adds 0.
    std::lock_guard guard(shared->lock);
    mixed += shared->mixer.get_mixed().size();
  }
  EXPECT_EQ(mixed, static_cast<std::size_t>(kSlices * 2));
}

}  // namespace
}  // namespace tervanholt::audio
