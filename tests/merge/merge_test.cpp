// Speaker turns merged into recogniser segments, the plain text and the
// speaker count.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "transcribe/merge.h"

namespace {

using namespace tervanholt::transcribe;

// Gives a word a start time that compares false with everything, so a plain start > end test would
// let it through.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Words of `seconds` each, back to back from `start`.
std::vector<Word> words_from(double start, double seconds, const std::vector<std::string>& texts) {
  // Word i starts at start + i * seconds, so from 0.0 with 0.4 the third word runs from 0.8 to
  // 1.2. Multiplying instead of adding up keeps rounding errors from growing along the list.
  std::vector<Word> words;
  for (std::size_t i = 0; i < texts.size(); ++i)
    words.push_back({start + static_cast<double>(i) * seconds, start + static_cast<double>(i + 1) * seconds, texts[i]});
  return words;
}

// Adds no separator, because the words bring their own leading blank, as in " Good" and "
// morning".
std::string joined(const std::vector<Word>& words) {
  std::string text;
  for (const Word& w : words) text += w.text;
  return text;
}

RawSegment segment_of(double start, double end, std::vector<Word> words) {
  // A braced list is evaluated from left to right, so joined() reads the words before the move
  // empties them. In a parenthesised call that order would not be guaranteed.
  return {start, end, joined(words), std::move(words)};
}

TEST(AssignSpeakers, CasesOfOverlapMidpointRunsAndLabels) {
  std::vector<Word> with_invalid = words_from(0.0, 0.4, {" Good", " morning", " how", " are", " you"});
  // Two bad words go in after " morning": one with no usable start, then one that ends at 0.9
  // before it starts at 1.0. The segment's own text still contains both, so the expected pieces
  // can come only from the valid words.
  with_invalid.insert(with_invalid.begin() + 2, Word{NaN, 0.9, " uh"});
  with_invalid.insert(with_invalid.begin() + 3, Word{1.0, 0.9, " er"});

  // Segment 8 to 12 shares 2 s with both turns, so the earlier one wins. The word at 25.0 to 25.4
  // has its midpoint at 25.2, which is 5.2 from the turn ending at 20 and 4.8 from the one
  // starting at 30, so it goes to the second. A run of 0.3 s or 0.5 s is absorbed while one of 0.8
  // s stands. Where the first run is absorbed, cluster 4 is the first to appear and becomes
  // Speaker 1, which leaves Speaker 2 for cluster 3.
  const struct {
    std::string name;
    std::vector<RawSegment> segments;
    std::vector<SpeakerTurn> turns;
    std::vector<LocalSegment> expected;
  } cases[] = {
      {"equal overlaps go to the earlier turn",
       {{8, 12, "hello", {}}, {15, 16, "later", {}}},
       {{0, 10, 7}, {10, 20, 3}},
       {{8, 12, "hello", "Speaker 1"}, {15, 16, "later", "Speaker 2"}}},
      {"no overlap: the turn nearest the midpoint",
       {{0, 5, "first", {}}, segment_of(25.0, 25.4, {{25.0, 25.4, " word"}})},
       {{10, 20, 1}, {30, 40, 2}},
       {{0, 5, "first", "Speaker 1"}, {25.0, 25.4, "word", "Speaker 2"}}},
      {"A A B A A: the short B run is absorbed and the segment stays whole with its own times",
       {{0.0, 1.6, " one two three four five", words_from(0.0, 0.3, {" one", " two", " three", " four", " five"})}},
       {{0.0, 0.6, 5}, {0.6, 0.9, 9}, {0.9, 1.5, 5}},
       {{0.0, 1.6, "one two three four five", "Speaker 1"}}},
      {"A A B B B with long runs splits at the runs' words",
       {segment_of(0.0, 2.0, words_from(0.0, 0.4, {" Good", " morning", " how", " are", " you"}))},
       {{0.0, 0.8, 1}, {0.8, 2.0, 2}},
       {{0.0, 0.8, "Good morning", "Speaker 1"}, {0.8, 2.0, "how are you", "Speaker 2"}}},
      {"a short first run takes the speaker of the run after it",
       {segment_of(0.0, 2.0, words_from(0.0, 0.25, {" so", " then", " the", " plan", " is"})), {0.1, 0.4, "ok", {}}},
       {{0.0, 0.5, 3}, {0.5, 2.0, 4}},
       {{0.0, 2.0, "so then the plan is", "Speaker 1"}, {0.1, 0.4, "ok", "Speaker 2"}}},
      {"labels follow first appearance, not cluster numbers",
       {{1, 2, "a", {}}, {6, 7, "b", {}}, {3, 4, "c", {}}},
       {{0, 5, 5}, {5, 10, 2}},
       {{1, 2, "a", "Speaker 1"}, {6, 7, "b", "Speaker 2"}, {3, 4, "c", "Speaker 1"}}},
      {"blank text is dropped whatever its words",
       {{0, 1, " \t\u00a0\u3000\n", words_from(0, 0.5, {" hi", " there"})}, {1, 2, "  kept  ", {}}},
       {{0, 10, 1}},
       {{1, 2, "kept", "Speaker 1"}}},
      {"invalid words appear in no piece",
       {{0.0, 2.0, joined(with_invalid), with_invalid}},
       {{0.0, 0.8, 1}, {0.8, 2.0, 2}},
       {{0.0, 0.8, "Good morning", "Speaker 1"}, {0.8, 2.0, "how are you", "Speaker 2"}}},
      {"a run whose words are only blanks gives no piece",
       {segment_of(0.0, 2.0, {{0.0, 0.4, " Yes"}, {0.4, 0.8, " indeed"}, {0.8, 1.2, " "}, {1.2, 1.6, "\u2003"}})},
       {{0.0, 0.8, 1}, {0.8, 2.0, 2}},
       {{0.0, 0.8, "Yes indeed", "Speaker 1"}}},
      {"no turns: every non-blank segment whole, as Speaker 1",
       {{0, 1, "  Hi ", words_from(5, 1, {" x"})}, {1, 2, "", {}}, {2, 3, "Hello", {}}},
       {},
       {{0, 1, "Hi", "Speaker 1"}, {2, 3, "Hello", "Speaker 1"}}},
      {"no segments", {}, {{0, 1, 1}}, {}},
  };
  // EXPECT lets the remaining cases run after a failure, and the name tells which one failed.
  for (const auto& c : cases) EXPECT_EQ(assign_speakers(c.segments, c.turns), c.expected) << c.name;
}

TEST(PlainText, LabelledOrNotWithOneEmptyLineBetweenSegments) {
  const std::vector<LocalSegment> segments{{0, 1, "Hi", "Speaker 1"}, {1, 2, "Hello", "Speaker 2"}};
  EXPECT_EQ(plain_text(segments, true), "Speaker 1: Hi\n\nSpeaker 2: Hello");
  EXPECT_EQ(plain_text(segments, false), "Hi\n\nHello");
  EXPECT_EQ(plain_text({}, true), "");
  // A single segment gets no separator, so the empty line stands between segments and does not
  // trail the last one.
  EXPECT_EQ(plain_text({segments[0]}, true), "Speaker 1: Hi");
}

TEST(SpeakerCount, DistinctLabels) {
  EXPECT_EQ(speaker_count({}), 0u);
  EXPECT_EQ(speaker_count({{0, 1, "a", "Speaker 1"}, {1, 2, "b", "Speaker 1"}}), 1u);
  // Speaker 2 comes back after Speaker 1, so counting segments or changes of speaker would give 3
  // instead of 2.
  EXPECT_EQ(speaker_count({{0, 1, "a", "Speaker 2"}, {1, 2, "b", "Speaker 1"}, {2, 3, "c", "Speaker 2"}}), 2u);
}

}  // namespace
