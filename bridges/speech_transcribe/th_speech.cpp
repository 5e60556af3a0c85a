/*
 * Offers the bridge as plain C functions and copies the answer out of its std::string into memory
 * the caller owns.
 */
#include "bridges/speech_transcribe/th_speech.h"

#include <cstdlib>
#include <cstring>

#include "bridges/speech_transcribe/bridge.h"

using namespace tervanholt::speech_bridge;

extern "C" {

int32_t th_speech_is_available(void) { return is_available(installed_model_dir()) ? 1 : 0; }

char* th_speech_transcribe(const char* audio_path, const char* locale, th_speech_progress progress, void* context) {
  try {
    const std::string answer =
        transcribe_answer(audio_path, locale, Progress{progress, context}, installed_model_dir(), process_env());
    // The system heap: the caller releases it with th_speech_free.
    char* copy = static_cast<char*>(std::malloc(answer.size() + 1));
    // The extra byte is the terminating NUL; when malloc fails the copy is skipped and the caller
    // gets null, as after an exception.
    if (copy) std::memcpy(copy, answer.c_str(), answer.size() + 1);
    return copy;
  } catch (...) {
    return nullptr;  // out of memory
  }
}

void th_speech_free(char* answer) { std::free(answer); }
}
