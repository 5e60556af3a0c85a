#pragma once
// The engine's captures on this system: the libpulse microphone capture, the
// system-audio capture through the screen-capture bridge, their permission
// questions, and what the sound server reports of its defaults and reach.
#include <memory>
#include <mutex>

#include "audio/capture_factory.h"
#include "audio/engine.h"

namespace tervanholt::pulse {
class ServerWatch;
}

namespace tervanholt::audio {

class PulseCaptureFactory : public CaptureFactory {
 public:
  // How long the first question about the server waits for its first answer.
  static constexpr auto kFirstAnswerWait = std::chrono::seconds(2);

  PulseCaptureFactory();
  ~PulseCaptureFactory() override;

  std::unique_ptr<AudioCapture> microphone(SampleSink sink, OutageSink outage) override;
  std::unique_ptr<AudioCapture> system(SampleSink sink, OutageSink outage) override;
  PermissionStatus microphone_permission() override;
  PermissionStatus request_microphone_permission() override;
  bool system_audio_available() override;
  int system_audio_permission_code() override;
  bool request_system_audio_permission() override;
  // These two start watching the server on first use (waiting up to
  // kFirstAnswerWait for its first answer); later calls never wait.
  std::optional<std::string> default_input_device_name() override;
  std::optional<std::string> sound_server_unreachable() override;

 private:
  pulse::ServerWatch& watch();

  std::mutex mutex_;
  std::unique_ptr<pulse::ServerWatch> watch_;
};

// The process's one factory on this system, shared by the engine and the
// permission questions of the commands (so one watch serves both).
std::shared_ptr<PulseCaptureFactory> system_capture_factory();

// The engine's dependencies on this system: real clocks, the captures above,
// the mount table's free space, logind, os-release and storage_dir().
EngineDeps system_engine_deps();

}  // namespace tervanholt::audio
