#pragma once
// The session and state of the recording engine, and the parts of the engine
// that its drain thread shares. Each part has its own inner lock; the only
// nesting allowed is `pending` inside `state`.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "audio/mixer.h"
#include "audio/recovery_chunks.h"
#include "audio/recovery_live.h"
#include "audio/types.h"
#include "base/clock.h"

namespace tervanholt::audio {

struct EngineState {
  std::optional<std::string> project_id;
  std::optional<std::string> session_id;
  base::Clock::Duration paused_total{};
  std::optional<base::Clock::MonoTime> started;
  std::optional<base::Clock::MonoTime> paused_at;
  std::optional<base::Clock::MonoTime> last_save;
  // Which captures the session records; resume and the microphone restart
  // follow these, not a fixed pair.
  bool microphone_enabled = false;
  bool system_enabled = false;
  RecordingState state = RecordingState::Idle;
};

// The length limit of one recording.
inline constexpr std::uint32_t MAX_RECORDING_SECONDS = 14'400;

// Whole seconds of recording at `now`, pauses excluded; 0 before any start and
// whenever the subtraction would go negative.
std::uint64_t elapsed_seconds(const EngineState& s, base::Clock::MonoTime now);

// The engine's fields that outlive a drain thread and that the sinks reach.
struct EngineCore {
  EngineCore(std::shared_ptr<base::Clock> clock, std::filesystem::path storage_dir)
      : clock(std::move(clock)), storage_dir(std::move(storage_dir)), chunk_writer(this->storage_dir, this->clock) {}

  const std::shared_ptr<base::Clock> clock;
  const std::filesystem::path storage_dir;
  // Every chunk of the engine's sessions goes through this writer (drain
  // thread, stop, and the recovery operations).
  ChunkWriter chunk_writer;

  // Serialises rewrites of the session file, and guards the live lock.
  std::mutex session_file_lock;
  // The lock that marks the live session's file as live to every process.
  LiveSessionFile live_session_file;

  mutable std::shared_mutex state_lock;
  EngineState state;

  // Mixed 48 kHz stereo samples not yet saved in a chunk file.
  mutable std::shared_mutex pending_lock;
  std::vector<float> pending;

  mutable std::shared_mutex level_lock;
  AudioLevel level;

  const std::shared_ptr<SharedMixer> mixer = std::make_shared<SharedMixer>();

  std::atomic<bool> running{false};
  std::atomic<bool> system_has_signal{false};
  // Set when the session reached its length limit: the sinks drop what the
  // captures still deliver, so nothing piles up until the stop.
  std::atomic<bool> limit_reached{false};
  // Set while chunk writes of the session fail, so the user hears of it once.
  std::atomic<bool> chunk_write_failing{false};
  // Completed drain passes (lets tests step virtual time pass by pass).
  std::atomic<std::uint64_t> drain_passes{0};
};

// The seconds a session holds at `now`: its elapsed time, capped at the
// limit once the limit was reached (nothing more was recorded after it).
// The caller holds the state lock.
std::uint32_t recorded_seconds(const EngineCore& core, base::Clock::MonoTime now);

// The sinks the engine hands to its captures: the mixer's sinks, muted once
// the length limit is reached. They keep the core alive.
SampleSink microphone_sink(const std::shared_ptr<EngineCore>& core);
SampleSink system_sink(const std::shared_ptr<EngineCore>& core);
// Where each capture tells that it lost its source or records again: they
// mark the source in the mixer, so the drain thread knows when nothing can
// come and the system-audio flag reads false while nothing is captured.
OutageSink microphone_outage(const std::shared_ptr<EngineCore>& core);
OutageSink system_outage(const std::shared_ptr<EngineCore>& core);

}  // namespace tervanholt::audio
