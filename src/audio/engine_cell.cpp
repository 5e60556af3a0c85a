#include "audio/engine_cell.h"

#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "audio/capture_errors.h"
#include "audio/pulse_capture_factory.h"
#include "base/log.h"

namespace tervanholt::audio {

EngineCell::EngineCell(EngineDeps deps) : engine_(std::make_unique<RecordingEngine>(std::move(deps))) {}

std::shared_ptr<EngineCell> EngineCell::create(EngineDeps deps) {
  auto cell = std::make_shared<EngineCell>(std::move(deps));
  std::weak_ptr<EngineCell> weak = cell;
  cell->engine_->set_input_device_change_handler([weak] {
    // Nobody waits for this thread: a command that holds the outer lock while
    // joining the drain thread cannot deadlock with it.
    try {
      std::thread([weak] {
        if (auto cell = weak.lock()) restart_after_device_change(*cell);
      }).detach();
    } catch (const std::system_error& e) {
      // Runs on the drain thread: nothing may escape it.
      record_capture_error(fmt::format("Microphone restart failed: {}", e.what()));
    }
  });
  return cell;
}

std::shared_ptr<EngineCell> RECORDING_ENGINE() {
  static auto* cell = new std::shared_ptr<EngineCell>(EngineCell::create(system_engine_deps()));
  return *cell;
}

void restart_after_device_change(EngineCell& cell) {
  std::unique_lock lock(cell.lock());
  auto r = cell.engine().restart_microphone_capture();
  lock.unlock();
  if (!r) {
    base::logger("tervanholt_lib::audio::engine")
        .warn("Microphone restart after device change failed: {}", r.error().message());
    record_capture_error(fmt::format("Microphone restart failed: {}", r.error().message()));
  }
}

}  // namespace tervanholt::audio
