#pragma once
// SimpleMixer: one buffer of 48 kHz stereo samples per running capture, mixed
// with fixed gains (microphone 4.0, others 1.0) and a soft limiter.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/recorder.h"

namespace tervanholt::audio {

inline constexpr std::string_view MICROPHONE_SOURCE = "microphone";
inline constexpr std::string_view SYSTEM_SOURCE = "system";

// Samples a capture delivered that are not mixed yet.
struct SourceBuffer {
  std::vector<float> samples;
  std::uint32_t sample_rate = 48'000;
  std::uint8_t channels = 2;
};

// Not thread-safe: every user holds the lock of the SharedMixer that owns it.
class SimpleMixer : public AudioMixer {
 public:
  // The next mixed block: as many samples as the shortest non-empty source
  // buffer holds (sources with empty buffers are left out), each sample the
  // gain-weighted sum through the soft limiter. Empty when no buffer holds
  // samples. Mixed samples leave their buffers; surplus stays for the next call.
  std::vector<float> get_mixed() override;

  // Puts a fresh empty buffer under `name`, replacing any old one and its content.
  void add_source(std::string_view name);
  // Drops the buffer under `name` with whatever it still holds.
  void remove_source(std::string_view name);
  // Appends to the buffer under `name`; false (samples dropped) when there is none.
  bool append(std::string_view name, std::span<const float> samples);

  const std::map<std::string, SourceBuffer, std::less<>>& sources() const { return sources_; }

 private:
  std::uint32_t sample_rate_ = 48'000;
  std::uint8_t channels_ = 2;
  std::map<std::string, SourceBuffer, std::less<>> sources_;
};

// The mixer as the engine shares it between the capture sinks, the drain thread
// and itself. Take `lock` for every use of `mixer` and `lost`, only for an
// append, a mix or a change of the source buffers.
struct SharedMixer {
  std::mutex lock;
  SimpleMixer mixer;
  // Sources whose capture records nothing for now: it lost its device or its
  // sound server (or never found them), and tries again.
  std::set<std::string, std::less<>> lost;
  // When the last time in which every source was lost ended, until the drain
  // thread takes it: such a time may begin and end between two of its passes.
  std::optional<std::chrono::steady_clock::time_point> all_lost_ended;

  // True when there are sources and every one of them is lost: then nothing
  // will be mixed until one comes back.
  bool all_lost() const;
  // Marks a source lost or back; ignored for a source not in the mixer. A
  // source back at `now` that ends a time with every source lost keeps `now`
  // as that time's end.
  void set_lost(std::string_view name, bool is_lost, std::chrono::steady_clock::time_point now);
};

// The soft limiter: |y| ≤ 0.9 unchanged, above that bent towards ±1.0 (never
// beyond). NaN stays NaN.
float soft_limit(float y);

// True when some sample's absolute value is greater than 0.0001.
bool has_signal(std::span<const float> samples);

// The microphone capture's sink: appends to the "microphone" buffer under the
// mixer lock, or drops the samples when there is no such buffer.
SampleSink mic_sample_callback(std::shared_ptr<SharedMixer> mixer);

// The system-audio capture's sink: sets `system_has_signal` (never clears it) at
// the first sample above the signal threshold, then appends to the "system"
// buffer under the mixer lock, or drops the samples when there is none. The flag
// must outlive the sink.
SampleSink system_sample_callback(std::shared_ptr<SharedMixer> mixer, std::atomic<bool>& system_has_signal);

}  // namespace tervanholt::audio
