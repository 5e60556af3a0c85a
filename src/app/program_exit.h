#pragma once
// The program's end wired to its parts: the termination signals, and the exit
// sequence's steps over the recording engine, private transcription, the
// upload queue and the shell core. One per process, never destroyed.
#include <memory>
#include <mutex>

#include "app/exit_sequence.h"
#include "audio/live_recording.h"
#include "shell/shell_core.h"
#include "shell/termination_signals.h"

namespace tervanholt::app {

// How long a signal's handling leaves the end to the main thread, which
// first delivers the answers already on their way.
inline constexpr std::chrono::seconds HANDOVER_LIMIT{1};
// The longest a further signal waits, from the first one, for the live
// recording to be kept before it ends the program: a keeping that is still
// writing when its own bound has passed (a slow disk) is given this long.
inline constexpr std::chrono::seconds KEEP_LIMIT{2};
static_assert(KEEP_LIMIT > 2 * audio::KEEP_LOCK_WAIT, "the keeping's own bound comes first");

class ProgramExit : public std::enable_shared_from_this<ProgramExit> {
 public:
  // Installs the handling of SIGTERM, SIGHUP and SIGINT: from now on the
  // first of them ends the program through the exit sequence (exit code 0),
  // and a further one ends it at once once the live recording is kept (or
  // KEEP_LIMIT after the first). `argv` serves a restart. Call once, on the
  // main thread.
  static std::shared_ptr<ProgramExit> start(char** argv);

  // The front's shell core, once it exists (on the main thread, at set-up).
  void attach(std::shared_ptr<shell::ShellCore> core);

  // The end of the JSON-lines input, on the main thread after every command
  // read before it was dispatched. A live recording is kept for recovery
  // after the recording commands sent before the end, and from now on a model
  // download whose server has gone silent for the grace is cancelled, so the
  // wait for the answers never outlasts a command that cannot finish.
  void input_ended(const std::shared_ptr<shell::ShellCore>& core);

  // After the front's loop has ended: the exit sequence, then the end of the
  // process with `code`, or a restart when the shell core was asked for one.
  [[noreturn]] void end(int code);

  explicit ProgramExit(char** argv);

 private:
  void watch_signals();
  std::shared_ptr<shell::ShellCore> core() const;
  ExitSteps steps();

  char** argv_;
  std::shared_ptr<base::Clock> clock_;
  ExitSequence sequence_;
  std::unique_ptr<shell::TerminationSignals> signals_;
  mutable std::mutex mutex_;
  std::shared_ptr<shell::ShellCore> core_;
};

}  // namespace tervanholt::app
