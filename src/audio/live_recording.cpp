#include "audio/live_recording.h"

#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "base/error_reporter.h"
#include "base/log.h"

namespace tervanholt::audio {

void preserve_live_recording(EngineCell& cell, std::string_view reason) {
  std::expected<bool, RecordingError> kept;
  {
    std::unique_lock lock(cell.lock());
    kept = cell.engine().stop_for_recovery();
  }
  auto& log = base::logger("tervanholt_lib::audio");
  if (!kept) {
    const auto text = kept.error().message();
    log.error("Could not keep the live recording for recovery ({}): {}", reason, text);
    base::error_reporter().capture_message(fmt::format("preserve_live_recording failed ({}): {}", reason, text),
                                           base::ReportLevel::Error);
  } else if (*kept) {
    log.info("Live recording kept for recovery ({})", reason);
  }
}

void preserve_live_recording(std::string_view reason) { preserve_live_recording(*RECORDING_ENGINE(), reason); }

bool recording_holds_window_close(EngineCell& cell) {
  std::shared_lock lock(cell.lock(), std::try_to_lock);
  if (!lock.owns_lock()) return true;
  return is_live(cell.engine().state());
}

bool recording_holds_window_close() { return recording_holds_window_close(*RECORDING_ENGINE()); }

}  // namespace tervanholt::audio
