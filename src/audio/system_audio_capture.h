#pragma once
// SystemAudioCapture: records what the computer plays through the
// screen-capture bridge and hands the bridge's 48 kHz stereo float samples to
// the engine's sink. start() refuses while running or without permission;
// failures after start are only logged by the bridge (the recording goes on
// without system audio).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "audio/error.h"
#include "audio/recorder.h"
#include "bridges/screen_capture_audio/sc_audio_bridge.h"

namespace tervanholt::audio {

// The bridge's plain functions as a table, so tests can script them.
struct ScreenCaptureBridge {
  void (*start)(sc_audio_bridge_callback callback, void* context);
  bool (*stop)();
  bool (*is_available)();
  std::int32_t (*check_permission)();
  bool (*request_permission)();
};

// The sc_audio_bridge_* functions.
const ScreenCaptureBridge& native_screen_capture_bridge();

class SystemAudioCapture : public AudioCapture {
 public:
  static constexpr std::uint32_t kSampleRate = 48000;
  static constexpr std::uint8_t kChannels = 2;

  // `bridge` must outlive the capture and every thread it started.
  explicit SystemAudioCapture(const ScreenCaptureBridge& bridge = native_screen_capture_bridge());
  // Stops a running capture.
  ~SystemAudioCapture() override;
  SystemAudioCapture(const SystemAudioCapture&) = delete;
  SystemAudioCapture& operator=(const SystemAudioCapture&) = delete;

  // Installs the consumer of every delivered buffer (before start, or at any time).
  void set_sink(SampleSink sink);

  // AlreadyRecording while running; SystemAudioUnavailable when the bridge is
  // unavailable or its permission code is 0; PermissionDeniedSystemAudio for
  // code 1. Otherwise starts the capture thread and succeeds.
  std::expected<void, RecordingError> start() override;
  // Always succeeds; joins the capture thread, which can take up to the
  // bridge's two waits (about 10 s).
  std::expected<void, RecordingError> stop() override;

  // Shared by the capture and every bridge context it handed out.
  struct SinkCell {
    std::mutex mutex;
    SampleSink sink;
  };

 private:
  const ScreenCaptureBridge& bridge_;
  std::shared_ptr<std::atomic<bool>> running_;
  std::shared_ptr<SinkCell> sink_;
  std::thread thread_;
};

// What the bridge calls with each buffer; `context` is the capture thread's
// context. Does nothing once that context was closed.
void system_audio_callback(const float* samples, std::uint32_t count, void* context);

}  // namespace tervanholt::audio
