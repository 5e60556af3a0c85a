/*
 * Converts failures between their typed form, the code words a worker sends, and the text and JSON
 * shown to the user. from_code builds a case from a code word and text, code() gives the word
 * back, message() fills the carried values into a sentence, and to_json() combines the last two.
 * The words in from_code and code() have to match, or a worker's failure would come back as a
 * different case.
 */
#include "transcribe/error.h"

#include <fmt/format.h>

#include "base/os_error.h"

namespace tervanholt::transcribe {

TranscribeError TranscribeError::from(const std::error_code& ec) { return io(base::os_error_text(ec)); }

// For example "decode" with "bad page" becomes a Decode error whose message() is "The recording
// could not be read: bad page", while "cancelled" with the same text reads just "Cancelled".
TranscribeError TranscribeError::from_code(std::string_view code, std::string text) {
  if (code == "io") return io(std::move(text));
  if (code == "decode") return decode(std::move(text));
  if (code == "locale_unsupported") return with_detail(Kind::LocaleUnsupported, std::move(text));
  if (code == "unavailable") return simple(Kind::Unavailable);
  if (code == "model_missing") return simple(Kind::ModelMissing);
  if (code == "not_a_recording") return simple(Kind::NotARecording);
  if (code == "cancelled") return simple(Kind::Cancelled);
  // Also the result for words that code() can produce but that are not listed above, such as
  // "busy" or "hash_mismatch".
  return engine(std::move(text));
}

// The switch has no default, so compilers that check enum switches can point out a newly added
// Kind that lacks a word.
std::string_view TranscribeError::code() const {
  switch (kind) {
    case Kind::Unavailable: return "unavailable";
    case Kind::LocaleUnsupported: return "locale_unsupported";
    case Kind::Decode: return "decode";
    case Kind::NotARecording: return "not_a_recording";
    case Kind::ModelMissing: return "model_missing";
    case Kind::Engine: return "engine";
    case Kind::EngineCrashed: return "engine_crashed";
    case Kind::Busy: return "busy";
    case Kind::Cancelled: return "cancelled";
    case Kind::InsufficientDisk: return "insufficient_disk";
    case Kind::Download: return "download";
    case Kind::HashMismatch: return "hash_mismatch";
    case Kind::Io: return "io";
  }
  // Reached only if kind holds a value outside the enumerators; message() falls back to the engine
  // wording in the same way.
  return "engine";
}

std::string TranscribeError::message() const {
  switch (kind) {
    case Kind::Unavailable: return "Private mode needs the on-device speech recognizer and its English model on this computer";
    case Kind::LocaleUnsupported: return fmt::format("This computer can't transcribe {} on the device", detail);
    case Kind::Decode: return fmt::format("The recording could not be read: {}", detail);
    case Kind::NotARecording: return "Only recordings made by Tervanholt can be transcribed privately";
    case Kind::ModelMissing: return "The speaker models are not downloaded yet";
    case Kind::Engine: return fmt::format("Transcription failed: {}", detail);
    case Kind::EngineCrashed: return fmt::format("The transcription process stopped unexpectedly: {}", detail);
    case Kind::Busy: return "Another private transcription is already running";
    case Kind::Cancelled: return "Cancelled";
    case Kind::InsufficientDisk:
      return fmt::format("Not enough free disk space: {} bytes needed, {} free", needed_bytes, free_bytes);
    case Kind::Download: return fmt::format("Download failed: {}", detail);
    case Kind::HashMismatch: return "The downloaded file did not match its checksum, so it was deleted";
    case Kind::Io: return fmt::format("File error: {}", detail);
  }
  return fmt::format("Transcription failed: {}", detail);
}

base::Json TranscribeError::to_json() const {
  base::Json out = base::Json::object();
  // Set before "message" because the key order is part of what to_json() promises.
  out["code"] = std::string(code());
  out["message"] = message();
  return out;
}

}  // namespace tervanholt::transcribe
