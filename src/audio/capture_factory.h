#pragma once
// What the engine needs from the platform's capture layer: new capture objects
// wired to a sink, the permission questions, the name of the current default
// input device and whether a sound server is there at all. The real one is
// libpulse; tests hand in fakes.
#include <memory>
#include <optional>
#include <string>

#include "audio/recorder.h"
#include "audio/types.h"

namespace tervanholt::audio {

class CaptureFactory {
 public:
  virtual ~CaptureFactory() = default;

  // A stopped microphone capture (48 kHz stereo) that delivers into `sink`
  // and tells `outage` when its sound server goes out of reach and comes back.
  virtual std::unique_ptr<AudioCapture> microphone(SampleSink sink, OutageSink outage) = 0;
  // A stopped system-audio capture, wired the same way.
  virtual std::unique_ptr<AudioCapture> system(SampleSink sink, OutageSink outage) = 0;

  // The microphone permission as the system reports it now; never prompts.
  virtual PermissionStatus microphone_permission() = 0;
  // Asks the user when undecided; may block for about 60 s.
  virtual PermissionStatus request_microphone_permission() = 0;

  // Whether system-audio capture exists here at all.
  virtual bool system_audio_available() = 0;
  // The bridge's permission code: 0 unavailable, 1 denied, 2 granted, else undecided.
  virtual int system_audio_permission_code() = 0;
  // Asks for system-audio access; true when granted.
  virtual bool request_system_audio_permission() = 0;

  // The name of the current default input device; nullopt when it cannot be read.
  virtual std::optional<std::string> default_input_device_name() = 0;

  // Why no sound server can be reached, so nothing can be recorded right now;
  // nullopt while one can (or while that is not known). Never waits long.
  virtual std::optional<std::string> sound_server_unreachable() { return std::nullopt; }
};

}  // namespace tervanholt::audio
