/*
 * Runs capture sessions over the backend: start() asks what to record, on_content() builds and
 * starts a stream from the answer, and buffers then go through OutputDelegate to the caller's
 * callback. Each session has its own gate, shared with the delegate, and its own SessionState,
 * which the asynchronous callbacks write and status() reads. stop() works in a fixed order: take
 * the session out of the bridge, close the gate, wait for a pending start, stop the stream, detach
 * its output. Calls into the stream and waits for its answers are made without the state lock.
 */
#include "bridges/screen_capture_audio/audio_bridge.h"

#include <fmt/format.h>

#include "base/log.h"

namespace tervanholt::sc_bridge {

namespace {

spdlog::logger& log() { return base::logger("sc_audio_bridge"); }

constexpr double kTargetRate = 48000;
constexpr std::uint32_t kTargetChannels = 2;

std::string describe(double rate, std::uint32_t channels, std::uint32_t bits, bool is_float, bool non_interleaved) {
  return fmt::format("{} Hz, {} ch, {}-bit {}, {}", rate, channels, bits, is_float ? "float" : "integer",
                     non_interleaved ? "non-interleaved" : "interleaved");
}

}  // namespace

// The stream's audio output: checks each buffer's format and passes it
// through the gate. The server converts to the target format, so a buffer in
// any other format is dropped.
class AudioBridge::OutputDelegate {
 public:
  explicit OutputDelegate(std::shared_ptr<CallbackGate> gate) : gate_(std::move(gate)) {}

  void output(const AudioBuffer& buffer) {
    {
      std::lock_guard lock(gate_->lock);
      // An early look that saves the format work once the gate is closed. The lock is released
      // again for the logging below, so this answer is not final and the callback is tested again
      // before the call.
      if (!gate_->callback) return;
    }
    if (!buffer.data) return;
    if (!logged_first_buffer_) {
      logged_first_buffer_ = true;
      log().info(
          "[SCAudioBridge] First audio buffer \xE2\x80\x94 rate={:.1f}, channels={}, bits={}, float={}, "
          "nonInterleaved={} \xE2\x86\x92 normalizing to 48kHz/2ch/f32 interleaved",
          buffer.rate, buffer.channels, buffer.bits, buffer.is_float, buffer.non_interleaved);
    }
    if (buffer.frames == 0) return;
    if (buffer.rate != kTargetRate || buffer.channels != kTargetChannels || buffer.bits != 32 || !buffer.is_float ||
        buffer.non_interleaved) {
      log().warn(
          "[SCAudioBridge] Failed to build converter (source={}, target={}) \xE2\x80\x94 system audio will be "
          "dropped until a convertible format arrives",
          describe(buffer.rate, buffer.channels, buffer.bits, buffer.is_float, buffer.non_interleaved),
          describe(kTargetRate, kTargetChannels, 32, true, false));
      return;
    }
    // Counts samples over both channels, not frames: 480 frames give 960.
    const auto count = static_cast<std::uint32_t>(buffer.frames * kTargetChannels);
    // The callback runs with the gate's lock held, which makes stop() wait for a call in progress
    // before it clears the context. The callback must therefore not call stop(), or start(), which
    // may stop first: the mutex is not recursive.
    std::lock_guard lock(gate_->lock);
    if (gate_->callback) gate_->callback(static_cast<const float*>(buffer.data), count, gate_->context);
  }

