#include "audio/system_audio_capture.h"

#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/error_reporter.h"
#include "base/log.h"

namespace tervanholt::audio {

namespace {

spdlog::logger& log() { return base::logger("tervanholt_lib::audio::macos"); }

// One per capture-thread run; a pointer to it is the bridge's context.
struct SystemAudioContext {
  std::shared_ptr<SystemAudioCapture::SinkCell> sink;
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

void system_audio_capture_thread(const ScreenCaptureBridge& bridge, std::shared_ptr<std::atomic<bool>> running,
                                 std::shared_ptr<SystemAudioCapture::SinkCell> sink) {
  auto context = std::make_unique<SystemAudioContext>();
  context->sink = std::move(sink);
  bridge.start(system_audio_callback, context.get());
  log().info("System audio capture started through the PulseAudio bridge (normalised to 48 kHz stereo f32)");
  // stop() clears the flag and wakes this wait.
  running->wait(true);
  const bool confirmed = bridge.stop();
  context->open.store(false, std::memory_order_seq_cst);
  if (confirmed) {
    context.reset();
    log().info("PulseAudio system audio capture stopped");
    return;
  }
  {
    auto& kept = kept_contexts();
    std::lock_guard lock(kept.mutex);
    kept.contexts.push_back(std::move(context));
  }
  log().warn("PulseAudio did not confirm the stream stopped; bridge context kept alive (closed)");
  base::error_reporter().capture_message("PulseAudio stop not confirmed; bridge context leaked instead of freed",
                                         base::ReportLevel::Warning);
}

}  // namespace

const ScreenCaptureBridge& native_screen_capture_bridge() {
  static constexpr ScreenCaptureBridge bridge{sc_audio_bridge_start, sc_audio_bridge_stop, sc_audio_bridge_is_available,
                                              sc_audio_bridge_check_permission, sc_audio_bridge_request_permission};
  return bridge;
}

void system_audio_callback(const float* samples, std::uint32_t count, void* context) {
  if (count == 0 || !samples || !context) return;
  auto* ctx = static_cast<SystemAudioContext*>(context);
  if (!ctx->open.load(std::memory_order_acquire)) return;
  std::lock_guard lock(ctx->sink->mutex);
  if (ctx->sink->sink) ctx->sink->sink(std::span<const float>(samples, count));
}

SystemAudioCapture::SystemAudioCapture(const ScreenCaptureBridge& bridge)
    : bridge_(bridge), running_(std::make_shared<std::atomic<bool>>(false)), sink_(std::make_shared<SinkCell>()) {}

SystemAudioCapture::~SystemAudioCapture() { stop(); }

void SystemAudioCapture::set_sink(SampleSink sink) {
  std::lock_guard lock(sink_->mutex);
  sink_->sink = std::move(sink);
}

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
    thread_ = std::thread(system_audio_capture_thread, std::cref(bridge_), running_, sink_);
  } catch (const std::system_error& e) {
    running_->store(false);
    return std::unexpected(RecordingError::failed(fmt::format("could not start the capture thread: {}", e.what())));
  }
  log().info("PulseAudio system audio capture started");
  return {};
}

std::expected<void, RecordingError> SystemAudioCapture::stop() {
  running_->store(false);
  running_->notify_all();
  if (thread_.joinable()) thread_.join();
  log().info("PulseAudio system audio capture stopped");
  return {};
}

}  // namespace tervanholt::audio
