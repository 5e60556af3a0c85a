#pragma once
// A scripted speech bridge for tests: the same three functions, a fixed
// answer, and progress reports sent from a thread of its own.
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tervanholt::speech_fake {

struct Script {
  std::int32_t available = 1;
  // The answer's text; nothing makes th_speech_transcribe return null.
  std::optional<std::string> answer = std::string(R"({"locale":"en-US","audio_secs":0,"segments":[]})");
  std::vector<std::pair<std::int32_t, double>> progress;
};

struct Call {
  std::optional<std::string> path;
  std::optional<std::string> locale;
  bool progress_given = false;
  std::thread::id reporting_thread;  // where the progress reports came from
};

// Replaces the script and forgets earlier calls.
void set_script(Script script);
std::vector<Call> calls();

}  // namespace tervanholt::speech_fake
