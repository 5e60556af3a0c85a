#include "audio/system_audio_capture.h"

#include <deque>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "audio/capture_errors.h"
#include "base/error_reporter.h"
#include "base/log.h"

namespace tervanholt::audio {

namespace {

spdlog::logger& log() { return base::logger("tervanholt_lib::audio::macos"); }

// One per bridge session; a pointer to it is the bridge's context.
struct SystemAudioContext {
  std::shared_ptr<CaptureSinkCell> sink;
  std::atomic<bool> open{true};
};

// Contexts whose stop the bridge did not confirm: they stay allocated (closed)
// for the rest of the process, since the bridge might still hold the pointer.
struct KeptContexts {
  std::mutex mutex;
  std::vector<std::unique_ptr<SystemAudioContext>> contexts;
};
KeptContexts& kept_contexts() {
  static auto* kept = new KeptContexts;
  return *kept;
}

std::unique_ptr<SystemAudioContext> begin_session(const ScreenCaptureBridge& bridge,
                                                  const std::shared_ptr<CaptureSinkCell>& sink) {
  auto context = std::make_unique<SystemAudioContext>();
  context->sink = sink;
  bridge.start(system_audio_callback, context.get());
  return context;
}

// Stops the bridge's session and closes its context. Answers whether the
// bridge confirmed the stop.
bool end_session(const ScreenCaptureBridge& bridge, std::unique_ptr<SystemAudioContext> context) {
  const bool confirmed = bridge.stop();
  context->open.store(false, std::memory_order_seq_cst);
  if (confirmed) return true;
  {
    auto& kept = kept_contexts();
    std::lock_guard lock(kept.mutex);
    kept.contexts.push_back(std::move(context));
  }
  log().warn("PulseAudio did not confirm the stream stopped; bridge context kept alive (closed)");
  base::error_reporter().capture_message("PulseAudio stop not confirmed; bridge context leaked instead of freed",
                                         base::ReportLevel::Warning);
  return false;
}

// The capture error for a session the bridge gave up on in `state`.
std::string loss_text(std::int32_t state, const std::string& detail) {
  switch (state) {
    case SC_AUDIO_BRIDGE_SERVER_LOST:
      return fmt::format(
          "System audio capture failed: {}",
          RecordingError::failed(fmt::format("Lost the connection to the sound server: {}", detail)).debug());
    case SC_AUDIO_BRIDGE_NO_SERVER:
      return fmt::format(
          "System audio capture failed: {}",
          RecordingError::initialization(fmt::format("Cannot connect to the sound server: {}", detail)).debug());
    case SC_AUDIO_BRIDGE_OUTPUT_LOST:
      return fmt::format("System audio stream error: {}", detail);
    default:
      return fmt::format("System audio capture failed: {}", RecordingError::initialization(detail).debug());
  }
}

bool server_out_of_reach(std::int32_t state) {
  return state == SC_AUDIO_BRIDGE_SERVER_LOST || state == SC_AUDIO_BRIDGE_NO_SERVER;
}

// The capture thread: runs bridge sessions while the capture runs, looking at
// the bridge every poll, so that it records whatever the default output is:
// - the default output changed: a new session follows it at once;
// - the session lost its output, its server, or found neither: the outage
//   sink hears of it, one capture error is queued for the loss, and a new
//   session starts -- at once after a lost output, about once a second
//   otherwise -- until one records again (a log line says so). The outage
//   lasts until the first buffer of the session that records again, so the
//   engine fills all of that time with silence.
// The error for a lost output waits out kServerLossGrace, since a server that
// shuts down removes its outputs before it closes its connections: a server
// out of reach within that time makes it one lost server.
void system_audio_capture_thread(const ScreenCaptureBridge& bridge, base::Clock& clock, std::stop_token stop,
                                 std::shared_ptr<std::atomic<bool>> running,
                                 std::shared_ptr<CaptureSinkCell> sink) {
  const auto stopping = [&] { return !running->load() || stop.stop_requested(); };
  auto attempt = clock.now();
  auto context = begin_session(bridge, sink);
  log().info("System audio capture started through the PulseAudio bridge (normalised to 48 kHz stereo f32)");
  // What this thread saw of the current session: running, and losing its output.
  bool session_ran = false;
  bool session_lost_output = false;
  auto restart = [&] {
    end_session(bridge, std::move(context));
    attempt = clock.now();
    context = begin_session(bridge, sink);
    session_ran = session_lost_output = false;
  };
  const auto queue_error = [](const std::string& text) {
    log().error("PulseAudio system audio capture error: {}", text);
    record_capture_error(text);
  };
  bool lost = false;      // a loss is under way
  bool reported = false;  // its capture error is queued
  // Lost outputs whose capture errors wait for the grace, oldest first.
  struct LostOutput {
    base::Clock::MonoTime at;
    std::string text;
  };
  std::deque<LostOutput> lost_outputs;
  std::string followed;  // the default output a new session was last started for
  while (!stopping()) {
    clock.sleep_for(SystemAudioCapture::kPollInterval, stop);
    if (stopping()) break;
    char detail[512];
    const std::int32_t state = bridge.status(detail, sizeof detail);
    if (!lost_outputs.empty() && server_out_of_reach(state)) {
      queue_error(loss_text(SC_AUDIO_BRIDGE_SERVER_LOST, detail));
      lost_outputs.clear();
      reported = true;
    }
    while (!lost_outputs.empty() && clock.now() - lost_outputs.front().at >= SystemAudioCapture::kServerLossGrace) {
      queue_error(lost_outputs.front().text);
      lost_outputs.pop_front();
      reported = true;
    }
    if (state == SC_AUDIO_BRIDGE_RUNNING) {
      session_ran = true;
      // The outage itself ends with the session's first buffer.
      if (lost && lost_outputs.empty()) {
        log().info("System audio capture is back");
        lost = reported = false;
      }
      continue;
    }
    if (state == SC_AUDIO_BRIDGE_OUTPUT_CHANGED) {
      // A session that cannot land on the new default (it changed again
      // meanwhile) tries again at the usual pace, not at every poll.
      if (followed != detail || clock.now() - attempt >= SystemAudioCapture::kReconnectInterval) {
        log().info("The default output changed: following it to {}", detail);
        followed = detail;
        restart();
      }
      continue;
    }
    if (state != SC_AUDIO_BRIDGE_SERVER_LOST && state != SC_AUDIO_BRIDGE_NO_SERVER &&
        state != SC_AUDIO_BRIDGE_FAILED && state != SC_AUDIO_BRIDGE_OUTPUT_LOST) {
      continue;
    }
    sink->report_outage(true);
    lost = true;
    if (state == SC_AUDIO_BRIDGE_OUTPUT_LOST) {
      // A loss of its own, whatever came before: the session had run.
      if (!session_lost_output) lost_outputs.push_back({clock.now(), loss_text(state, detail)});
      session_lost_output = true;
      // The server makes another output the default as this one goes.
      if (session_ran || clock.now() - attempt >= SystemAudioCapture::kReconnectInterval) {
        log().info("System audio: the recorded output went away; starting the bridge again ({})", detail);
        restart();
      }
      continue;
    }
    if (!reported && lost_outputs.empty()) {
      queue_error(loss_text(state, detail));
      reported = true;
    }
    if (clock.now() - attempt >= SystemAudioCapture::kReconnectInterval) {
      log().info("System audio: starting the bridge again ({})", detail);
      restart();
    }
  }
  // Told even when the capture stops within the grace.
  for (const auto& lost_output : lost_outputs) queue_error(lost_output.text);
  if (end_session(bridge, std::move(context))) log().info("PulseAudio system audio capture stopped");
}

}  // namespace

const ScreenCaptureBridge& native_screen_capture_bridge() {
  static constexpr ScreenCaptureBridge bridge{sc_audio_bridge_start,
                                              sc_audio_bridge_stop,
                                              sc_audio_bridge_is_available,
                                              sc_audio_bridge_check_permission,
                                              sc_audio_bridge_request_permission,
                                              sc_audio_bridge_status};
  return bridge;
}

void system_audio_callback(const float* samples, std::uint32_t count, void* context) {
  if (count == 0 || !samples || !context) return;
  auto* ctx = static_cast<SystemAudioContext*>(context);
  if (!ctx->open.load(std::memory_order_acquire)) return;
  // A session's first buffer ends the outage before it reaches the sink (the
  // capture thread would only see the session running at its next poll).
  ctx->sink->deliver(std::span<const float>(samples, count));
}

SystemAudioCapture::SystemAudioCapture(const ScreenCaptureBridge& bridge, std::shared_ptr<base::Clock> clock)
    : bridge_(bridge),
      clock_(std::move(clock)),
      running_(std::make_shared<std::atomic<bool>>(false)),
      sink_(std::make_shared<CaptureSinkCell>()) {}

SystemAudioCapture::~SystemAudioCapture() { stop(); }

void SystemAudioCapture::set_sink(SampleSink sink) { sink_->set_sink(std::move(sink)); }

void SystemAudioCapture::set_outage_sink(OutageSink outage) { sink_->set_outage(std::move(outage)); }

std::expected<void, RecordingError> SystemAudioCapture::start() {
  if (running_->load()) return std::unexpected(RecordingError::simple(RecordingError::Kind::AlreadyRecording));
  if (!bridge_.is_available()) {
    return std::unexpected(RecordingError::simple(RecordingError::Kind::SystemAudioUnavailable));
  }
  switch (bridge_.check_permission()) {
    case 0:
      return std::unexpected(RecordingError::simple(RecordingError::Kind::SystemAudioUnavailable));
    case 1:
      return std::unexpected(RecordingError::simple(RecordingError::Kind::PermissionDeniedSystemAudio));
    default:
      break;
  }
  running_->store(true);
  // A handle left from an earlier run belongs to a thread that is ending on its own.
  if (thread_.joinable()) thread_.detach();
  try {
    thread_ = std::jthread([&bridge = bridge_, clock = clock_, running = running_, sink = sink_](std::stop_token stop) {
      system_audio_capture_thread(bridge, *clock, stop, running, sink);
    });
  } catch (const std::system_error& e) {
    running_->store(false);
    return std::unexpected(RecordingError::failed(fmt::format("could not start the capture thread: {}", e.what())));
  }
  log().info("PulseAudio system audio capture started");
  return {};
}

std::expected<void, RecordingError> SystemAudioCapture::stop() {
  running_->store(false);
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  log().info("PulseAudio system audio capture stopped");
  return {};
}

}  // namespace tervanholt::audio
