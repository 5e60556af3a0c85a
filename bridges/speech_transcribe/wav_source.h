#pragma once
// Reads a 16 kHz mono 16-bit PCM WAV file block by block, without holding the
// audio in memory.
#include <cstdint>
#include <cstdio>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace tervanholt::speech_bridge {

inline constexpr std::uint32_t SAMPLE_RATE = 16000;

class WavSource {
 public:
  // Opens the file and reads its header. Fails with a sentence naming the
  // reason: the system's error text, "not a WAV file", or the format found
  // when it is not 16 kHz mono 16-bit PCM.
  static std::expected<WavSource, std::string> open(const char* path);

  // Samples in the data chunk (a size field past the end of the file counts
  // what the file holds).
  std::uint64_t frames() const { return frames_; }

  // Fills `out` from the current position; the count read, 0 at the end.
  std::expected<std::size_t, std::string> read(std::span<std::int16_t> out);

  // Moves the position on by `samples` (at most to the end of the data).
  std::expected<void, std::string> skip(std::uint64_t samples);

 private:
  struct Close {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };
  std::unique_ptr<std::FILE, Close> file_;
  std::uint64_t frames_ = 0;
  std::uint64_t left_ = 0;
};

}  // namespace tervanholt::speech_bridge
