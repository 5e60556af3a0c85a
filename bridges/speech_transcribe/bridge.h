#pragma once
// What the exported functions do, with the model folder and the environment
// passed in.
#include <filesystem>
#include <string>

#include "bridges/speech_transcribe/speech_locale.h"
#include "bridges/speech_transcribe/th_speech.h"
#include "bridges/speech_transcribe/transcription.h"

namespace tervanholt::speech_bridge {

// The US-English model folder of the installed PocketSphinx.
std::filesystem::path installed_model_dir();

// Transcription is available when the model folder is there.
bool is_available(const std::filesystem::path& model_dir);

// Serialised compactly; the fixed {"error":"could not encode the result",
// "code":"failed"} when the answer holds text that is not UTF-8.
std::string serialise_answer(const Answer& answer);

// A null path answers "no audio path"; a missing model "unavailable";
// otherwise the run goes on a thread of its own (progress comes from there)
// while the caller waits. Never throws.
std::string transcribe_answer(const char* audio_path, const char* locale, const Progress& progress,
                              const std::filesystem::path& model_dir, const EnvLookup& env);

}  // namespace tervanholt::speech_bridge
