#pragma once
// Silence for the time a capture could not record because its sound server
// was out of reach, so that the take keeps its timeline: the gap opens when
// the capture lost (or never reached) the server, is filled with zeros up to
// the present while it stays open, and is closed, after a last fill, right
// before audio flows again. 48 kHz stereo, like every capture's output.
// Not thread-safe: the capture's sink mutex guards it.
#include <cstdint>
#include <optional>
#include <vector>

#include "base/clock.h"

namespace tervanholt::audio {

class CaptureGap {
 public:
  // Opens the gap at `since`; an open gap keeps its earlier start.
  void open(base::Clock::MonoTime since);
  bool is_open() const { return since_.has_value(); }
  // The zeros owed from the last fill up to `now`; empty while closed.
  std::vector<float> fill(base::Clock::MonoTime now);
  void close();

 private:
  std::optional<base::Clock::MonoTime> since_;
  std::uint64_t frames_filled_ = 0;
};

}  // namespace tervanholt::audio
