#pragma once
// SIGTERM, SIGHUP and SIGINT (a log-out, a service stop, Ctrl-C) as an event
// that a thread of the program waits for, so that they end the program through
// its exit handling instead of killing it on the spot.
//
// The handler only writes the signal's number into a pipe (with SA_RESTART,
// so other threads' calls are rarely interrupted); no signal mask changes, so
// a child started later gets the default actions back when it runs exec. A
// second signal, once one has arrived, ends the process at once with _exit
// (status 128 + its number): whoever sends it will not wait for the exit
// handling, and the first signal's handling keeps a live recording first.
#include <expected>
#include <memory>
#include <string>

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
  // Ends a wait() on any thread, now or later.
  void cancel();

 private:
  TerminationSignals(base::UniqueFd read_end, base::UniqueFd write_end, base::UniqueFd cancel);
  base::UniqueFd read_end_;
  base::UniqueFd write_end_;
  base::UniqueFd cancel_;
};

}  // namespace tervanholt::shell
