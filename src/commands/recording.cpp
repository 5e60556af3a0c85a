#include "commands/recording.h"

#include "audio/capture_errors.h"
#include "commands/recording_files.h"

namespace tervanholt::commands::recording {

Result get_status() { return not_available("get_status"); }
Result get_progress() { return not_available("get_progress"); }
Result get_capabilities() { return not_available("get_capabilities"); }
Result get_platform_info() { return not_available("get_platform_info"); }
Result get_system_audio_capturing() { return not_available("get_system_audio_capturing"); }
Result get_audio_level() { return not_available("get_audio_level"); }
Result check_permissions() { return not_available("check_permissions"); }
Result get_recovery_info(std::optional<std::string>) { return not_available("get_recovery_info"); }

Result get_capture_error() {
  auto text = audio::CAPTURE_ERRORS().pop();
  return text ? Json(base::lossy_utf8(*text)) : Json(nullptr);
}

Result start_recording(std::vector<audio::AudioSource>, std::optional<std::string>) {
  return not_available("start_recording");
}
Result stop_recording() { return not_available("stop_recording"); }
Result pause_recording() { return not_available("pause_recording"); }
Result resume_recording() { return not_available("resume_recording"); }
Result cancel_recording() { return not_available("cancel_recording"); }
Result save_chunk() { return not_available("save_chunk"); }
Result stop_recording_for_recovery() { return not_available("stop_recording_for_recovery"); }
Result restart_microphone_capture() { return not_available("restart_microphone_capture"); }
Result recover_session(std::string) { return not_available("recover_session"); }
Result dismiss_recovery(std::string) { return not_available("dismiss_recovery"); }
Result request_permissions(std::vector<audio::AudioSource>) { return not_available("request_permissions"); }
BytesResult read_recording_file(std::string file_path) { return read_recording_bytes(file_path); }

Result delete_recording_file(std::string file_path) {
  auto done = delete_recording(file_path);
  if (!done) return std::unexpected(done.error());
  return Json(nullptr);
}
Result close_main_window(App) { return not_available("close_main_window"); }

}  // namespace tervanholt::commands::recording
