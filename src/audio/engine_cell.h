#pragma once
// The recording engine behind its outer lock. Commands that change the
// engine hold the lock exclusively for their whole run; getters that read
// beyond the engine's published state hold it shared; the getters of the
// published state take no outer lock; the window-close check only tries it. The microphone restart after
// a device change runs on a detached thread that takes the lock exclusively.
#include <memory>

#include "audio/engine.h"
#include "audio/rw_lock.h"

namespace tervanholt::audio {

class EngineCell {
 public:
  // Creates the engine and wires its device-change restart to this cell.
  static std::shared_ptr<EngineCell> create(EngineDeps deps);

  RwLock& lock() { return lock_; }
  // Use only with lock() held as the operation requires.
  RecordingEngine& engine() { return *engine_; }

  explicit EngineCell(EngineDeps deps);

 private:
  RwLock lock_;
  std::unique_ptr<RecordingEngine> engine_;
};

// The process-wide engine on this system's captures, created on first use and
// never destroyed.
std::shared_ptr<EngineCell> RECORDING_ENGINE();

// The body of the restart thread: takes the outer lock exclusively (waiting
// for any running command), restarts the microphone capture, and queues a
// capture error when that fails.
void restart_after_device_change(EngineCell& cell);

}  // namespace tervanholt::audio
