#pragma once
// Handlers of the private-transcription commands.
#include <cstdint>
#include <optional>
#include <string>

#include "commands/result.h"
#include "shell/app_handle.h"

namespace tervanholt::commands::transcribe {

CodeResult transcribe_recording(std::string file_path, std::uint32_t speakers, std::optional<std::string> locale,
                                shell::ProgressChannel on_progress);
Result private_mode_status();
CodeResult download_speaker_models(shell::ProgressChannel on_progress);
CodeResult delete_speaker_models();
Result cancel_transcription();
Result cancel_model_download();

}  // namespace tervanholt::commands::transcribe
