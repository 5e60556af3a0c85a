/*
 * Translates what the capture layer reports into the permission and capability answers. Both
 * answers ask about the sound server first, and an unreachable one overrides whatever else the
 * captures would say.
 */
#include "audio/permission_answers.h"

#include <fmt/format.h>

namespace tervanholt::audio {

PermissionStatus system_audio_status(int bridge_code) {
  switch (bridge_code) {
    case 0:
      return PermissionStatus::Unavailable;
    case 1:
      return PermissionStatus::Denied;
    case 2:
      return PermissionStatus::Granted;
    default:
      return PermissionStatus::Prompt;
  }
}

PermissionsResult check_permissions(CaptureFactory& captures) {
  if (captures.sound_server_unreachable()) return {PermissionStatus::Unavailable, PermissionStatus::Unavailable};
  // The bridge is asked for its code only when system audio is available; otherwise the code is
  // not consulted and the answer is Unavailable.
  return PermissionsResult{captures.microphone_permission(),
                           captures.system_audio_available()
                               ? system_audio_status(captures.system_audio_permission_code())
                               : PermissionStatus::Unavailable};
}

RecordingCapabilities capabilities(CaptureFactory& captures) {
  RecordingCapabilities c;
  if (auto reason = captures.sound_server_unreachable()) {
    c.has_microphone = false;
    c.has_system_audio = false;
    // Inserted at the front, so the missing server is the first limitation listed, ahead of those
    // a default RecordingCapabilities may hold.
    c.limitations.insert(c.limitations.begin(), no_sound_server_text(*reason));
  }
  return c;
}

std::string no_sound_server_text(const std::string& reason) {
  return fmt::format("No sound server (PulseAudio or PipeWire) is reachable: {}", reason);
}

}  // namespace tervanholt::audio
