#pragma once
// TranscribeError: every failure of private transcription and of the speaker
// models. message() is the user-facing text; to_json() is the only error
// value the transcription commands hand to the front end.
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "base/json.h"

namespace tervanholt::transcribe {

struct TranscribeError {
  // Declared order is part of the contract; code() names each case.
  enum class Kind : std::uint8_t {
    Unavailable,
    LocaleUnsupported,  // detail
    Decode,             // detail
    NotARecording,
    ModelMissing,
    Engine,         // detail
    EngineCrashed,  // detail
    Busy,
    Cancelled,
    InsufficientDisk,  // needed_bytes, free_bytes
    Download,          // detail
    HashMismatch,
    Io,  // detail
  };

  Kind kind;
  std::string detail;
  std::uint64_t needed_bytes = 0;
  std::uint64_t free_bytes = 0;

  static TranscribeError simple(Kind k) { return {k, {}}; }
  static TranscribeError with_detail(Kind k, std::string text) { return {k, std::move(text)}; }
  static TranscribeError insufficient_disk(std::uint64_t needed, std::uint64_t free) {
    return {Kind::InsufficientDisk, {}, needed, free};
  }
  static TranscribeError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static TranscribeError decode(std::string text) { return {Kind::Decode, std::move(text)}; }
  static TranscribeError engine(std::string text) { return {Kind::Engine, std::move(text)}; }
  // Any operating-system failure: io with "{description} (os error N)".
  static TranscribeError from(const std::error_code& ec);
  // Rebuilds a worker's error line: "io", "decode" and "locale_unsupported"
  // keep text as their detail; "unavailable", "model_missing",
  // "not_a_recording" and "cancelled" drop it; every other code (compared
  // exactly, case-sensitively) becomes engine with text as its detail.
  static TranscribeError from_code(std::string_view code, std::string text);

  // The case's code word, e.g. "insufficient_disk".
  std::string_view code() const;
  // The user-facing text, built by plain substitution of what the case carries.
  std::string message() const;
  // {"code": code(), "message": message()}, in that key order.
  base::Json to_json() const;

  bool operator==(const TranscribeError&) const = default;
};

}  // namespace tervanholt::transcribe
