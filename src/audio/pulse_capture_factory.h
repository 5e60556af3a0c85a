#pragma once
// The engine's captures on this system: the libpulse microphone capture, the
// system-audio capture through the screen-capture bridge, their permission
// questions, and the default input device as the server reports it.
#include <memory>
#include <mutex>

#include "audio/capture_factory.h"
#include "audio/engine.h"

namespace tervanholt::audio {

class DefaultInputDevice;

class PulseCaptureFactory : public CaptureFactory {
 public:
  PulseCaptureFactory();
  ~PulseCaptureFactory() override;

  std::unique_ptr<AudioCapture> microphone(SampleSink sink, OutageSink outage) override;
  std::unique_ptr<AudioCapture> system(SampleSink sink, OutageSink outage) override;
  PermissionStatus microphone_permission() override;
  PermissionStatus request_microphone_permission() override;
  bool system_audio_available() override;
  int system_audio_permission_code() override;
  bool request_system_audio_permission() override;
  // Starts watching the server on first use (waiting briefly for its first answer).
  std::optional<std::string> default_input_device_name() override;

 private:
  std::mutex mutex_;
  std::unique_ptr<DefaultInputDevice> default_input_;
};

// The engine's dependencies on this system: real clocks, the captures above,
// the mount table's free space, logind, os-release and storage_dir().
EngineDeps system_engine_deps();

}  // namespace tervanholt::audio
