/*
 * Plays the speech bridge for tests: a test sets a script, the code under test calls the C
 * functions, and the test reads back the recorded calls. One mutex guards both the script and the
 * calls. A transcription works on its own copy of the script, reports progress from a second
 * thread, and records the call once that thread has ended.
 */
#include "fake_bridge.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "bridges/speech_transcribe/th_speech.h"

namespace tervanholt::speech_fake {
namespace {

struct State {
  std::mutex mutex;
  Script script;
  std::vector<Call> calls;
};

State& state() {
  static State s;
  return s;
}

}  // namespace

void set_script(Script script) {
  std::lock_guard lock(state().mutex);
  state().script = std::move(script);
  state().calls.clear();
}

std::vector<Call> calls() {
  std::lock_guard lock(state().mutex);
  return state().calls;
}

}  // namespace tervanholt::speech_fake

using tervanholt::speech_fake::Call;
using tervanholt::speech_fake::Script;
using tervanholt::speech_fake::state;

extern "C" {

int32_t th_speech_is_available(void) {
  std::lock_guard lock(state().mutex);
  return state().script.available;
}

char* th_speech_transcribe(const char* audio_path, const char* locale, th_speech_progress progress, void* context) {
  // Copied so that the lock is free while progress runs; a callback that used set_script or calls
  // would otherwise deadlock with the join below.
  Script script;
  {
    std::lock_guard lock(state().mutex);
    script = state().script;
  }
  Call call;
  if (audio_path) call.path = audio_path;
  if (locale) call.locale = locale;
  call.progress_given = progress != nullptr;
  std::thread reporter([&] {
    call.reporting_thread = std::this_thread::get_id();
    for (const auto& [stage, fraction] : script.progress)
      if (progress) progress(stage, fraction, context);
  });
  // The reporter uses locals by reference and the caller's context, so it must end before they are
  // read or go away.
  reporter.join();
  {
    std::lock_guard lock(state().mutex);
    state().calls.push_back(call);
  }
  if (!script.answer) return nullptr;
  // Allocated with malloc because th_speech_free releases it with free; the extra byte is for the
  // closing NUL.
  char* copy = static_cast<char*>(std::malloc(script.answer->size() + 1));
  std::memcpy(copy, script.answer->c_str(), script.answer->size() + 1);
  return copy;
}

void th_speech_free(char* answer) { std::free(answer); }
}
