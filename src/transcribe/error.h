#pragma once
// Temporary stand-in for the transcription error type; replaced when it lands.
#include <string>

namespace tervanholt::transcribe {

struct TranscribeError {
  enum class Kind { Decode, Io };
  Kind kind;
  std::string detail;
  static TranscribeError decode(std::string d) { return {Kind::Decode, std::move(d)}; }
  static TranscribeError io(std::string d) { return {Kind::Io, std::move(d)}; }
  std::string message() const {
    return kind == Kind::Decode ? "The recording could not be read: " + detail : "File error: " + detail;
  }
};

}  // namespace tervanholt::transcribe
