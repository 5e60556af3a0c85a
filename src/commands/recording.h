/*
 * Declares the calls that start, steer and end a recording, report on its state and permissions,
 * and recover, read or delete what was recorded. read_recording_file answers raw bytes; the other
 * handlers answer a Json value. All of them carry a failure as an error text, so a caller tests
 * the result before using its value.
 */
#pragma once
// Handlers of the recording commands.
#include <optional>
#include <string>
#include <vector>

#include "audio/types.h"
#include "commands/result.h"

namespace tervanholt::commands::recording {

Result get_status();
Result get_progress();
Result get_capabilities();
Result get_platform_info();
Result get_system_audio_capturing();
Result get_audio_level();
Result check_permissions();
Result get_recovery_info(std::optional<std::string> project_id);
Result get_capture_error();
Result start_recording(std::vector<audio::AudioSource> sources, std::optional<std::string> project_id);
Result stop_recording();
Result pause_recording();
Result resume_recording();
Result cancel_recording();
Result save_chunk();
Result stop_recording_for_recovery();
Result restart_microphone_capture();
Result recover_session(std::string session_id);
Result dismiss_recovery(std::string session_id);
Result request_permissions(std::vector<audio::AudioSource> sources);
BytesResult read_recording_file(std::string file_path);
Result delete_recording_file(std::string file_path);
Result close_main_window(App app);

}  // namespace tervanholt::commands::recording
