#pragma once
// SIGTERM, SIGHUP and SIGINT (a log-out, a service stop, Ctrl-C) as an event
// that a thread of the program waits for, so that they end the program through
// its exit handling instead of killing it on the spot.
//
// The handler only writes the signal's number into a pipe (with SA_RESTART,
// so other threads' calls are rarely interrupted); no signal mask changes, so
// a child started later gets the default actions back when it runs exec.
//
// A further signal, once one has arrived, ends the process with _exit (status
// 128 + its number): whoever sends it will not wait for the exit handling.
// It does so at once only after allow_immediate_end(), which the program calls
// once the live recording is kept; until then it is held, and ends the process
// when allow_immediate_end() comes. A log-out sends SIGTERM and SIGHUP back to
// back, so without the hold the second would cut off the keeping.
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/fd.h"

namespace tervanholt::shell {

class TerminationSignals {
 public:
  // Installs the handlers for the three signals. One object at a time per
  // process; the error is the system's text.
  static std::expected<std::unique_ptr<TerminationSignals>, std::string> install();
  // Puts the default actions back.
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  // Blocks until the first of the signals arrived (its number) or cancel()
  // was called (0). A signal that arrived before the call is not missed.
  int wait();
  // Ends a wait() or an allow_immediate_end_at() on any thread, now or later.
  void cancel();

  // From now on a further signal ends the process at once; one that was held
  // ends it now (this call then does not return). Any thread, any number of
  // times.
  void allow_immediate_end();
  // allow_immediate_end() at `deadline` unless it came before: the bound on
  // how long a further signal is held. Blocks until one of them, or cancel().
  void allow_immediate_end_at(base::Clock& clock, base::Clock::MonoTime deadline);

 private:
  TerminationSignals(base::UniqueFd read_end, base::UniqueFd write_end, base::UniqueFd cancel);
  base::UniqueFd read_end_;
  base::UniqueFd write_end_;
  base::UniqueFd cancel_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  bool allowed_ = false;
  bool cancelled_ = false;
};

}  // namespace tervanholt::shell