 private:
  const std::shared_ptr<CallbackGate> gate_;
  // Buffers arrive on one thread at a time.
  bool logged_first_buffer_ = false;
};

// The flag stays set, so a raise that comes before wait() is not lost: wait() then returns true at
// once.
void AudioBridge::Signal::raise() {
  {
    std::lock_guard lock(mutex);
    raised = true;
  }
  cv.notify_all();
}

bool AudioBridge::Signal::wait(base::Clock& clock, base::Clock::Duration timeout) {
  std::unique_lock lock(mutex);
  if (raised) return true;
  return clock.wait_until(lock, cv, clock.now() + timeout, {}, [&] { return raised; });
}

// The first final state wins. If the stream fails before its start completes, FAILED stays, a late
// RUNNING is ignored and `ran` remains false.
void AudioBridge::SessionState::set(std::int32_t state, std::string detail) {
  std::lock_guard lock(mutex);
  if (status.state != SC_AUDIO_BRIDGE_STARTING && status.state != SC_AUDIO_BRIDGE_RUNNING) return;
  status = Status{state, std::move(detail)};
  if (state == SC_AUDIO_BRIDGE_RUNNING) ran = true;
}

// Reads `ran` in a scope of its own because set() takes the same non-recursive mutex.
void AudioBridge::SessionState::stream_failed(std::string detail) {
  bool had_run = false;
  {
    std::lock_guard lock(mutex);
    had_run = ran;
  }
  set(had_run ? SC_AUDIO_BRIDGE_OUTPUT_LOST : SC_AUDIO_BRIDGE_FAILED, std::move(detail));
}

bool AudioBridge::SessionState::checked(const std::string& default_output) {
  std::lock_guard lock(mutex);
  return checked_default == default_output;
}

void AudioBridge::SessionState::set_checked(std::string default_output) {
  std::lock_guard lock(mutex);
  checked_default = std::move(default_output);
}

void AudioBridge::SessionState::set_source(std::string name) {
  std::lock_guard lock(mutex);
  source = std::move(name);
}

// Copies all three under one lock, so the state, the run flag and the source belong to the same
// moment.
AudioBridge::Status AudioBridge::SessionState::get(bool& has_run, std::string& recorded) {
  std::lock_guard lock(mutex);
  has_run = ran;
  recorded = source;
  return status;
}

AudioBridge::AudioBridge(std::shared_ptr<CaptureBackend> backend, std::shared_ptr<base::Clock> clock)
    : backend_(std::move(backend)), clock_(std::move(clock)) {}

// The constructor is private, so std::make_shared cannot reach it. The bridge has to be owned by a
// shared_ptr, because start() takes a weak pointer to it.
std::shared_ptr<AudioBridge> AudioBridge::create(std::shared_ptr<CaptureBackend> backend,
                                                 std::shared_ptr<base::Clock> clock) {
  return std::shared_ptr<AudioBridge>(new AudioBridge(std::move(backend), std::move(clock)));
}

void AudioBridge::start(sc_audio_bridge_callback callback, void* context) {
  bool active = false;
  {
    std::lock_guard lock(state_lock_);
    // The gate is there from start() on, the stream only after the content answer, so a session
    // still waiting for that answer counts as active too.
    active = gate_ || stream_;
  }
  if (active) {
    log().info("[SCAudioBridge] start called while a session is active \xE2\x80\x94 stopping it first");
    stop();
  }
  auto gate = std::make_shared<CallbackGate>();
  gate->callback = callback;
  gate->context = context;
  auto session = std::make_shared<SessionState>();
  std::uint64_t generation = 0;
  {
    // The session is in place before the query goes out, and the lock is released by then, because
    // on_content() takes it and the answer may come on another thread.
    std::lock_guard lock(state_lock_);
    generation = ++generation_;
    gate_ = gate;
    session_ = session;
  }
  // A pending query does not keep the bridge alive; if the bridge is gone when the answer comes,
  // the answer is dropped.
  std::weak_ptr<AudioBridge> weak = weak_from_this();
  backend_->query_content([weak, generation, gate, session](const std::expected<std::string, std::string>& content) {
    if (auto self = weak.lock()) self->on_content(generation, gate, session, content);
  });
}

// Failures go to the session passed in, not to `session_`, so a late answer to an overtaken start
// cannot change the status of a newer session.
void AudioBridge::on_content(std::uint64_t generation, const std::shared_ptr<CallbackGate>& gate,
                             const std::shared_ptr<SessionState>& session,
                             const std::expected<std::string, std::string>& content) {
  if (!content) {
    const auto why = content.error().empty() ? std::string("unknown") : content.error();
    log().warn("[SCAudioBridge] Failed to get shareable content: {}", why);
    session->set(SC_AUDIO_BRIDGE_NO_SERVER, why);
    return;
  }
  if (content->empty()) {
    log().warn("[SCAudioBridge] No default sink found");
    session->set(SC_AUDIO_BRIDGE_FAILED, "No default audio output device found");
    return;
  }
  // Held from the generation check until the stream is stored, so stop() either comes first and
  // cancels the build or finds a stream to stop. For example, the first start is generation 1 and
  // a stop makes it 2; the answer for 1 then builds nothing.
  std::unique_lock state(state_lock_);
  bool cancelled = generation_ != generation;
  if (!cancelled) {
    std::lock_guard lock(gate->lock);
    cancelled = gate->callback == nullptr;
  }
  if (cancelled) {
    state.unlock();
    log().info("[SCAudioBridge] start was cancelled before the stream was built \xE2\x80\x94 not starting");
    return;
  }
  auto delegate = std::make_shared<OutputDelegate>(gate);
  // The state lock is held during this call. Neither callback takes it: output uses the gate's
  // lock, and failure uses the session's mutex.
  auto stream = backend_->create_stream(
      *content, [delegate](const AudioBuffer& b) { delegate->output(b); },
      [session](std::string error) {
        log().warn("[SCAudioBridge] The capture stream failed: {}", error);
        session->stream_failed(std::move(error));
      });
  if (!stream) {
    state.unlock();
    log().warn("[SCAudioBridge] Failed to add stream output: {}", stream.error());
    session->set(SC_AUDIO_BRIDGE_FAILED, stream.error());
    return;
  }
  session->set_source(*content);
  auto group = std::make_shared<Signal>();
  // A local owner is needed because stop() may move `stream_` away as soon as the state lock is
  // released. Such a stop() finds `start_group_` set and waits on it for the start below.
  std::shared_ptr<CaptureStream> started = *stream;
  stream_ = started;
  delegate_ = delegate;
  start_group_ = group;
  state.unlock();
  started->start([group, session](std::optional<std::string> error) {
    if (error) {
      log().warn("[SCAudioBridge] Failed to start capture: {}", *error);
      session->set(SC_AUDIO_BRIDGE_FAILED, *error);
    } else {
      log().info("[SCAudioBridge] System audio capture started (48kHz stereo f32)");
      session->set(SC_AUDIO_BRIDGE_RUNNING);
    }
    // Raised after a refused start as well, otherwise stop() would sit out its whole wait.
    group->raise();
  });
}

AudioBridge::Status AudioBridge::status() {
  std::shared_ptr<SessionState> session;
  {
    // Only the pointer is copied under the lock, since source_gone() below may wait for the
    // server.
    std::lock_guard lock(state_lock_);
    session = session_;
  }
  if (!session) return Status{};
  bool ran = false;
  std::string source;
  auto status = session->get(ran, source);
  // The stream's own callbacks may tell of a broken connection late, or as a
  // stream failure (a server that shuts down removes its outputs first).
  if (status.state == SC_AUDIO_BRIDGE_RUNNING || status.state == SC_AUDIO_BRIDGE_FAILED ||
      status.state == SC_AUDIO_BRIDGE_OUTPUT_LOST) {
    if (auto lost = backend_->lost_connection()) {
      return Status{ran ? SC_AUDIO_BRIDGE_SERVER_LOST : SC_AUDIO_BRIDGE_NO_SERVER, std::move(*lost)};
    }
  }
  if (status.state == SC_AUDIO_BRIDGE_RUNNING) {
    // No default sink at all leaves the running stream alone: if its sink is
    // gone, the stream's failure says so.
    auto now = backend_->current_content();
    // Say A is recorded and the default moves to B. The first call asks whether A is gone; if it
    // is not, B is remembered and later calls report the change without asking again. A further
    // move to C asks once more.
    if (now && !now->empty() && *now != source) {
      // The default may have moved because the recorded output went away,
      // and the server may tell of that before it ends the stream: a loss all
      // the same.
      if (session->checked(*now)) return Status{SC_AUDIO_BRIDGE_OUTPUT_CHANGED, std::move(*now)};
      if (auto gone = backend_->source_gone(source)) {
        log().warn("[SCAudioBridge] The recorded output went away: {}", *gone);
        session->stream_failed(*gone);
        // Read back rather than built here, because the stream's own failure may have been
        // recorded first and then stands.
        return session->get(ran, source);
      }
      session->set_checked(*now);
      return Status{SC_AUDIO_BRIDGE_OUTPUT_CHANGED, std::move(*now)};
    }
  }
  return status;
}

bool AudioBridge::stop() {
  std::shared_ptr<CallbackGate> gate;
  std::shared_ptr<CaptureStream> stream;
  std::shared_ptr<OutputDelegate> delegate;
  std::shared_ptr<Signal> group;
  {
    // Everything is moved out in one step, so a second stop() finds no stream and returns true.
    // The new generation cancels a content answer still on its way.
    std::lock_guard lock(state_lock_);
    ++generation_;
    gate = std::move(gate_);
    stream = std::move(stream_);
    delegate = std::move(delegate_);
    group = std::move(start_group_);
    session_.reset();
  }
  if (gate) {
    // Waits for a callback in progress. Once this block is done the context is not used again,
    // even if the waits below time out.
    std::lock_guard lock(gate->lock);
    gate->callback = nullptr;
    gate->context = nullptr;
  }
  if (!stream) return true;
  bool failed = false;
  if (group && !group->wait(*clock_, kStartWait)) {
    log().warn("[SCAudioBridge] startCapture did not complete within the timeout \xE2\x80\x94 stopping anyway");
    failed = true;
  }
  // Shared with the completion, which may still run after the wait has timed out and this function
  // has returned.
  auto confirmed = std::make_shared<Signal>();
  stream->stop([confirmed](std::optional<std::string> error) {
    if (error) {
      log().warn("[SCAudioBridge] stopCapture reported: {}", *error);
    } else {
      log().info("[SCAudioBridge] System audio capture stopped");
    }
    confirmed->raise();
  });
  if (!confirmed->wait(*clock_, kStopWait)) {
    log().warn("[SCAudioBridge] stopCapture did not confirm within the timeout");
    failed = true;
  }
  // Reached after timeouts too, so the output is detached even when the server confirmed nothing.
  stream->remove_output();
  return !failed;
}

}  // namespace tervanholt::sc_bridge
