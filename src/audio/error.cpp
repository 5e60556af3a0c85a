/*
 * Turns a RecordingError into text by switching on its kind: message() builds a sentence, debug()
 * the case name with its values. Each case reads only the fields its kind carries, so the others
 * may keep their defaults. The carried text enters message() unchanged, while debug() passes it
 * through debug_quote.
 */
#include "audio/error.h"

#include <fmt/format.h>

namespace tervanholt::audio {

namespace {

// Works byte by byte: the five characters below are escaped and every other byte, UTF-8 sequences
// included, passes through. An empty string gives just the two quotes.
std::string debug_quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      // Escaping the backslash itself keeps a real newline, written \n, distinct from a backslash
      // followed by the letter n, written \\n.
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

}  // namespace

std::string RecordingError::message() const {
  // With no default label, a build that warns about enum switches can point out a kind added
  // without a case here. The return after the switch covers values outside the enumerators.
  switch (kind) {
    case Kind::PermissionDeniedMicrophone: return "Permission denied for microphone";
    case Kind::PermissionDeniedSystemAudio: return "Permission denied for system audio";
    case Kind::SystemAudioUnavailable: return "System audio capture is not available on this platform";
    case Kind::DeviceNotFound: return "No audio input device found";
    case Kind::DeviceBusy: return "Audio device is busy or unavailable";
    case Kind::StorageFull: return "Storage is full";
    case Kind::NotRecording: return "Recording not active";
    case Kind::AlreadyRecording: return "Already recording";
    case Kind::InitializationError: return fmt::format("Failed to initialize audio: {}", text);
    case Kind::RecordingFailed: return fmt::format("Recording error: {}", text);
    case Kind::DurationExceeded: return fmt::format("Maximum recording duration exceeded ({}s)", seconds);
    case Kind::FileSizeLimitExceeded: return fmt::format("File size exceeds limit ({} bytes > {} bytes)", size, limit);
    case Kind::Unknown: return fmt::format("Unknown error: {}", text);
  }
  return "Unknown error: ";
}

std::string RecordingError::debug() const {
  switch (kind) {
    case Kind::PermissionDeniedMicrophone: return "PermissionDeniedMicrophone";
    case Kind::PermissionDeniedSystemAudio: return "PermissionDeniedSystemAudio";
    case Kind::SystemAudioUnavailable: return "SystemAudioUnavailable";
    case Kind::DeviceNotFound: return "DeviceNotFound";
    case Kind::DeviceBusy: return "DeviceBusy";
    case Kind::StorageFull: return "StorageFull";
    case Kind::NotRecording: return "NotRecording";
    case Kind::AlreadyRecording: return "AlreadyRecording";
    case Kind::InitializationError: return "InitializationError(" + debug_quote(text) + ")";
    case Kind::RecordingFailed: return "RecordingFailed(" + debug_quote(text) + ")";
    case Kind::DurationExceeded: return fmt::format("DurationExceeded({})", seconds);
    // The order is size, then limit: 300 and 200 give FileSizeLimitExceeded(300, 200).
    case Kind::FileSizeLimitExceeded: return fmt::format("FileSizeLimitExceeded({}, {})", size, limit);
    case Kind::Unknown: return "Unknown(" + debug_quote(text) + ")";
  }
  return "Unknown";
}

}  // namespace tervanholt::audio
