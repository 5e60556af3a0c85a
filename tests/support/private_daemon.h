#pragma once
// A sound server of the test's own, for cases that stop or restart the
// server or plug devices in and out. It speaks the PulseAudio protocol on a
// socket in a temporary folder, has a null sink "speakers" and a pipe source
// "microphone" as defaults, and is stopped by its PIDs.
#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tervanholt::test_support {

class PrivateSessionBus;

enum class SoundServer {
  PulseAudio,
  // PipeWire with its PulseAudio server (pipewire-pulse) and WirePlumber, on a
  // session bus of its own (WirePlumber needs one).
  PipeWire,
};
// "PulseAudio" or "PipeWire", for test names.
std::string_view name_of(SoundServer kind);

class PrivateDaemon {
 public:
  explicit PrivateDaemon(SoundServer kind = SoundServer::PulseAudio);
  ~PrivateDaemon();
  PrivateDaemon(const PrivateDaemon&) = delete;
  PrivateDaemon& operator=(const PrivateDaemon&) = delete;

  // Starts the server and waits until it answers with its two devices as
  // the defaults; false (with a test failure recorded) when it does not.
  bool start();
  // Stops it (SIGTERM, then waits for its processes).
  void stop();
  // Ends it as a crash would (SIGKILL, then waits for its processes).
  void crash();
  // Freezes it (SIGSTOP): it accepts nothing and answers nothing until thaw().
  void freeze();
  void thaw();

  SoundServer kind() const { return kind_; }

  // "unix:<socket>", for PULSE_SERVER-style server strings.
  const std::string& server() const { return server_; }

  // Devices coming and going, as the server sees a headset or a dock. Each
  // returns once the daemon has done it; false (with a test failure
  // recorded) when it refused.
  // A null sink (speakers) named `name`.
  bool load_sink(const std::string& name);
  // The pipe source "microphone" again, reading microphone_pipe().
  bool load_microphone();
  // Unloads whatever brought the sink or source `name`.
  bool unload(const std::string& name);
  // Makes the sink `name` the default; returns once a new client is told so.
  bool set_default_sink(const std::string& name);
  // Records from the monitor of `sink` until its audio flows. A null sink
  // holds back the first recording of its monitor for up to a second (it
  // plays out the block it is in); a test that measures a take's time line
  // from its start primes the monitor first.
  bool prime_monitor(const std::string& sink);

  // The FIFO the pipe source "microphone" reads (mono s16le, 48 kHz).
  std::string microphone_pipe() const { return dir_ + "/microphone.pipe"; }

  // True when the server's programs are installed.
  static bool available(SoundServer kind = SoundServer::PulseAudio);

 private:
  // The pipe source's module arguments.
  std::string microphone_args() const;
  bool start_pulseaudio();
  bool start_pipewire();
  // Waits until the server answers on server_.
  bool answers();
  // Ends every process with `signal`, last started first, and waits for them.
  void end_all(int signal);

  const SoundServer kind_;
  std::string dir_;
  std::string server_;
  std::vector<pid_t> pids_;  // in the order they were started
  std::unique_ptr<PrivateSessionBus> bus_;
};

}  // namespace tervanholt::test_support
