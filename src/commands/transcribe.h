#pragma once
// Handlers of the private-transcription commands.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "commands/result.h"
#include "shell/app_handle.h"

namespace tervanholt::commands::transcribe {

// Runs on the main thread as the call arrives, before its task starts: takes
// the transcription slot and its cancel signal, so a cancel sent right after
// the start is not lost. Answers the handler the task then runs: the
// transcript, or the {code, message} error.
std::function<CodeResult(std::string file_path, std::uint32_t speakers, std::optional<std::string> locale,
                         shell::ProgressChannel on_progress)>
transcribe_recording();
Result private_mode_status();
// Runs on the main thread as the call arrives, before its task starts: takes
// the download slot (clearing an earlier cancel), so a cancel sent right
// after the start is not lost. Answers the handler the task then runs.
std::function<CodeResult(shell::ProgressChannel on_progress)> download_speaker_models();
CodeResult delete_speaker_models();
// At start-up: removes the temporary WAV files that transcriptions which died
// with their program (killed, power lost) left behind. A file that a live
// job holds (another copy of the program of this user) stays.
void remove_stale_worker_files();
// Signals the running transcription's cancel; does nothing when none runs.
Result cancel_transcription();
Result cancel_model_download();

}  // namespace tervanholt::commands::transcribe
