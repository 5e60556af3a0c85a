/*
 * Translates the audio types to the words and JSON objects used outside this code, and reads a
 * list of sources back from JSON. The to_json overloads copy fields under fixed key names, calling
 * wire_word for enums and another overload for a nested record. An unset optional is written as
 * null, so its key is present either way. progress_for is the one place that computes values: it
 * derives the size estimate and the warning from the duration, and its result can then go through
 * to_json.
 */
#include "audio/types.h"

#include <fmt/format.h>

namespace tervanholt::audio {

std::string_view wire_word(AudioSource s) { return s == AudioSource::Microphone ? "microphone" : "system"; }
std::string_view debug_word(AudioSource s) { return s == AudioSource::Microphone ? "Microphone" : "System"; }

// All or nothing: the first item that is not a string or not a known word ends the read with an
// error, and the sources gathered so far are dropped. Order and duplicates are kept, an empty
// array gives an empty list, and the match is case-sensitive.
std::expected<std::vector<AudioSource>, std::string> read_sources(const Json& value) {
  if (!value.is_array()) return std::unexpected(std::string("invalid type: expected a sequence"));
  std::vector<AudioSource> out;
  for (const auto& item : value) {
    if (!item.is_string()) return std::unexpected(std::string("invalid type: expected enum AudioSource"));
    const auto& word = item.get_ref<const std::string&>();
    if (word == "microphone") out.push_back(AudioSource::Microphone);
    else if (word == "system") out.push_back(AudioSource::System);
    else
      return std::unexpected(fmt::format("unknown variant `{}`, expected `microphone` or `system`",
                                         base::lossy_utf8(word)));
  }
  return out;
}

std::string_view wire_word(RecordingState s) {
  switch (s) {
    case RecordingState::Idle: return "idle";
    case RecordingState::RequestingPermission: return "requesting_permission";
    case RecordingState::Recording: return "recording";
    case RecordingState::Paused: return "paused";
    case RecordingState::Stopped: return "stopped";
    case RecordingState::Error: return "error";
  }
  // Reached only by a value outside the enumerators. The switch has no default label, so that a
  // compiler can warn when a new state lacks its word.
  return "idle";
}

std::string_view wire_word(PermissionStatus s) {
  switch (s) {
    case PermissionStatus::Granted: return "granted";
    case PermissionStatus::Denied: return "denied";
    case PermissionStatus::Prompt: return "prompt";
    case PermissionStatus::Unavailable: return "unavailable";
  }
  // A value outside the enumerators is told as unavailable, so it can never read as granted.
  return "unavailable";
}

std::string_view debug_word(PermissionStatus s) {
  switch (s) {
    case PermissionStatus::Granted: return "Granted";
    case PermissionStatus::Denied: return "Denied";
    case PermissionStatus::Prompt: return "Prompt";
    case PermissionStatus::Unavailable: return "Unavailable";
  }
  return "Unavailable";
}

Json to_json(const PermissionsResult& r) {
  Json j = Json::object();
  j["microphone"] = wire_word(r.microphone);
  // This key has an underscore, unlike the camelCase keys of the other objects here; renaming it
  // to match would break its readers.
  j["system_audio"] = wire_word(r.system_audio);
  return j;
}

Json to_json(const RecordingMetadata& m) {
  Json j = Json::object();
  j["duration"] = m.duration;
  j["sampleRate"] = m.sample_rate;
  j["channels"] = m.channels;
  j["format"] = m.format;
  j["hasSystemAudio"] = m.has_system_audio;
  j["fileSizeBytes"] = m.file_size_bytes;
  return j;
}

Json to_json(const RecordingResult& r) {
  Json j = Json::object();
  j["data"] = r.data;
  j["isFilePath"] = r.is_file_path;
  j["metadata"] = to_json(r.metadata);
  return j;
}

Json to_json(const RecoveryInfo& r) {
  Json j = Json::object();
  j["id"] = r.id;
  j["projectId"] = r.project_id ? Json(*r.project_id) : Json(nullptr);
  j["duration"] = r.duration;
  j["savedAt"] = r.saved_at;
  j["chunkCount"] = r.chunk_count;
  // Null here stands for a missing reason, whereas the session file leaves the key out.
  j["keptBecause"] = r.kept_because ? Json(*r.kept_because) : Json(nullptr);
  return j;
}

RecordingProgress progress_for(std::uint32_t d, std::optional<std::int64_t> last_auto_save_time) {
  RecordingProgress p;
  p.duration = d;
  // Computes d * 375 / 128, rounded down: 60 s gives 22500 / 128 = 175. The product is taken in 64
  // bits because in 32 bits it would wrap once d exceeds 11,453,246.
  p.estimated_size_kb = static_cast<std::uint32_t>((static_cast<std::uint64_t>(d) * 375) >> 7);
  if (d >= 14'400) p.duration_warning = "Maximum recording duration reached";
  else if (d >= 14'100) p.duration_warning = fmt::format("Recording will stop in about {} min", (14'459 - d) / 60);
  p.last_auto_save_time = last_auto_save_time;
  return p;
}

Json to_json(const RecordingProgress& p) {
  Json j = Json::object();
  j["duration"] = p.duration;
  j["estimatedSizeKb"] = p.estimated_size_kb;
  j["durationWarning"] = p.duration_warning ? Json(*p.duration_warning) : Json(nullptr);
  j["lastAutoSaveTime"] = p.last_auto_save_time ? Json(*p.last_auto_save_time) : Json(nullptr);
  return j;
}

Json to_json(const AudioLevel& l) {
  Json j = Json::object();
  j["level"] = l.level;
  j["peak"] = l.peak;
  j["isClipping"] = l.is_clipping;
  return j;
}

Json to_json(const RecordingCapabilities& c) {
  Json j = Json::object();
  j["hasMicrophone"] = c.has_microphone;
  j["hasSystemAudio"] = c.has_system_audio;
  j["canPause"] = c.can_pause;
  // Null means that no maximum is given, which a reader must tell apart from a limit of 0.
  j["maxDurationSeconds"] = c.max_duration_seconds ? Json(*c.max_duration_seconds) : Json(nullptr);
  j["supportedFormats"] = c.supported_formats;
  j["limitations"] = c.limitations;
  return j;
}

Json to_json(const PlatformInfo& p) {
  Json j = Json::object();
  j["platform"] = p.platform;
  j["displayName"] = p.display_name;
  j["version"] = p.version;
  j["isFullySupported"] = p.is_fully_supported;
  j["isPartiallySupported"] = p.is_partially_supported;
  j["limitations"] = p.limitations;
  return j;
}

}  // namespace tervanholt::audio
