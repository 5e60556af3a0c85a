#pragma once
// The one end of the program, whatever asks for it: a termination signal, the
// tray's quit, the end of the desktop loop, the end of the JSON-lines input,
// a restart. In this order: keep a live recording for recovery at once; cancel
// the work that can be cancelled; give the commands still running a short
// grace; flush the reports and logs within their bound; end the process.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "shell/shell_core.h"

namespace tervanholt::app {

// The longest the end waits for commands still running once the cancellable
// work was cancelled.
inline constexpr std::chrono::seconds COMMAND_GRACE{3};

// What the end does, step by step. Each step is called once, on the thread
// that runs the sequence, and must return within its own bound.
struct ExitSteps {
  std::function<void()> keep_recording;
  // Cancels what can be cancelled and refuses new commands.
  std::function<void()> cancel_work;
  // Until no command runs or the deadline; true when none runs.
  std::function<bool(base::Clock::MonoTime deadline)> await_commands;
  std::function<void()> flush;
  // Ends the process as asked; returns only in tests (or when a restart
  // could not replace the process and it must still end).
  std::function<void(shell::ExitRequest)> end_process;
};

class ExitSequence {
 public:
  ExitSequence(ExitSteps steps, std::shared_ptr<base::Clock> clock);
  ExitSequence(const ExitSequence&) = delete;
  ExitSequence& operator=(const ExitSequence&) = delete;

  // Keeps the recording, cancels the work and waits the grace, once. Any
  // other caller, at the same time or later, returns once that is done.
  void wind_down();
  // wind_down, then flushes and ends the process as asked. Only the first
  // caller ends it; any other waits for that end.
  void end(shell::ExitRequest request);
  // For a thread that has asked the main thread to end the program (which
  // delivers the answers already posted, then calls end): waits for some
  // caller of end() until the deadline, and past it ends the process itself,
  // so a main thread that is stuck cannot keep the program alive.
  void end_unless_claimed(base::Clock::MonoTime deadline, shell::ExitRequest request);

 private:
  // True when this caller may end the process.
  bool claim_end();
  void finish(shell::ExitRequest request);
  void await_ended();

  ExitSteps steps_;
  std::shared_ptr<base::Clock> clock_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  enum class Phase { Running, WindingDown, WoundDown } phase_ = Phase::Running;
  bool end_claimed_ = false;
  bool ended_ = false;
};

}  // namespace tervanholt::app
