#pragma once
// The result of one private transcription, and its JSON form: the worker's
// done line carries it and the front end receives it.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace tervanholt::transcribe {

// One timed piece of text; times in seconds from the start of the recording.
struct LocalSegment {
  double start = 0;
  double end = 0;
  std::string text;     // trimmed of surrounding white space
  std::string speaker;  // "Speaker N", N counted from 1

  bool operator==(const LocalSegment&) const = default;
};

struct LocalTranscript {
  std::string text;
  std::vector<LocalSegment> segments;
  double duration_seconds = 0;  // decoded samples / 16000
  std::string engine;           // "apple-speech"
  std::string locale;           // as the recogniser reported it
  std::uint32_t speaker_count = 0;

  bool operator==(const LocalTranscript&) const = default;
};

// v itself when finite; NaN becomes 0 and an infinity the largest finite
// value of its sign. JSON has no non-finite numbers and the reader refuses the
// null they would turn into, so every float is written through this.
double finite_number(double v);

// Compact objects with the keys in field order: "start", "end", "text",
// "speaker"; "text", "segments", "durationSeconds", "engine", "locale",
// "speakerCount". Floats are written finite, in shortest round-trip form.
base::Json to_json(const LocalSegment& segment);
base::Json to_json(const LocalTranscript& transcript);

// Readers: every key required, any order, other keys ignored; a missing key,
// a value of the wrong type or a key in duplicate_keys (JSON pointers relative
// to value, as base::parse_json_checked lists them) makes the object
// unreadable. Errors are the reader's texts, e.g. "missing field `speakerCount`"
// or "invalid type: null, expected f64"; they are not meant for the user.
std::expected<LocalSegment, std::string> read_local_segment(const base::Json& value,
                                                            const std::vector<std::string>& duplicate_keys);
std::expected<LocalTranscript, std::string> read_local_transcript(const base::Json& value,
                                                                  const std::vector<std::string>& duplicate_keys);
// Parses and reads one transcript object from text.
std::expected<LocalTranscript, std::string> parse_local_transcript(std::string_view text);

}  // namespace tervanholt::transcribe
