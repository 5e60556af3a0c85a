#pragma once
// A PulseAudio daemon of the test's own, for cases that stop or restart the
// server. It listens on a socket in a temporary folder, has a null sink
// "speakers" and a pipe source "microphone" as defaults, and is stopped by
// its PID.
#include <sys/types.h>

#include <string>

namespace tervanholt::test_support {

class PrivateDaemon {
 public:
  PrivateDaemon();
  ~PrivateDaemon();
  PrivateDaemon(const PrivateDaemon&) = delete;
  PrivateDaemon& operator=(const PrivateDaemon&) = delete;

  // Starts the daemon and waits until it answers; false (with a test failure
  // recorded) when it does not come up.
  bool start();
  // Stops it (SIGTERM, then waits for the process).
  void stop();
  // Ends it as a crash would (SIGKILL, then waits for the process).
  void crash();
  // Freezes it (SIGSTOP): it accepts nothing and answers nothing until thaw().
  void freeze();
  void thaw();

  // "unix:<socket>", for PULSE_SERVER-style server strings.
  const std::string& server() const { return server_; }

  // The FIFO the pipe source "microphone" reads (mono s16le, 48 kHz).
  std::string microphone_pipe() const { return dir_ + "/microphone.pipe"; }

  // True when the pulseaudio program is installed.
  static bool available();

 private:
  std::string dir_;
  std::string server_;
  pid_t pid_ = -1;
};

}  // namespace tervanholt::test_support
