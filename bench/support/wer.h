#pragma once
// Word error rate, for the transcription benchmark and the speech tests:
// (substitutions + deletions + insertions) / reference words, over lower-case
// words (letters and apostrophes; everything else separates).
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tervanholt::bench {

inline std::vector<std::string> wer_words(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  for (const char c : text) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '\'';
    if (letter) {
      word.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    } else if (!word.empty()) {
      out.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

// The fewest word edits that turn `reference` into `hypothesis`.
inline std::size_t word_edits(const std::vector<std::string>& reference, const std::vector<std::string>& hypothesis) {
  // One row of the edit-distance table at a time.
  std::vector<std::size_t> row(hypothesis.size() + 1);
  for (std::size_t j = 0; j <= hypothesis.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= reference.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= hypothesis.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (reference[i - 1] == hypothesis[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[hypothesis.size()];
}

// word_edits / reference size (0 for an empty reference).
inline double word_error_rate(const std::vector<std::string>& reference, std::string_view hypothesis) {
  if (reference.empty()) return 0;
  return static_cast<double>(word_edits(reference, wer_words(hypothesis))) / static_cast<double>(reference.size());
}

}  // namespace tervanholt::bench
