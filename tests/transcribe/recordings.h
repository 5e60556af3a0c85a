#pragma once
// Recording files for decode tests: made by the recorder's own encoder, taken
// apart into packets, and put back together (changed) with its page writer.
#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/ogg_pages.h"
#include "audio/opus_encoder.h"
#include "audio/opus_encoder_ogg.h"

namespace tervanholt::transcribe_test {

using Bytes = std::vector<std::uint8_t>;

inline std::vector<float> tone(std::size_t n, double hz = 440.0, double amplitude = 0.5) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(amplitude * std::sin(2 * M_PI * hz * i / 16000.0));
  return out;
}

// A recording of `samples` as the recorder writes it.
inline Bytes record(std::span<const float> samples) {
  audio::OggOpusEncoder encoder(16000, 1);
  EXPECT_TRUE(encoder.encode(samples).has_value());
  auto bytes = encoder.finalize();
  EXPECT_TRUE(bytes.has_value());
  return bytes ? *bytes : Bytes{};
}

// A recording of `packets` 20 ms packets of a tone.
inline Bytes record_packets(std::size_t packets) { return record(tone(packets * 320)); }

// Every packet of a clean file, the two headers first.
inline std::vector<Bytes> packets_of(std::span<const std::uint8_t> file) {
  std::string why;
  auto parsed = test::parse_ogg(file, &why);
  EXPECT_TRUE(parsed) << why;
  return parsed ? parsed->packets : std::vector<Bytes>{};
}

// One stream of these packets, paged as the recorder pages: each header packet
// on a page of its own, then pages of up to 255 lacing values.
inline Bytes restream(const std::vector<Bytes>& packets, std::uint32_t serial = audio::OGG_OPUS_SERIAL) {
  using End = audio::OggPageWriter::End;
  audio::OggPageWriter writer(serial, 0);
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const End end = i < 2 ? End::Page : i + 1 == packets.size() ? End::Stream : End::Normal;
    EXPECT_TRUE(writer.write_packet(packets[i], 960 * (i < 2 ? 0 : i - 1), end).has_value());
  }
  return writer.take_bytes();
}

// Where each page of a clean file begins.
inline std::vector<std::size_t> page_starts(std::span<const std::uint8_t> file) {
  std::vector<std::size_t> starts;
  std::size_t at = 0;
  while (at + 27 <= file.size()) {
    starts.push_back(at);
    const std::size_t segments = file[at + 26];
    std::size_t body = 0;
    for (std::size_t i = 0; i < segments; ++i) body += file[at + 27 + i];
    at += 27 + segments + body;
  }
  return starts;
}

// Stores a fresh checksum in the page at `start`, after a deliberate change.
inline void reseal_page(Bytes& file, std::size_t start) {
  const std::size_t segments = file[start + 26];
  std::size_t size = 27 + segments;
  for (std::size_t i = 0; i < segments; ++i) size += file[start + 27 + i];
  for (std::size_t i = 22; i < 26; ++i) file[start + i] = 0;
  const std::uint32_t crc = test::ogg_crc({file.data() + start, size});
  for (std::size_t i = 0; i < 4; ++i) file[start + 22 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
}

}  // namespace tervanholt::transcribe_test
