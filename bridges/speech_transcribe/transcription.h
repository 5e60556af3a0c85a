#pragma once
// One transcription run: locale, model, audio, decoder, answer.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bridges/speech_transcribe/speech_locale.h"
#include "bridges/speech_transcribe/th_speech.h"

namespace tervanholt::speech_bridge {

using Answer = nlohmann::ordered_json;

// The caller's progress function and its context, passed back unchanged.
struct Progress {
  th_speech_progress callback = nullptr;
  void* context = nullptr;
  void report(std::int32_t stage, double fraction) const {
    if (callback) callback(stage, fraction, context);
  }
};

// {"error": sentence, "code": code}.
Answer error_answer(std::string_view sentence, std::string_view code);

struct TranscriptionRequest {
  const char* audio_path = nullptr;  // not null
  const char* locale = nullptr;      // null or empty: the current locale
  std::filesystem::path model_dir;
  EnvLookup env;
};

// Runs the transcription on the calling thread and answers the success object
// {"locale", "audio_secs", "segments"} or an error object: one segment per
// utterance, the pauses between utterances found first, each utterance then
// decoded whole. Progress: (0, 0) once the locale is known to be supported,
// (0, 1) when the model is loaded, (1, 0) when the audio is open, then (1,
// share of the work done) each time another 1 % is done (finding the speech
// is the first tenth, decoding it the rest, by position in the audio), and
// (1, 1) at the end. An unsupported locale answers before any progress.
Answer run_transcription(const TranscriptionRequest& request, const Progress& progress);

}  // namespace tervanholt::speech_bridge
