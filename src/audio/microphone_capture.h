#pragma once
// MicrophoneCapture: records the system's default input device (a sound
// server source that is not a monitor) and hands every buffer, as 48 kHz
// stereo interleaved floats, to the engine's sink. The stream stays on its
// device (a change of the default input is the engine's to follow).
//
// Whatever ends the recording while the capture runs -- the device goes away
// ("Microphone stream error: ..."), the sound server crashes or restarts, or
// neither is there at start ("Microphone capture failed: ...") -- queues one
// capture error per loss, tells the outage sink (the engine keeps the take's
// timeline with silence), and the capture tries again about once a second
// with the same device rules, on whatever the default input is then, until
// it records again; a log line says when it does.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "audio/capture_sink.h"
#include "audio/error.h"
#include "audio/permission.h"
#include "audio/recorder.h"
#include "audio/types.h"
#include "base/clock.h"

namespace tervanholt::audio {

class MicrophoneCapture : public AudioCapture {
 public:
  static constexpr std::uint32_t kSampleRate = 48000;
  static constexpr std::uint8_t kChannels = 2;

  // The pause between two tries to record, while the device or the sound
  // server is out of reach.
  static constexpr auto kReconnectInterval = std::chrono::seconds(1);
  // How long a stream that failed may wait for its connection to break too,
  // before it counts as a lost device rather than a lost server (a server
  // that shuts down removes its devices first).
  static constexpr auto kServerLossGrace = std::chrono::seconds(1);

  struct Options {
    // Sound server address; empty: libpulse's own lookup (PULSE_SERVER, ...).
    std::string server;
    std::shared_ptr<MicrophoneAuthorization> authorization = system_microphone_authorization();
    // Times the pauses between reconnections.
    std::shared_ptr<base::Clock> clock = base::system_clock();
  };

  MicrophoneCapture();
  explicit MicrophoneCapture(Options options);
  // Stops a running capture.
  ~MicrophoneCapture() override;
  MicrophoneCapture(const MicrophoneCapture&) = delete;
  MicrophoneCapture& operator=(const MicrophoneCapture&) = delete;

  // Installs the consumer of every converted buffer (before start, or at any time).
  void set_sink(SampleSink sink);
  // Installs the listener for losses of the source (before start).
  void set_outage_sink(OutageSink outage);

  // AlreadyRecording while running; PermissionDeniedMicrophone unless the
  // permission is granted. Otherwise succeeds once the capture thread runs;
  // whether the device opens is not part of the result.
  std::expected<void, RecordingError> start() override;
  // Always succeeds; returns once the capture thread ended (promptly, also
  // while it is still connecting). Harmless without a running capture.
  std::expected<void, RecordingError> stop() override;

  // The system's microphone permission, without prompting.
  static PermissionStatus check_permission();
  // Asks when undecided, waiting up to about 60 s.
  static PermissionStatus request_permission();

 private:
  const Options options_;
  std::shared_ptr<std::atomic<bool>> running_;
  std::shared_ptr<CaptureSinkCell> sink_;
  std::jthread thread_;
};

// 32-bit float samples arriving from the server (`channels` interleaved at
// `rate`) as 48 kHz stereo: mono is duplicated, more than two channels keep
// the first two, then the rate is converted.
std::vector<float> microphone_samples_to_stereo_48k(std::span<const float> samples, std::uint32_t channels,
                                                    std::uint32_t rate);

}  // namespace tervanholt::audio
