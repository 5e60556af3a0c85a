#pragma once
// The speech bridge's answer as the native side reads it.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tervanholt::transcribe {

// One recognised word; its text keeps the blank the recogniser put before it.
struct Word {
  double start = 0;  // seconds
  double end = 0;
  std::string text;

  bool operator==(const Word&) const = default;
};

// One final result of the recogniser.
struct RawSegment {
  double start = 0;  // seconds
  double end = 0;
  std::string text;
  std::vector<Word> words;

  bool operator==(const RawSegment&) const = default;
};

struct BridgeResult {
  std::string locale;                // empty when absent
  std::vector<RawSegment> segments;  // empty when absent
  std::optional<std::string> error;
  std::optional<std::string> code;

  bool operator==(const BridgeResult&) const = default;
};

// Reads one answer object: white space around it allowed, nothing else.
// "start", "end" and "text" are required in segments and words, a missing
// "words" is an empty list, other keys are skipped, and a key given twice
// makes the answer unreadable. Errors are the reader's texts, naming the
// shape it expected ("struct BridgeResult", "struct RawSegment", "struct Word").
std::expected<BridgeResult, std::string> read_bridge_result(std::string_view text);

}  // namespace tervanholt::transcribe
