/*
 * Keeps one replaceable engine behind a mutex and hands out copies, so a caller's copy keeps its
 * cell and captures alive after a later install.
 */
#include "commands/recording_engine.h"

#include <mutex>

#include "audio/pulse_capture_factory.h"

namespace tervanholt::commands::recording {

namespace {

std::mutex& installed_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

RecordingEngineInUse& installed() {
  static auto* engine = new RecordingEngineInUse;
  return *engine;
}

}  // namespace

RecordingEngineInUse recording_engine() {
  {
    std::lock_guard lock(installed_mutex());
    if (installed().cell) return installed();
  }
  // Built after the lock is released, so neither call runs while installed_mutex is held.
  return RecordingEngineInUse{audio::RECORDING_ENGINE(), audio::system_capture_factory()};
}

void set_recording_engine(RecordingEngineInUse engine) {
  std::lock_guard lock(installed_mutex());
  installed() = std::move(engine);
}

}  // namespace tervanholt::commands::recording
