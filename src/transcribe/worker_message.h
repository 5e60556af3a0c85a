#pragma once
// One line of the transcription worker's standard output, and its writer.
#include <cstdio>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.h"
#include "transcribe/transcript.h"

namespace tervanholt::transcribe {

struct WorkerMessage {
  struct Progress {
    std::string stage;  // "decoding", "preparing", "transcribing", "speakers"
    double fraction;    // 0 to 1
    bool operator==(const Progress&) const = default;
  };
  struct Done {
    LocalTranscript transcript;
    bool operator==(const Done&) const = default;
  };
  struct Error {
    std::string code;  // a TranscribeError code word
    std::string message;
    bool operator==(const Error&) const = default;
  };

  std::variant<Progress, Done, Error> value;

  static WorkerMessage progress(std::string stage, double fraction) { return {Progress{std::move(stage), fraction}}; }
  static WorkerMessage done(LocalTranscript transcript) { return {Done{std::move(transcript)}}; }
  static WorkerMessage error(std::string code, std::string message) {
    return {Error{std::move(code), std::move(message)}};
  }

  bool operator==(const WorkerMessage&) const = default;
};

// {"type": "progress"|"done"|"error", then the case's fields in order}; a
// non-finite fraction is written finite (NaN as 0).
base::Json to_json(const WorkerMessage& message);

// Writes the message as one compact JSON line on out (standard output by
// default), under the stream's lock so lines from several threads never
// interleave, and flushes. Write and flush failures are ignored.
void write_worker_message(const WorkerMessage& message, std::FILE* out = stdout);

// A progress line with the fraction limited to [0, 1] (NaN as 0).
void emit_progress(std::string_view stage, double fraction, std::FILE* out = stdout);

}  // namespace tervanholt::transcribe
