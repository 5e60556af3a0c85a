#include "audio/pulse_capture_factory.h"

#include "audio/microphone_capture.h"
#include "audio/pulse_default_input.h"
#include "audio/storage_dir.h"
#include "audio/system_audio_capture.h"
#include "bridges/screen_capture_audio/sc_audio_bridge.h"

namespace tervanholt::audio {

PulseCaptureFactory::PulseCaptureFactory() = default;
PulseCaptureFactory::~PulseCaptureFactory() = default;

std::unique_ptr<AudioCapture> PulseCaptureFactory::microphone(SampleSink sink, OutageSink outage) {
  auto capture = std::make_unique<MicrophoneCapture>();
  capture->set_sink(std::move(sink));
  capture->set_outage_sink(std::move(outage));
  return capture;
}

std::unique_ptr<AudioCapture> PulseCaptureFactory::system(SampleSink sink, OutageSink outage) {
  auto capture = std::make_unique<SystemAudioCapture>();
  capture->set_sink(std::move(sink));
  capture->set_outage_sink(std::move(outage));
  return capture;
}

PermissionStatus PulseCaptureFactory::microphone_permission() { return MicrophoneCapture::check_permission(); }

PermissionStatus PulseCaptureFactory::request_microphone_permission() {
  return MicrophoneCapture::request_permission();
}

bool PulseCaptureFactory::system_audio_available() { return sc_audio_bridge_is_available(); }

int PulseCaptureFactory::system_audio_permission_code() { return sc_audio_bridge_check_permission(); }

bool PulseCaptureFactory::request_system_audio_permission() { return sc_audio_bridge_request_permission(); }

std::optional<std::string> PulseCaptureFactory::default_input_device_name() {
  DefaultInputDevice* input = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (!default_input_) default_input_ = std::make_unique<PulseDefaultInput>();
    input = default_input_.get();
  }
  auto device = input->current();
  if (!device) return std::nullopt;
  return device->name;
}

EngineDeps system_engine_deps() {
  return EngineDeps{base::system_clock(),
                    std::make_shared<PulseCaptureFactory>(),
                    platform::mount_table_free_space(),
                    platform::logind_sleep_inhibitor(),
                    platform::system_os_release(),
                    storage_dir()};
}

}  // namespace tervanholt::audio
