#pragma once
// Keeping a live recording when the window closes or the program exits, and
// the check that holds a window close back while a recording is live.
#include <string_view>

#include "audio/engine_cell.h"

namespace tervanholt::audio {

// Ends a live session of the engine so that it stays recoverable; waits for a
// running command. Logs and reports its failures; never fails.
void preserve_live_recording(EngineCell& cell, std::string_view reason);
// On RECORDING_ENGINE.
void preserve_live_recording(std::string_view reason);

// True while a recording or pause is live or a command holds (or waits for)
// the engine exclusively. Never waits for the engine's lock.
bool recording_holds_window_close(EngineCell& cell);
bool recording_holds_window_close();

}  // namespace tervanholt::audio
