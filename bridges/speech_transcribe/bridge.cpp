/*
 * Turns one transcription request into a JSON string, with failures put into the same form as an
 * error object. transcribe_answer checks the path and the model folder before it starts a thread,
 * then joins that thread before it reads the answer, so the locals captured by reference outlive
 * their use and need no lock.
 */
#include "bridges/speech_transcribe/bridge.h"

#include <exception>
#include <system_error>
#include <thread>

namespace tervanholt::speech_bridge {
namespace {

constexpr const char* ENCODE_FAILED = R"({"error":"could not encode the result","code":"failed"})";

}  // namespace

std::filesystem::path installed_model_dir() { return TERVANHOLT_SPEECH_MODEL_DIR; }

bool is_available(const std::filesystem::path& model_dir) {
  // With the error code, a folder that cannot be examined counts as not there instead of throwing.
  std::error_code ec;
  return std::filesystem::is_directory(model_dir, ec);
}

std::string serialise_answer(const Answer& answer) {
  try {
    return answer.dump();
  } catch (...) {
    return ENCODE_FAILED;
  }
}

std::string transcribe_answer(const char* audio_path, const char* locale, const Progress& progress,
                              const std::filesystem::path& model_dir, const EnvLookup& env) {
  try {
    if (!audio_path) return serialise_answer(error_answer("no audio path", "failed"));
    if (!is_available(model_dir))
      return serialise_answer(error_answer("Private mode needs the speech model (pocketsphinx-en-us) on this computer", "unavailable"));
    const TranscriptionRequest request{audio_path, locale, model_dir, env};
    Answer answer = error_answer("no result", "failed");
    try {
      std::thread run([&] {
        // An exception that left the thread's function would end the process through
        // std::terminate, so it becomes an error answer here; the outer handlers cannot see it.
        try {
          answer = run_transcription(request, progress);
        } catch (const std::exception& e) {
          answer = error_answer(e.what(), "failed");
        } catch (...) {
          answer = error_answer("the transcription failed", "failed");
        }
      });
      run.join();
    } catch (const std::system_error& e) {
      answer = error_answer(std::string("the transcription could not start: ") + e.what(), "failed");
    }
    return serialise_answer(answer);
  } catch (...) {
    return ENCODE_FAILED;
  }
}

}  // namespace tervanholt::speech_bridge
