/*
 * Works out how many zero samples an outage owes by comparing the time since the gap opened with
 * the frames already handed out.
 */
#include "audio/capture_gap.h"

#include <chrono>

namespace tervanholt::audio {

namespace {
constexpr std::uint64_t kFramesPerSecond = 48'000;
constexpr std::size_t kChannels = 2;
}  // namespace

void CaptureGap::open(base::Clock::MonoTime since) {
  if (since_) return;
  since_ = since;
  frames_filled_ = 0;
}

std::vector<float> CaptureGap::fill(base::Clock::MonoTime now) {
  if (!since_ || now <= *since_) return {};
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - *since_).count();
  // Counted from the gap's start, not from the last fill, so rounding down never adds up: 20,833
  // µs owe 999 frames, and at 41,666 µs 1,999 are due, so 1,000 more follow.
  const std::uint64_t due = static_cast<std::uint64_t>(micros) * kFramesPerSecond / 1'000'000;
  if (due <= frames_filled_) return {};
  const std::uint64_t frames = due - frames_filled_;
  frames_filled_ = due;
  return std::vector<float>(static_cast<std::size_t>(frames) * kChannels, 0.0f);
}

void CaptureGap::close() {
  since_.reset();
  frames_filled_ = 0;
}

}  // namespace tervanholt::audio
