#pragma once
// Keeping a live recording when the window closes or the program exits, and
// the check that holds a window close back while a recording is live.
#include <chrono>
#include <memory>
#include <string_view>

#include "audio/engine_cell.h"
#include "base/clock.h"

namespace tervanholt::audio {

// Ends a live session of the engine so that it stays recoverable; waits for a
// running command. Logs and reports its failures; never fails.
void preserve_live_recording(EngineCell& cell, std::string_view reason);
// On RECORDING_ENGINE.
void preserve_live_recording(std::string_view reason);

// How long keep_live_recording_now waits for the engine's lock before it
// saves the live audio without it.
inline constexpr std::chrono::milliseconds KEEP_LOCK_WAIT{500};

// For a program about to end, without waiting on a long command: ends a live
// session for recovery as preserve_live_recording does when the engine's lock
// comes free within `lock_wait`. While a command holds the engine longer (a
// recovery encoding another session, a microphone restart waiting on the
// sound server), the live session's unsaved audio is written as a chunk and
// its session file rewritten without the lock, as the drain thread writes
// them, so that recovery covers the recording up to now; the session is still
// ended for recovery if the lock comes free before the process ends. A stop
// that is encoding has already put its audio on disk. Returns within about
// twice `lock_wait`: true once the keeping has ended (its failures are logged
// and reported), false while it is still writing (a slow disk), when ending
// the process now could cut a file short.
bool keep_live_recording_now(const std::shared_ptr<EngineCell>& cell, std::string_view reason,
                             base::Clock& clock, base::Clock::Duration lock_wait);
// On RECORDING_ENGINE, in real time, with KEEP_LOCK_WAIT.
bool keep_live_recording_now(std::string_view reason);

// True while a recording or pause is live or a command holds (or waits for)
// the engine exclusively. Never waits for the engine's lock.
bool recording_holds_window_close(EngineCell& cell);
bool recording_holds_window_close();

}  // namespace tervanholt::audio
