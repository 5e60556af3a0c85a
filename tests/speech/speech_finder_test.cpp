// Where the speech finder puts the utterances of a stream, with the real
// model's front end, on Debian's "go forward ten meters" placed in silence.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "bridges/speech_transcribe/speech_finder.h"
#include "speech_files.h"

namespace {

using namespace tervanholt::speech_test;
using tervanholt::speech_bridge::MAX_SPAN_SAMPLES;
using tervanholt::speech_bridge::SampleSpan;
using tervanholt::speech_bridge::SpeechFinder;

constexpr std::int64_t RATE = 16'000;

// The first and one past the last sample that is clearly not silence.
struct Loud {
  std::int64_t first = 0;
  std::int64_t end = 0;
};
Loud loud_part(const std::vector<std::int16_t>& samples) {
  Loud out{-1, 0};
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (std::abs(samples[i]) < 1000) continue;
    if (out.first < 0) out.first = static_cast<std::int64_t>(i);
    out.end = static_cast<std::int64_t>(i) + 1;
  }
  return out;
}

std::vector<SampleSpan> find(const std::vector<std::int16_t>& stream, std::size_t block) {
  auto finder = SpeechFinder::create(TERVANHOLT_SPEECH_MODEL_DIR);
  EXPECT_TRUE(finder) << finder.error();
  if (!finder) return {};
  for (std::size_t at = 0; at < stream.size(); at += block) {
    const std::size_t n = std::min(block, stream.size() - at);
    EXPECT_TRUE(finder->feed(std::span<const std::int16_t>(stream.data() + at, n)));
  }
  auto spans = finder->finish();
  EXPECT_TRUE(spans) << spans.error();
  return spans ? *spans : std::vector<SampleSpan>{};
}

TEST(SpeechFinder, EachUtteranceFromJustBeforeItsSpeechToItsHangover) {
  const std::vector<std::int16_t> speech = read_raw(testdata("goforward.raw"));
  ASSERT_FALSE(speech.empty());
  const Loud loud = loud_part(speech);
  // 2 s of silence, the recording, 3 s, the recording, 1 s.
  std::vector<std::int16_t> stream(2 * RATE, 0);
  const std::int64_t first_at = static_cast<std::int64_t>(stream.size());
  stream.insert(stream.end(), speech.begin(), speech.end());
  stream.insert(stream.end(), 3 * RATE, 0);
  const std::int64_t second_at = static_cast<std::int64_t>(stream.size());
  stream.insert(stream.end(), speech.begin(), speech.end());
  stream.insert(stream.end(), RATE, 0);

  const auto spans = find(stream, 1600);
  ASSERT_EQ(spans.size(), 2u);
  for (const auto& [span, at] : {std::pair{spans[0], first_at}, std::pair{spans[1], second_at}}) {
    const auto start = static_cast<std::int64_t>(span.start);
    const auto end = static_cast<std::int64_t>(span.end);
    EXPECT_LE(start, at + loud.first);
    EXPECT_GE(start, at + loud.first - RATE);
    EXPECT_GE(end, at + loud.end);
    EXPECT_LE(end, at + loud.end + RATE);
  }
  EXPECT_LE(spans[1].end, stream.size());

  // The block size of the feed changes nothing.
  for (const std::size_t block : {std::size_t{1}, std::size_t{333}, std::size_t{16'000}}) {
    SCOPED_TRACE(block);
    EXPECT_EQ(find(stream, block), spans);
  }
}

TEST(SpeechFinder, SpeechThatRunsToTheEndEndsWithTheStream) {
  const std::vector<std::int16_t> speech = read_raw(testdata("goforward.raw"));
  const Loud loud = loud_part(speech);
  const std::vector<std::int16_t> cut(speech.begin(), speech.begin() + (loud.first + loud.end) / 2);
  const auto spans = find(cut, 1600);
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].end, cut.size());
  EXPECT_TRUE(find({}, 1600).empty());
}

// Talk without a pause long enough to end an utterance is cut into spans no
// longer than the longest, back to back, each cut at the quietest moment of
// its last seconds.
TEST(SpeechFinder, TalkWithoutPausesIsCutIntoBoundedSpans) {
  const std::vector<std::int16_t> speech = read_raw(testdata("goforward.raw"));
  const Loud loud = loud_part(speech);
  std::vector<std::int16_t> stream;
  while (stream.size() < 75 * RATE) stream.insert(stream.end(), speech.begin() + loud.first, speech.begin() + loud.end);

  const auto energy = [&](std::uint64_t from, std::uint64_t to) {
    double sum = 0;
    for (std::uint64_t i = from; i < to; ++i) sum += static_cast<double>(stream[i]) * stream[i];
    return sum / static_cast<double>(to - from);
  };
  const auto spans = find(stream, 1600);
  ASSERT_GE(spans.size(), 3u);
  for (std::size_t i = 0; i < spans.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_LT(spans[i].start, spans[i].end);
    EXPECT_LE(spans[i].end - spans[i].start, MAX_SPAN_SAMPLES);
    if (i == 0) continue;
    EXPECT_EQ(spans[i].start, spans[i - 1].end);
    const std::uint64_t cut = spans[i].start;
    EXPECT_LT(energy(cut - 800, cut + 800), energy(spans[i - 1].start, cut) / 4);
  }
  EXPECT_EQ(spans.back().end, stream.size());
}

}  // namespace
