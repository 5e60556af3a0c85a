#pragma once
// 16 kHz mono 16-bit PCM WAV files, read and written whole, for the
// transcription benchmark and the speech tests.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "bridges/speech_transcribe/wav_source.h"

namespace tervanholt::bench {

// Every sample of the file; nothing when it cannot be read.
inline std::vector<std::int16_t> read_pcm_wav(const std::filesystem::path& path) {
  auto source = speech_bridge::WavSource::open(path.c_str());
  if (!source) return {};
  std::vector<std::int16_t> samples(source->frames());
  std::size_t done = 0;
  while (done < samples.size()) {
    auto got = source->read(std::span<std::int16_t>(samples).subspan(done));
    if (!got || *got == 0) break;
    done += *got;
  }
  samples.resize(done);
  return samples;
}

inline void write_pcm_wav(const std::filesystem::path& path, const std::vector<std::int16_t>& samples) {
  constexpr std::uint32_t rate = speech_bridge::SAMPLE_RATE;
  std::string header = "RIFF";
  const auto put = [&header](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) header.push_back(static_cast<char>(v >> (8 * i) & 0xff));
  };
  const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
  put(36 + data_bytes, 4);
  header += "WAVEfmt ";
  put(16, 4);
  put(1, 2);
  put(1, 2);
  put(rate, 4);
  put(rate * 2, 4);
  put(2, 2);
  put(16, 2);
  header += "data";
  put(data_bytes, 4);
  std::ofstream out(path, std::ios::binary);
  out.write(header.data(), static_cast<std::streamsize>(header.size()));
  out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(data_bytes));
}

}  // namespace tervanholt::bench
