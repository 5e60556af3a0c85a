/*
 * Builds the captures, forwards permission questions to them and to the bridge, and answers
 * questions about the sound server from one lazily created ServerWatch. The watch starts with the
 * first question that needs it, so creating captures or asking for permissions through this class
 * does not start it. The engine's dependencies take the same shared factory that
 * system_capture_factory returns.
 */
#include "audio/pulse_capture_factory.h"

#include "audio/microphone_capture.h"
#include "audio/storage_dir.h"
#include "audio/system_audio_capture.h"
#include "bridges/screen_capture_audio/pulse_server_watch.h"
#include "bridges/screen_capture_audio/sc_audio_bridge.h"

namespace tervanholt::audio {

PulseCaptureFactory::PulseCaptureFactory() = default;
// Defined here because the header only forward-declares ServerWatch, and destroying the unique_ptr
// needs the complete type.
PulseCaptureFactory::~PulseCaptureFactory() = default;

std::unique_ptr<AudioCapture> PulseCaptureFactory::microphone(SampleSink sink, OutageSink outage) {
  auto capture = std::make_unique<MicrophoneCapture>();
  // Both sinks are in place before the capture is handed out, so the caller can't start it without
  // them.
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

pulse::ServerWatch& PulseCaptureFactory::watch() {
  pulse::ServerWatch* watch = nullptr;
  bool created = false;
  {
    std::lock_guard lock(mutex_);
    // Checked under the lock, so two first callers at once still create a single watch.
    if (!watch_) {
      watch_ = std::make_unique<pulse::ServerWatch>("Tervanholt device watcher");
      created = true;
    }
    // The raw pointer stays good after the lock is released, because watch_ is never reset or
    // replaced during the factory's life.
    watch = watch_.get();
  }
  // So that the first answers are right; the wait is outside the lock, so a
  // second caller meanwhile simply reads what is known.
  if (created) watch->wait_first_answer(kFirstAnswerWait);
  return *watch;
}

std::optional<std::string> PulseCaptureFactory::default_input_device_name() {
  auto defaults = watch().current();
  // No report from the server and a report without an input give the same result, no name.
  if (!defaults || !defaults->input) return std::nullopt;
  return defaults->input->name;
}

std::optional<std::string> PulseCaptureFactory::sound_server_unreachable() { return watch().unreachable(); }

std::shared_ptr<PulseCaptureFactory> system_capture_factory() {
  // Deliberately kept on the heap without a delete: the factory and its watch are not torn down
  // during static destruction.
  static auto* factory = new std::shared_ptr<PulseCaptureFactory>(std::make_shared<PulseCaptureFactory>());
  return *factory;
}

EngineDeps system_engine_deps() {
  return EngineDeps{base::system_clock(),
                    system_capture_factory(),
                    platform::mount_table_free_space(),
                    platform::logind_sleep_inhibitor(),
                    platform::system_os_release(),
                    storage_dir()};
}

}  // namespace tervanholt::audio
