#include "audio/engine_state.h"

#include <algorithm>
#include <chrono>

namespace tervanholt::audio {

std::uint64_t elapsed_seconds(const EngineState& s, base::Clock::MonoTime now) {
  if (!s.started) return 0;
  using Dur = base::Clock::Duration;
  Dur total = now - *s.started;
  total -= s.paused_total;
  if (s.state == RecordingState::Paused && s.paused_at) total -= now - *s.paused_at;
  if (total < Dur::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(total).count());
}

std::uint32_t recorded_seconds(const EngineCore& core, base::Clock::MonoTime now) {
  const auto seconds = static_cast<std::uint32_t>(elapsed_seconds(core.state, now));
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

OutageSink outage_of(std::shared_ptr<SharedMixer> mixer, std::string_view source) {
  return [mixer = std::move(mixer), source](bool lost) {
    std::lock_guard lock(mixer->lock);
    mixer->set_lost(source, lost);
  };
}

}  // namespace

OutageSink microphone_outage(const std::shared_ptr<EngineCore>& core) { return outage_of(core->mixer, MICROPHONE_SOURCE); }

OutageSink system_outage(const std::shared_ptr<EngineCore>& core) { return outage_of(core->mixer, SYSTEM_SOURCE); }

}  // namespace tervanholt::audio
