#pragma once
// Which engine the recording commands work on. The program uses the
// process-wide engine on this system's captures; a test installs an engine on
// scripted captures so the commands can be driven through the dispatcher.
#include <memory>

#include "audio/capture_factory.h"
#include "audio/engine_cell.h"

namespace tervanholt::commands::recording {

struct RecordingEngineInUse {
  std::shared_ptr<audio::EngineCell> cell;
  // Answers the permission questions of "check_permissions" (the same
  // factory the engine's captures come from).
  std::shared_ptr<audio::CaptureFactory> captures;
};

// The engine in use: what set_recording_engine installed, else the
// process-wide RECORDING_ENGINE() (created on first use) with the system's
// capture factory.
RecordingEngineInUse recording_engine();

// Installs an engine for tests; an empty cell goes back to the process-wide one.
void set_recording_engine(RecordingEngineInUse engine);

}  // namespace tervanholt::commands::recording
