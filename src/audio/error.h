#pragma once
// RecordingError: every failure a recording command can return. message() is
// the text the front end receives.
#include <cstdint>
#include <string>

namespace tervanholt::audio {

struct RecordingError {
  enum class Kind : std::uint8_t {
    PermissionDeniedMicrophone,
    PermissionDeniedSystemAudio,
    SystemAudioUnavailable,
    DeviceNotFound,
    DeviceBusy,
    StorageFull,
    NotRecording,
    AlreadyRecording,
    InitializationError,  // text
    RecordingFailed,      // text
    DurationExceeded,     // seconds
    FileSizeLimitExceeded,  // size, limit
    Unknown,              // text
  };

  Kind kind;
  std::string text;
  std::uint32_t seconds = 0;
  std::uint64_t size = 0;
  std::uint64_t limit = 0;

  static RecordingError simple(Kind k) { return {k, {}}; }
  static RecordingError initialization(std::string t) { return {Kind::InitializationError, std::move(t)}; }
  static RecordingError failed(std::string t) { return {Kind::RecordingFailed, std::move(t)}; }
  static RecordingError duration_exceeded(std::uint32_t s) { return {Kind::DurationExceeded, {}, s}; }
  static RecordingError file_size(std::uint64_t size, std::uint64_t limit) {
    return {Kind::FileSizeLimitExceeded, {}, 0, size, limit};
  }
  static RecordingError unknown(std::string t) { return {Kind::Unknown, std::move(t)}; }

  // The user-facing text.
  std::string message() const;
  // Case name plus carried values: RecordingFailed("disk full").
  std::string debug() const;

  bool operator==(const RecordingError&) const = default;
};

}  // namespace tervanholt::audio
