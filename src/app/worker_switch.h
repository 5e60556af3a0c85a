#pragma once
// The switch that makes this executable the transcription worker instead of
// the desktop application.
#include <string>
#include <string_view>
#include <vector>

namespace tervanholt::app {

inline constexpr std::string_view TRANSCRIBE_WORKER_SWITCH = "--transcribe-worker";

// True when any argument, in any position, is exactly the switch, byte for
// byte: another letter case or "--transcribe-worker=x" is not the switch.
// `args` is the whole argument list, program path included.
bool wants_transcribe_worker(const std::vector<std::string>& args);

// The process's arguments as text (argv[0] included).
std::vector<std::string> collect_args(int argc, char** argv);

}  // namespace tervanholt::app
