#pragma once
// The bridge object behind the sc_audio_bridge_* functions: one recording
// session at a time over a CaptureBackend, with a generation count so that a
// start overtaken by a stop or another start builds nothing, and a callback
// gate so that no caller callback runs once stop() has closed it.
//
// Lock order: state lock, then a gate's lock, then whatever the caller's
// callback takes. The backend may call in holding its own lock first.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "bridges/screen_capture_audio/capture_backend.h"
#include "bridges/screen_capture_audio/sc_audio_bridge.h"

namespace tervanholt::sc_bridge {

class AudioBridge : public std::enable_shared_from_this<AudioBridge> {
 public:
  // How long stop() waits for a pending start to complete, then for the stop to be confirmed.
  static constexpr auto kStartWait = std::chrono::seconds(5);
  static constexpr auto kStopWait = std::chrono::seconds(5);

  static std::shared_ptr<AudioBridge> create(std::shared_ptr<CaptureBackend> backend,
                                             std::shared_ptr<base::Clock> clock);

  // Begins a session delivering to callback(context); returns at once. A
  // session already active is stopped first.
  void start(sc_audio_bridge_callback callback, void* context);
  // Ends the session. Returns false when the start did not complete or the
  // stop was not confirmed within their waits; the gate is closed either way.
  bool stop();

  struct Status {
    std::int32_t state = SC_AUDIO_BRIDGE_IDLE;  // an SC_AUDIO_BRIDGE_* value
    // The reason of a failed state; the new default output's source for
    // SC_AUDIO_BRIDGE_OUTPUT_CHANGED.
    std::string detail;
  };
  // What the current session is doing. A session whose connection to the
  // server broke reads SC_AUDIO_BRIDGE_SERVER_LOST once its stream ran, and
  // SC_AUDIO_BRIDGE_NO_SERVER before, whatever the stream said or has yet to
  // say. A running session whose output is no longer the server's default
  // reads SC_AUDIO_BRIDGE_OUTPUT_CHANGED.
  Status status();

  struct CallbackGate {
    std::mutex lock;
    sc_audio_bridge_callback callback = nullptr;
    void* context = nullptr;
  };

 private:
  class OutputDelegate;
  // The state of one session, written by the start, the content answer and
  // the stream's callbacks (which may hold the backend's lock): its mutex is
  // taken last and never with anything else inside.
  struct SessionState {
    std::mutex mutex;
    Status status{SC_AUDIO_BRIDGE_STARTING, {}};
    bool ran = false;     // the stream ran at some point
    std::string source;   // what the stream records, once it was built
    // A default output for which the recorded source was found still there.
    std::string checked_default;
    // Moves on from starting or running only; a failure is final.
    void set(std::int32_t state, std::string detail = {});
    // The stream failed: its output went away when it had run, else it never started.
    void stream_failed(std::string detail);
    void set_source(std::string name);
    // Whether the source was found still there under this default output.
    bool checked(const std::string& default_output);
    void set_checked(std::string default_output);
    Status get(bool& ran, std::string& source);
  };
  struct Signal {
    std::mutex mutex;
    std::condition_variable_any cv;
    bool raised = false;
    void raise();
    bool wait(base::Clock& clock, base::Clock::Duration timeout);
  };

  AudioBridge(std::shared_ptr<CaptureBackend> backend, std::shared_ptr<base::Clock> clock);
  void on_content(std::uint64_t generation, const std::shared_ptr<CallbackGate>& gate,
                  const std::shared_ptr<SessionState>& session,
                  const std::expected<std::string, std::string>& content);

  const std::shared_ptr<CaptureBackend> backend_;
  const std::shared_ptr<base::Clock> clock_;

  std::mutex state_lock_;
  std::uint64_t generation_ = 0;
  std::shared_ptr<CallbackGate> gate_;
  std::shared_ptr<CaptureStream> stream_;
  std::shared_ptr<OutputDelegate> delegate_;
  std::shared_ptr<Signal> start_group_;
  std::shared_ptr<SessionState> session_;
};

}  // namespace tervanholt::sc_bridge
