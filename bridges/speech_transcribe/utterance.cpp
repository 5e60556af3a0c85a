/*
 * Reduces one utterance of decoder output to the words actually spoken, with times in seconds.
 * utterance_segment passes each decoded word through spoken_word, which drops fillers and strips
 * pronunciation marks, then converts its frame numbers. The filler set is loaded beforehand by
 * of_model and only read from then on.
 */
#include "bridges/speech_transcribe/utterance.h"

#include <cstdio>
#include <memory>

namespace tervanholt::speech_bridge {

FillerWords FillerWords::of_model(const std::filesystem::path& model_dir) {
  FillerWords fillers;
  // "e": close-on-exec.
  std::unique_ptr<std::FILE, decltype(&std::fclose)> dict(std::fopen((model_dir / "en-us" / "noisedict").c_str(), "re"),
                                                          &std::fclose);
  if (!dict) return fillers;
  char line[512];
  while (std::fgets(line, sizeof line, dict.get())) {
    const std::string_view text(line);
    const auto begin = text.find_first_not_of(" \t\r\n");
    // A blank line has no first column, and substr would throw on npos.
    if (begin == std::string_view::npos) continue;
    const auto end = text.find_first_of(" \t\r\n", begin);
    fillers.words_.insert(std::string(text.substr(begin, end - begin)));
  }
  return fillers;
}

bool FillerWords::contains(std::string_view word) const { return words_.find(word) != words_.end(); }

std::optional<std::string> spoken_word(std::string_view decoded, const FillerWords& fillers) {
  if (decoded.empty() || fillers.contains(decoded)) return std::nullopt;
  if (decoded.back() == ')') {
    const auto open = decoded.rfind('(');
    // For "read(2)" open is 4 and the mark is "2". "read()" has an empty mark and "(2)" has
    // nothing in front of it, so both stay whole.
    if (open != std::string_view::npos && open > 0 && open + 2 < decoded.size()) {
      const std::string_view mark = decoded.substr(open + 1, decoded.size() - open - 2);
      if (mark.find_first_not_of("0123456789") == std::string_view::npos) decoded = decoded.substr(0, open);
    }
  }
  // A marked filler such as "<sil>(2)" matches the set only once its mark is gone.
  if (fillers.contains(decoded)) return std::nullopt;
  return std::string(decoded);
}

std::optional<RecognisedSegment> utterance_segment(const std::vector<DecodedWord>& decoded,
                                                   const FillerWords& fillers, double offset) {
  RecognisedSegment segment;
  for (const DecodedWord& entry : decoded) {
    std::optional<std::string> word = spoken_word(entry.word, fillers);
    if (!word) continue;
    TimedWord timed;
    timed.start = offset + static_cast<double>(entry.start_frame) / FRAMES_PER_SECOND;
    // The end frame is inclusive: with offset 2, frames 10 to 19 give 2.10 to 2.20.
    timed.end = offset + static_cast<double>(entry.end_frame + 1) / FRAMES_PER_SECOND;
    // Tests the words kept so far, not the loop position, so a leading filler leaves no blank in
    // front.
    timed.text = segment.words.empty() ? *word : " " + *word;
    segment.text += timed.text;
    segment.words.push_back(std::move(timed));
  }
  if (segment.words.empty()) return std::nullopt;
  segment.start = segment.words.front().start;
  segment.end = segment.words.back().end;
  return segment;
}

}  // namespace tervanholt::speech_bridge
