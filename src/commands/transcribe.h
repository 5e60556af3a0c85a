#pragma once
// Handlers of the private-transcription commands.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "commands/result.h"
#include "shell/app_handle.h"

namespace tervanholt::commands::transcribe {

CodeResult transcribe_recording(std::string file_path, std::uint32_t speakers, std::optional<std::string> locale,
                                shell::ProgressChannel on_progress);
Result private_mode_status();
// Runs on the main thread as the call arrives, before its task starts: takes
// the download slot (clearing an earlier cancel), so a cancel sent right
// after the start is not lost. Answers the handler the task then runs.
std::function<CodeResult(shell::ProgressChannel on_progress)> download_speaker_models();
CodeResult delete_speaker_models();
Result cancel_transcription();
Result cancel_model_download();

}  // namespace tervanholt::commands::transcribe
