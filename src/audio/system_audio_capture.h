#pragma once
// SystemAudioCapture: records what the computer plays through the
// screen-capture bridge and hands the bridge's 48 kHz stereo float samples to
// the engine's sink. start() refuses while running or without permission.
//
// It follows the default output: when another device becomes the default,
// it moves to it at once. When the recorded output goes away ("System audio
// stream error: ..."), or there is none, or the sound server is out of reach
// or lost ("System audio capture failed: ..."), one capture error is queued
// per loss, the outage sink hears of it (the engine keeps the take's timeline
// with silence and reads no system audio as captured), and the capture
// starts the bridge again -- at once after a lost output, about once a second
// otherwise -- until it records again. The outage ends with the first buffer
// that arrives again.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "audio/capture_sink.h"
#include "audio/error.h"
#include "audio/recorder.h"
#include "base/clock.h"
#include "bridges/screen_capture_audio/sc_audio_bridge.h"

namespace tervanholt::audio {

// The bridge's plain functions as a table, so tests can script them.
struct ScreenCaptureBridge {
  void (*start)(sc_audio_bridge_callback callback, void* context);
  bool (*stop)();
  bool (*is_available)();
  std::int32_t (*check_permission)();
  bool (*request_permission)();
  std::int32_t (*status)(char* detail, std::uint32_t detail_size);
};

// The sc_audio_bridge_* functions.
const ScreenCaptureBridge& native_screen_capture_bridge();

class SystemAudioCapture : public AudioCapture {
 public:
  static constexpr std::uint32_t kSampleRate = 48000;
  static constexpr std::uint8_t kChannels = 2;
  // How often the capture looks at the bridge, and the pause between two
  // tries to reach the server.
  static constexpr auto kPollInterval = std::chrono::milliseconds(50);
  static constexpr auto kReconnectInterval = std::chrono::seconds(1);
  // How long after a lost output a sound server out of reach still counts as
  // the cause: the loss is then told as a lost server, not a lost device.
  static constexpr auto kServerLossGrace = std::chrono::seconds(1);

  // `bridge` must outlive the capture and every thread it started. `clock`
  // times the polls and the reconnections.
  explicit SystemAudioCapture(const ScreenCaptureBridge& bridge = native_screen_capture_bridge(),
                              std::shared_ptr<base::Clock> clock = base::system_clock());
  // Stops a running capture.
  ~SystemAudioCapture() override;
  SystemAudioCapture(const SystemAudioCapture&) = delete;
  SystemAudioCapture& operator=(const SystemAudioCapture&) = delete;

  // Installs the consumer of every delivered buffer (before start, or at any time).
  void set_sink(SampleSink sink);
  // Installs the listener for losses of the source (before start).
  void set_outage_sink(OutageSink outage);

  // AlreadyRecording while running; SystemAudioUnavailable when the bridge is
  // unavailable or its permission code is 0; PermissionDeniedSystemAudio for
  // code 1. Otherwise starts the capture thread and succeeds.
  std::expected<void, RecordingError> start() override;
  // Always succeeds; joins the capture thread, which can take up to the
  // bridge's two waits (about 10 s), or a start of the bridge that waits for
  // an unresponsive server.
  std::expected<void, RecordingError> stop() override;

 private:
  const ScreenCaptureBridge& bridge_;
  const std::shared_ptr<base::Clock> clock_;
  std::shared_ptr<std::atomic<bool>> running_;
  // Shared by the capture and every bridge context it handed out.
  std::shared_ptr<CaptureSinkCell> sink_;
  std::jthread thread_;
};

// What the bridge calls with each buffer; `context` is the context of one
// bridge session. Does nothing once that context was closed.
void system_audio_callback(const float* samples, std::uint32_t count, void* context);

}  // namespace tervanholt::audio
