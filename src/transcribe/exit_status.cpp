/*
 * Decodes a waitpid status with the platform's wait macros, testing for exit, signal and stop in
 * turn, since each value macro is meaningful only after its matching test.
 */
#include "transcribe/exit_status.h"

#include <string.h>
#include <sys/wait.h>

#include <fmt/format.h>

namespace tervanholt::transcribe {

std::string exit_status_text(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    // Gives the name without its prefix, "KILL" for 9, or null for a number without one, such as a
    // real-time signal.
    const char* abbrev = ::sigabbrev_np(signal);
    std::string text = abbrev ? fmt::format("signal: {} (SIG{})", signal, abbrev) : fmt::format("signal: {}", signal);
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  if (WIFSTOPPED(status)) return fmt::format("stopped (not terminated) by signal: {}", WSTOPSIG(status));
  return fmt::format("unrecognized wait status: {}", status);
}

}  // namespace tervanholt::transcribe
