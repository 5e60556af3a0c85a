/*
 * Queues samples per source, sums them with a gain into one limited block, and builds the
 * callbacks that fill the queues. Each callback takes the shared lock and appends; get_mixed then
 * removes an equal count from the front of every non-empty buffer. Samples for an unknown name are
 * dropped, so add_source must come before the first append. A set of lost names tracks outages
 * beside the buffers.
 */
#include "audio/mixer.h"

#include <algorithm>
#include <cmath>

namespace tervanholt::audio {

namespace {

constexpr float LIMIT_KNEE = 0.9f;
// 1 − 0.9 in single precision (0.100000024), so the curve ends exactly at 1.0.
constexpr float LIMIT_RANGE = 1.0f - LIMIT_KNEE;
constexpr float SIGNAL_THRESHOLD = 0.0001f;

float gain_for(std::string_view name) { return name == MICROPHONE_SOURCE ? 4.0f : 1.0f; }

}  // namespace

float soft_limit(float y) {
  if (std::isnan(y)) return y;
  const float magnitude = std::fabs(y);
  if (magnitude <= LIMIT_KNEE) return y;
  // tanh has slope 1 at zero, so the curve leaves the knee without a corner. An input of 1.0 gives
  // 0.9 + 0.1 × tanh(1), about 0.976.
  const float bent = LIMIT_KNEE + LIMIT_RANGE * std::tanh((magnitude - LIMIT_KNEE) / LIMIT_RANGE);
  return std::copysign(bent, y);
}

bool has_signal(std::span<const float> samples) {
  return std::any_of(samples.begin(), samples.end(), [](float s) { return std::fabs(s) > SIGNAL_THRESHOLD; });
}

std::vector<float> SimpleMixer::get_mixed() {
  std::size_t n = 0;
  bool any = false;
  for (const auto& [name, buffer] : sources_) {
    if (buffer.samples.empty()) continue;
    // `any` tells whether n holds a real length yet; a minimum with the initial 0 would stay 0.
    // With 960 and 480 samples waiting, n is 480 and the longer buffer keeps 480.
    n = any ? std::min(n, buffer.samples.size()) : buffer.samples.size();
    any = true;
  }
  if (!any) return {};

  std::vector<float> output(n, 0.0f);
  for (auto& [name, buffer] : sources_) {
    if (buffer.samples.empty()) continue;
    const float gain = gain_for(name);
    for (std::size_t i = 0; i < n; ++i) output[i] += gain * buffer.samples[i];
    buffer.samples.erase(buffer.samples.begin(), buffer.samples.begin() + static_cast<std::ptrdiff_t>(n));
  }
  for (float& y : output) y = soft_limit(y);
  return output;
}

void SimpleMixer::add_source(std::string_view name) {
  sources_.insert_or_assign(std::string(name), SourceBuffer{{}, sample_rate_, channels_});
}

void SimpleMixer::remove_source(std::string_view name) {
  if (auto it = sources_.find(name); it != sources_.end()) sources_.erase(it);
}

bool SimpleMixer::append(std::string_view name, std::span<const float> samples) {
  auto it = sources_.find(name);
  if (it == sources_.end()) return false;
  it->second.samples.insert(it->second.samples.end(), samples.begin(), samples.end());
  return true;
}

bool SharedMixer::all_lost() const {
  const auto& sources = mixer.sources();
  // all_of is true for an empty range, so a mixer without sources would otherwise count as lost.
  if (sources.empty()) return false;
  return std::all_of(sources.begin(), sources.end(), [&](const auto& s) { return lost.contains(s.first); });
}

void SharedMixer::set_lost(std::string_view name, bool is_lost, std::chrono::steady_clock::time_point now) {
  if (!is_lost) {
    // Read before the erase, since only the step from all lost to not all lost sets the time. With
    // two lost sources, the first return stamps it and the second leaves it alone.
    const bool was_all_lost = all_lost();
    if (auto it = lost.find(name); it != lost.end()) lost.erase(it);
    if (was_all_lost && !all_lost()) all_lost_ended = now;
  } else if (mixer.sources().contains(name)) {
    lost.emplace(name);
  }
}

SampleSink mic_sample_callback(std::shared_ptr<SharedMixer> mixer) {
  return [mixer = std::move(mixer)](std::span<const float> samples) {
    std::lock_guard guard(mixer->lock);
    mixer->mixer.append(MICROPHONE_SOURCE, samples);
  };
}

SampleSink system_sample_callback(std::shared_ptr<SharedMixer> mixer, std::atomic<bool>& system_has_signal) {
  return [mixer = std::move(mixer), flag = &system_has_signal](std::span<const float> samples) {
    // The scan runs outside the lock and only until the flag is set once.
    if (!flag->load(std::memory_order_relaxed) && has_signal(samples)) flag->store(true);
    std::lock_guard guard(mixer->lock);
    mixer->mixer.append(SYSTEM_SOURCE, samples);
  };
}

}  // namespace tervanholt::audio
