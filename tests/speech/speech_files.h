/*
 * Finds the installed recordings, reads raw samples and writes small WAV files for the tests.
 * write_wav_file() joins a header and the sample bytes, both built through put_le(), so the files
 * come out little-endian on any host. The header and byte helpers also stand alone, for files of
 * another format or with chosen bytes.
 */
#pragma once
// Debian's test recordings and small WAV files for the speech tests.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace tervanholt::speech_test {

inline std::filesystem::path testdata(std::string_view name) {
  return std::filesystem::path(TERVANHOLT_SPEECH_TESTDATA) / name;
}

// Raw 16 kHz mono little-endian 16-bit samples ("goforward.raw").
inline std::vector<std::int16_t> read_raw(const std::filesystem::path& path) {
  // A file that cannot be opened gives an empty vector and no error, so callers assert that the
  // result is not empty.
  std::ifstream in(path, std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(in), {}};
  // An odd last byte is dropped: 5 bytes give 2 samples.
  std::vector<std::int16_t> samples(bytes.size() / 2);
  // The casts to unsigned char stop a low byte of 0x80 or more from spreading its sign over the
  // high byte. Bytes 34 ff become 0xff34, which is -204.
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<std::int16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                           static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
  return samples;
}

// Lowest byte first: 16000 is 0x3e80, so four bytes are 80 3e 00 00.
inline void put_le(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i) & 0xff));
}

// A canonical PCM WAV header for `data_bytes` of audio.
inline std::string wav_header(std::uint32_t data_bytes, std::uint16_t channels = 1, std::uint32_t rate = 16000,
                              std::uint16_t bits = 16) {
  std::string h = "RIFF";
  // The RIFF size leaves out its own first 8 bytes: 44 bytes of header less 8 is 36.
  put_le(h, 36 + data_bytes, 4);
  h += "WAVEfmt ";
  put_le(h, 16, 4);
  put_le(h, 1, 2);
  put_le(h, channels, 2);
  put_le(h, rate, 4);
  // Bytes per second, then bytes per frame: 32000 and 2 for the defaults.
  put_le(h, rate * channels * bits / 8, 4);
  put_le(h, channels * bits / 8, 2);
  put_le(h, bits, 2);
  h += "data";
  put_le(h, data_bytes, 4);
  return h;
}

inline std::string sample_bytes(const std::vector<std::int16_t>& samples) {
  std::string out;
  out.reserve(samples.size() * 2);
  for (std::int16_t s : samples) put_le(out, static_cast<std::uint16_t>(s), 2);
  return out;
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A 16 kHz mono 16-bit WAV file of the samples.
inline void write_wav_file(const std::filesystem::path& path, const std::vector<std::int16_t>& samples) {
  write_file(path, wav_header(static_cast<std::uint32_t>(samples.size() * 2)) + sample_bytes(samples));
}

}  // namespace tervanholt::speech_test
