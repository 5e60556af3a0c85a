// Decoded words become a segment of timed, spoken words.
#include <gtest/gtest.h>

#include <filesystem>

#include "bridges/speech_transcribe/utterance.h"
#include "speech_files.h"
#include "support/process.h"

namespace {

using tervanholt::speech_bridge::DecodedWord;
using tervanholt::speech_bridge::FillerWords;
using tervanholt::speech_bridge::spoken_word;
using tervanholt::speech_bridge::utterance_segment;

TEST(Utterance, SpokenWordsDropMarksAndFillersOfTheModel) {
  const FillerWords fillers = FillerWords::of_model(TERVANHOLT_SPEECH_MODEL_DIR);
  // A number in brackets after a word marks another pronunciation and is removed. "(2)" has no
  // word before it, and "a(b)" and "x()" have no number, so these stay whole.
  const struct {
    const char* decoded;
    std::optional<std::string> spoken;
  } cases[] = {
      {"forward", "forward"}, {"read(2)", "read"}, {"to(13)", "to"},  {"<s>", std::nullopt},
      {"</s>", std::nullopt}, {"<sil>", std::nullopt}, {"(NULL)", std::nullopt}, {"[NOISE]", std::nullopt},
      {"[SPEECH]", std::nullopt}, {"", std::nullopt}, {"(2)", "(2)"}, {"a(b)", "a(b)"}, {"x()", "x()"},
  };
  for (const auto& c : cases) EXPECT_EQ(spoken_word(c.decoded, fillers), c.spoken) << c.decoded;
}

TEST(Utterance, UnreadableFillerDictionaryStillDropsTheFixedMarks) {
  // A folder that does not exist still yields a usable object. "<sil>" is dropped without any
  // dictionary, while "[NOISE]" is known as a filler only from the model's own list and so passes
  // as a word.
  const FillerWords fillers = FillerWords::of_model("/nonexistent");
  EXPECT_EQ(spoken_word("<sil>", fillers), std::nullopt);
  EXPECT_EQ(spoken_word("[NOISE]", fillers), std::optional<std::string>("[NOISE]"));
}

TEST(Utterance, WordsAreJoinedByOneBlankAndTimedAtOneHundredFramesASecond) {
  const FillerWords fillers = FillerWords::of_model(TERVANHOLT_SPEECH_MODEL_DIR);
  // Both frame numbers are inclusive, so a word ends one frame after its last: "go" runs from 347
  // / 100 = 3.47 to (364 + 1) / 100 = 3.65.
  const std::vector<DecodedWord> decoded{
      {"<s>", 288, 301},   {"<sil>", 302, 325}, {"go", 347, 364},  {"[NOISE]", 365, 370},
      {"forward(2)", 371, 417}, {"ten", 418, 453}, {"</s>", 454, 561},
  };
  const auto segment = utterance_segment(decoded, fillers);
  ASSERT_TRUE(segment);
  EXPECT_EQ(segment->text, "go forward ten");
  ASSERT_EQ(segment->words.size(), 3u);
  EXPECT_EQ(segment->words[0].text, "go");
  EXPECT_EQ(segment->words[1].text, " forward");
  EXPECT_EQ(segment->words[2].text, " ten");
  EXPECT_DOUBLE_EQ(segment->words[0].start, 3.47);
  EXPECT_DOUBLE_EQ(segment->words[0].end, 3.65);
  // The dropped [NOISE] leaves its gap: "forward" keeps its own start and is not pulled back to
  // 3.65.
  EXPECT_DOUBLE_EQ(segment->words[1].start, 3.71);
  EXPECT_DOUBLE_EQ(segment->start, 3.47);
  // The segment spans its spoken words only, so it ends with "ten" at 4.54 and not with the
  // closing mark at 5.62.
  EXPECT_DOUBLE_EQ(segment->end, 4.54);

  // Marks and silence alone give no segment at all, not one with empty text.
  EXPECT_FALSE(utterance_segment({{"<s>", 0, 10}, {"<sil>", 11, 40}, {"</s>", 41, 50}}, fillers));
  EXPECT_FALSE(utterance_segment({}, fillers));
}

}  // namespace
