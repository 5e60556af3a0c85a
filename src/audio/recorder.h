#pragma once
// The operation sets of recording. The engine implements AudioRecorder (declared
// with the engine); captures, the mixer and the encoder implement these.
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <vector>

#include "audio/error.h"

namespace tervanholt::audio {

// Where a capture delivers its 48 kHz stereo interleaved float samples; called
// on the capture's callback thread.
using SampleSink = std::function<void(std::span<const float>)>;

// Where a capture tells that it lost its source (true: its device or its sound
// server went away, or was never there, and it delivers nothing until it is
// back) or that it records again (false); called on the capture's threads,
// only when that changes.
using OutageSink = std::function<void(bool lost)>;

// A source of 48 kHz stereo interleaved float samples. The engine gives a
// capture its sink before start().
class AudioCapture {
 public:
  virtual ~AudioCapture() = default;
  virtual std::expected<void, RecordingError> start() = 0;
  virtual std::expected<void, RecordingError> stop() = 0;
};

class AudioMixer {
 public:
  virtual ~AudioMixer() = default;
  // The next block of mixed 48 kHz stereo interleaved samples; may be empty.
  virtual std::vector<float> get_mixed() = 0;
};

class AudioEncoder {
 public:
  virtual ~AudioEncoder() = default;
  virtual std::expected<void, RecordingError> encode(std::span<const float> samples) = 0;
  // The bytes of the finished file.
  virtual std::expected<std::vector<std::uint8_t>, RecordingError> finalize() = 0;
};

}  // namespace tervanholt::audio
