#pragma once
// How a child process ended, as the text an error shows.
#include <string>

namespace tervanholt::transcribe {

// For a status from waitpid: "exit status: 1", "signal: 9 (SIGKILL)", or
// "signal: 11 (SIGSEGV) (core dumped)"; a signal without a known name shows
// its number alone.
std::string exit_status_text(int status);

}  // namespace tervanholt::transcribe
