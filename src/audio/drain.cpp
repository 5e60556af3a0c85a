#include "audio/drain.h"

#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "audio/capture_errors.h"
#include "audio/engine_store.h"
#include "base/log.h"

namespace tervanholt::audio {

namespace {

spdlog::logger& log() { return base::logger("tervanholt_lib::audio::engine"); }

std::string debug_name(const std::optional<std::string>& name) {
  if (!name) return "None";
  return fmt::format("Some(\"{}\")", *name);
}

// value × 255 capped at 255, truncated; NaN and negatives give 0.
std::uint8_t to_byte(float scaled) {
  if (!(scaled > 0.0f)) return 0;
  if (scaled >= 255.0f) return 255;
  return static_cast<std::uint8_t>(scaled);
}

// The limit check; true when the thread must end.
bool limit_reached(EngineCore& core) {
  std::uint64_t seconds = 0;
  {
    std::shared_lock lock(core.state_lock);
    if (!core.state.started) return false;
    seconds = elapsed_seconds(core.state, core.clock->now());
  }
  if (static_cast<std::uint32_t>(seconds) < MAX_RECORDING_SECONDS) return false;
  // A resumed session past the limit ends its draining again without a
  // second message.
  const bool first = !core.limit_reached.exchange(true);
  if (first) {
    log().warn("Auto-stopping drain: duration {}s >= limit {}s", static_cast<std::uint32_t>(seconds),
               MAX_RECORDING_SECONDS);
    record_capture_error(fmt::format(
        "Maximum recording length reached ({} min). Recording stopped to save your audio.", MAX_RECORDING_SECONDS / 60));
  }
  core.running.store(false);
  return true;
}

// The take's timeline while no capture can deliver: silence from the last
// mixed block on, for as long as every capture has lost its source (its device
// or its sound server).
class Silence {
 public:
  explicit Silence(base::Clock::MonoTime start) : last_audio_(start) {}

  void heard(base::Clock::MonoTime now) {
    last_audio_ = now;
    since_.reset();
  }
  void not_silent() { since_.reset(); }
  // The zeros (48 kHz stereo) owed up to `now`.
  std::vector<float> until(base::Clock::MonoTime now) {
    if (!since_) {
      since_ = last_audio_;
      frames_ = 0;
    }
    if (now <= *since_) return {};
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - *since_).count();
    const auto due = static_cast<std::uint64_t>(micros) * 48'000 / 1'000'000;
    if (due <= frames_) return {};
    const auto frames = due - frames_;
    frames_ = due;
    return std::vector<float>(static_cast<std::size_t>(frames) * 2, 0.0f);
  }

 private:
  base::Clock::MonoTime last_audio_;
  std::optional<base::Clock::MonoTime> since_;
  std::uint64_t frames_ = 0;
};

void mix_pass(EngineCore& core, Silence& silence) {
  std::vector<float> block;
  bool all_out = false;
  std::optional<base::Clock::MonoTime> outage_ended;
  {
    std::lock_guard lock(core.mixer->lock);
    block = core.mixer->mixer.get_mixed();
    all_out = core.mixer->all_lost();
    outage_ended = std::exchange(core.mixer->all_lost_ended, std::nullopt);
  }
  const auto now = core.clock->now();
  // A loss that ended since the last pass had its time, up to its end, even
  // when no pass saw it (a capture that follows a new device at once).
  std::vector<float> gap;
  if (outage_ended) gap = silence.until(*outage_ended);
  if (!block.empty()) {
    silence.heard(now);
  } else if (all_out) {
    block = silence.until(now);
  } else {
    silence.not_silent();
  }
  if (!gap.empty()) block.insert(block.begin(), gap.begin(), gap.end());
  if (block.empty()) return;
  const AudioLevel level = level_of(block);
  {
    std::unique_lock lock(core.level_lock);
    core.level = level;
  }
  std::unique_lock lock(core.pending_lock);
  core.pending.insert(core.pending.end(), block.begin(), block.end());
}

void chunk_pass(EngineCore& core) {
  std::optional<std::string> session_id, project_id;
  std::uint32_t seconds = 0;
  {
    std::shared_lock lock(core.state_lock);
    session_id = core.state.session_id;
    project_id = core.state.project_id;
    seconds = static_cast<std::uint32_t>(elapsed_seconds(core.state, core.clock->now()));
  }
  if (!session_id) return;
  auto saved = save_pending_chunk(core, *session_id);
  if (!saved) {
    log().warn("Auto-chunk write failed: {}", saved.error());
    report_chunk_write_failure(core, saved.error());
    return;
  }
  if (!saved->path) return;  // nothing was pending
  chunk_write_succeeded(core);
  log().debug("Auto-chunked {} samples to {}", saved->samples, fmt::format("\"{}\"", saved->path->string()));
  if (auto r = write_session(core, *session_id, project_id, seconds); !r) {
    log().warn("Session metadata update failed: {}", r.error().message());
  }
}

}  // namespace

AudioLevel level_of(std::span<const float> block) {
  float sum_squares = 0.0f;
  float peak = 0.0f;
  for (float s : block) {
    sum_squares += s * s;
    const float a = std::fabs(s);
    if (a > peak) peak = a;
  }
  const float rms = std::sqrt(sum_squares / static_cast<float>(block.size()));
  return AudioLevel{to_byte(rms * 255.0f), to_byte(peak * 255.0f), peak > 0.95f};
}

void worker_loop(DrainContext ctx, std::stop_token stop) {
  EngineCore& core = *ctx.core;
  // The take's timeline goes on from here, however long the first read of
  // the input device takes (it waits for an unreachable server).
  Silence silence(core.clock->now());
  std::optional<std::string> remembered;
  if (ctx.watch_input_device) remembered = ctx.captures->default_input_device_name();
  auto last_chunk = core.clock->now();
  std::uint32_t passes = 0;

  while (core.running.load()) {
    // Woken early only by a stop request, once the captures have stopped.
    if (!core.clock->sleep_for(DRAIN_PASS_INTERVAL, stop)) break;
    if (limit_reached(core)) return;
    mix_pass(core, silence);

    ++passes;
    if (ctx.watch_input_device && passes % DEVICE_CHECK_PASSES == 0) {
      auto name = ctx.captures->default_input_device_name();
      if (name && name != remembered) {
        log().info("Default input device changed: {} -> {}", debug_name(remembered), fmt::format("\"{}\"", *name));
        remembered = std::move(name);
        if (ctx.on_input_device_change) ctx.on_input_device_change();
      }
    }

    const auto now = core.clock->now();
    if (now - last_chunk >= CHUNK_INTERVAL) {
      chunk_pass(core);
      last_chunk = core.clock->now();
    }
    core.drain_passes.fetch_add(1);
  }
  // What the captures delivered since the last pass belongs to the take: a
  // busy machine may have kept this thread from its passes for a while.
  if (!core.limit_reached.load()) mix_pass(core, silence);
}

}  // namespace tervanholt::audio
