#pragma once
// One utterance of the decoder turned into a segment of timed words.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bridges/speech_transcribe/decoder.h"

namespace tervanholt::speech_bridge {

struct TimedWord {
  double start = 0;  // seconds
  double end = 0;
  std::string text;  // with the blank that separates it from the word before
};

struct RecognisedSegment {
  double start = 0;
  double end = 0;
  std::string text;  // the words' texts concatenated
  std::vector<TimedWord> words;
};

// The words that are not speech: sentence marks, silence, the null word and
// the model's filler words.
class FillerWords {
 public:
  // The fixed marks plus the first column of the model's filler dictionary
  // ("en-us/noisedict" in the model folder); an unreadable file adds nothing.
  static FillerWords of_model(const std::filesystem::path& model_dir);
  bool contains(std::string_view word) const;

 private:
  std::set<std::string, std::less<>> words_{"<s>", "</s>", "<sil>", "(NULL)"};
};

// The spoken form of a decoded word: nothing for a filler, otherwise the word
// without its alternate-pronunciation mark ("read(2)" is "read").
std::optional<std::string> spoken_word(std::string_view decoded, const FillerWords& fillers);

// The utterance's spoken words with their times (`offset` seconds, where the
// utterance begins, plus start frame / 100, and plus one past the end frame /
// 100). Words are joined by one blank: every word after the first carries it
// in front, so the segment's text is the words' texts concatenated. The
// segment spans its first word's start to its last word's end; an utterance
// without spoken words gives nothing.
std::optional<RecognisedSegment> utterance_segment(const std::vector<DecodedWord>& decoded,
                                                   const FillerWords& fillers, double offset = 0);

}  // namespace tervanholt::speech_bridge
