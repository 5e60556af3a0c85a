#pragma once
// The drain thread of a recording: every 20 ms it mixes what the captures
// delivered, updates the level and appends the block to the pending buffer
// (while every capture has lost its source, device or sound server, silence
// for the time that passes, so the take keeps its timeline across the loss,
// also one that began and ended between two passes);
// once 10 s have passed since its last attempt it saves the pending samples as
// a recovery chunk and rewrites the session file; every 50th pass it checks the
// default input device; it ends the session's draining at the length limit.
// It takes only the engine's inner locks, one at a time, never the outer lock.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>

#include "audio/capture_factory.h"
#include "audio/engine_state.h"

namespace tervanholt::audio {

inline constexpr auto DRAIN_PASS_INTERVAL = std::chrono::milliseconds(20);
inline constexpr std::uint32_t DEVICE_CHECK_PASSES = 50;
inline constexpr auto CHUNK_INTERVAL = std::chrono::seconds(10);

struct DrainContext {
  std::shared_ptr<EngineCore> core;
  std::shared_ptr<CaptureFactory> captures;
  // Whether the session records the microphone; only then is the default
  // input device watched.
  bool watch_input_device = false;
  // Called (on the drain thread) when the default input device changed; it
  // must not wait for the engine.
  std::function<void()> on_input_device_change;
};

// Runs until `running` is cleared (or stop is requested) or the limit is hit;
// unless it hit the limit, a last pass then mixes what is left in the mixer.
void worker_loop(DrainContext ctx, std::stop_token stop);

// The level of a mixed block; NaN and infinities never reach an integer cast.
AudioLevel level_of(std::span<const float> block);

}  // namespace tervanholt::audio
