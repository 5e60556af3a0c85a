#include "audio/initialize.h"

#include "base/log.h"
#include "bridges/screen_capture_audio/sc_audio_bridge.h"

namespace tervanholt::audio {

void initialize() {
  auto& log = base::logger("tervanholt_lib::audio");
  log.info("Initializing audio system");
  log.info("PulseAudio initialized");
  // The first bridge call creates the process-wide bridge; nothing connects yet.
  if (sc_audio_bridge_is_available()) {
    log.info("PulseAudio monitor available for system audio");
  } else {
    log.warn("PulseAudio monitor not available - system audio will not work");
  }
  log.info("Audio system initialized successfully");
}

}  // namespace tervanholt::audio
