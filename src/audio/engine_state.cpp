/*
 * Computes recording time from the session's clock readings and wraps the mixer's sinks for the
 * captures. One shared flag, limit_reached, both silences those sinks and caps the reported
 * seconds. Outage reports go to the same mixer, under its lock.
 */
#include "audio/engine_state.h"

#include <algorithm>
#include <chrono>

namespace tervanholt::audio {

std::uint64_t elapsed_seconds(const EngineState& s, base::Clock::MonoTime now) {
  if (!s.started) return 0;
  using Dur = base::Clock::Duration;
  Dur total = now - *s.started;
  total -= s.paused_total;
  // A pause still open is not yet in paused_total, so its length so far comes off here: started 0
  // s, paused_total 10 s, paused_at 50 s, now 70 s gives 70 - 10 - 20 = 40.
  if (s.state == RecordingState::Paused && s.paused_at) total -= now - *s.paused_at;
  if (total < Dur::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(total).count());
}

std::uint32_t recorded_seconds(const EngineCore& core, base::Clock::MonoTime now) {
  const auto seconds = static_cast<std::uint32_t>(elapsed_seconds(core.state, now));
  // With the flag set, 14,403 elapsed seconds read as 14,400; without it they stay 14,403.
  return core.limit_reached.load() ? std::min(seconds, MAX_RECORDING_SECONDS) : seconds;
}

SampleSink microphone_sink(const std::shared_ptr<EngineCore>& core) {
  return [core, inner = mic_sample_callback(core->mixer)](std::span<const float> samples) {
    if (core->limit_reached.load(std::memory_order_relaxed)) return;
    inner(samples);
  };
}

SampleSink system_sink(const std::shared_ptr<EngineCore>& core) {
  return [core, inner = system_sample_callback(core->mixer, core->system_has_signal)](std::span<const float> samples) {
    if (core->limit_reached.load(std::memory_order_relaxed)) return;
    inner(samples);
  };
}

namespace {

// The sink keeps only a view of the source name, so the characters must outlive it.
OutageSink outage_of(std::shared_ptr<EngineCore> core, std::string_view source) {
  return [core = std::move(core), source](bool lost) {
    const auto now = core->clock->now();
    std::lock_guard lock(core->mixer->lock);
    core->mixer->set_lost(source, lost, now);
  };
}

}  // namespace

OutageSink microphone_outage(const std::shared_ptr<EngineCore>& core) { return outage_of(core, MICROPHONE_SOURCE); }

OutageSink system_outage(const std::shared_ptr<EngineCore>& core) { return outage_of(core, SYSTEM_SOURCE); }

}  // namespace tervanholt::audio
