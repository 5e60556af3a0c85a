#include "audio/live_recording.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "audio/engine_store.h"
#include "base/error_reporter.h"
#include "base/log.h"

namespace tervanholt::audio {

namespace {

spdlog::logger& log() { return base::logger("tervanholt_lib::audio"); }

void report_keep_failure(std::string_view reason, const std::string& text) {
  log().error("Could not keep the live recording for recovery ({}): {}", reason, text);
  base::error_reporter().capture_message(fmt::format("preserve_live_recording failed ({}): {}", reason, text),
                                         base::ReportLevel::Error);
}

// A step run on a thread of its own, so that its caller waits for it only
// until a deadline.
class Detached {
 public:
  // Runs fn on a new thread; inline when no thread can be started.
  static std::shared_ptr<Detached> run(std::function<void()> fn) {
    auto self = std::make_shared<Detached>();
    auto body = [self, fn = std::move(fn)] {
      fn();
      {
        std::lock_guard lock(self->mutex_);
        self->done_ = true;
      }
      self->cv_.notify_all();
    };
    try {
      std::thread(body).detach();
    } catch (const std::system_error&) {
      body();
    }
    return self;
  }
  // True once the step has ended.
  bool wait_until(base::Clock& clock, base::Clock::MonoTime deadline) {
    std::unique_lock lock(mutex_);
    return clock.wait_until(lock, cv_, deadline, {}, [&] { return done_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any cv_;
  bool done_ = false;
};

// The live session's unsaved audio to disk, without the engine's outer lock:
// only the inner locks are taken, one at a time, as the drain thread takes
// them for its own chunks.
void save_live_audio(EngineCore& core, std::string_view reason) {
  std::string session_id;
  std::optional<std::string> project_id;
  std::uint32_t seconds = 0;
  {
    std::shared_lock lock(core.state_lock);
    if (!is_live(core.state.state) || !core.state.session_id) return;
    session_id = *core.state.session_id;
    project_id = core.state.project_id;
    seconds = recorded_seconds(core, core.clock->now());
  }
  if (auto saved = save_pending_chunk(core, session_id); !saved) {
    report_keep_failure(reason, saved.error());
    return;
  }
  if (auto written = write_session(core, session_id, project_id, seconds, reason); !written) {
    report_keep_failure(reason, written.error().message());
    return;
  }
  log().info("Live recording saved for recovery while a command held the engine ({})", reason);
}

}  // namespace

void preserve_live_recording(EngineCell& cell, std::string_view reason) {
  std::expected<bool, RecordingError> kept;
  {
    std::unique_lock lock(cell.lock());
    kept = cell.engine().stop_for_recovery(reason);
  }
  if (!kept) {
    report_keep_failure(reason, kept.error().message());
  } else if (*kept) {
    log().info("Live recording kept for recovery ({})", reason);
  }
}

void preserve_live_recording(std::string_view reason) { preserve_live_recording(*RECORDING_ENGINE(), reason); }

bool keep_live_recording_now(const std::shared_ptr<EngineCell>& cell, std::string_view reason, base::Clock& clock,
                             base::Clock::Duration lock_wait) {
  const std::string why(reason);
  // Goes on waiting for the lock after this returns, while the process lasts.
  auto preserving = Detached::run([cell, why] { preserve_live_recording(*cell, why); });
  if (preserving->wait_until(clock, clock.now() + lock_wait)) return true;
  // The core outlives the engine's every operation; reading the pointer needs no lock.
  auto core = cell->engine().core();
  auto saving = Detached::run([core, why] { save_live_audio(*core, why); });
  if (saving->wait_until(clock, clock.now() + lock_wait)) return true;
  log().warn("The live recording could not be saved in time ({})", why);
  return false;
}

bool keep_live_recording_now(std::string_view reason) {
  return keep_live_recording_now(RECORDING_ENGINE(), reason, *base::system_clock(), KEEP_LOCK_WAIT);
}

bool recording_holds_window_close(EngineCell& cell) {
  std::shared_lock lock(cell.lock(), std::try_to_lock);
  if (!lock.owns_lock()) return true;
  return is_live(cell.engine().state());
}

bool recording_holds_window_close() { return recording_holds_window_close(*RECORDING_ENGINE()); }

}  // namespace tervanholt::audio
