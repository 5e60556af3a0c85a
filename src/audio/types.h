#pragma once
// The recording vocabulary handed to the front end: sources, states,
// permission answers, results, progress, level, capabilities, platform info.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace tervanholt::audio {

using base::Json;

enum class AudioSource : std::uint8_t { Microphone, System };
std::string_view wire_word(AudioSource s);
std::string_view debug_word(AudioSource s);
// A JSON array of source words, in order; duplicates allowed.
std::expected<std::vector<AudioSource>, std::string> read_sources(const Json& value);

enum class RecordingState : std::uint8_t {
  Idle = 0,
  RequestingPermission = 1,
  Recording = 2,
  Paused = 3,
  Stopped = 4,
  Error = 5,
};
std::string_view wire_word(RecordingState s);
inline bool is_live(RecordingState s) { return s == RecordingState::Recording || s == RecordingState::Paused; }

enum class PermissionStatus : std::uint8_t { Granted, Denied, Prompt, Unavailable };
std::string_view wire_word(PermissionStatus s);
std::string_view debug_word(PermissionStatus s);

struct PermissionsResult {
  PermissionStatus microphone;
  PermissionStatus system_audio;
  bool operator==(const PermissionsResult&) const = default;
};
Json to_json(const PermissionsResult& r);

struct RecordingMetadata {
  std::uint32_t duration = 0;
  std::uint32_t sample_rate = 16000;
  std::uint8_t channels = 1;
  std::string format = "audio/ogg";
  bool has_system_audio = false;
  std::uint64_t file_size_bytes = 0;
  bool operator==(const RecordingMetadata&) const = default;
};
Json to_json(const RecordingMetadata& m);

struct RecordingResult {
  std::string data;  // absolute path, lossy UTF-8
  bool is_file_path = true;
  RecordingMetadata metadata;
  bool operator==(const RecordingResult&) const = default;
};
Json to_json(const RecordingResult& r);

struct RecoveryInfo {
  std::string id;
  std::optional<std::string> project_id;
  std::uint32_t duration = 0;
  std::int64_t saved_at = 0;
  std::uint32_t chunk_count = 0;
  // Why the program itself kept the session ("app exit", "window closed");
  // none when it ended unforeseen (a crash, a kill).
  std::optional<std::string> kept_because;
  bool operator==(const RecoveryInfo&) const = default;
};
Json to_json(const RecoveryInfo& r);

struct RecordingProgress {
  std::uint32_t duration = 0;
  std::uint32_t estimated_size_kb = 0;
  std::optional<std::string> duration_warning;
  std::optional<std::int64_t> last_auto_save_time;
  bool operator==(const RecordingProgress&) const = default;
};
Json to_json(const RecordingProgress& p);
// Progress for an elapsed duration in whole seconds (size estimate and warning).
RecordingProgress progress_for(std::uint32_t duration, std::optional<std::int64_t> last_auto_save_time);

struct AudioLevel {
  std::uint8_t level = 0;
  std::uint8_t peak = 0;
  bool is_clipping = false;
  bool operator==(const AudioLevel&) const = default;
};
Json to_json(const AudioLevel& l);

struct RecordingCapabilities {
  bool has_microphone = true;
  bool has_system_audio = true;
  bool can_pause = true;
  std::optional<std::uint32_t> max_duration_seconds = 14400;
  std::vector<std::string> supported_formats{"audio/ogg"};
  std::vector<std::string> limitations{"System audio requires a PulseAudio or PipeWire sound server"};
};
Json to_json(const RecordingCapabilities& c);

struct PlatformInfo {
  std::string platform;
  std::string display_name;
  std::string version;
  bool is_fully_supported = true;
  bool is_partially_supported = true;
  std::vector<std::string> limitations;
};
Json to_json(const PlatformInfo& p);

}  // namespace tervanholt::audio
