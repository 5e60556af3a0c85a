#pragma once
// An Ogg page writer over an in-memory byte vector (libogg for the paging).
// Pages are cut only where the recording file format wants them: after a packet
// written with End::Page or End::Stream, and whenever a page holds 255 lacing
// values. libogg's default calls would also cut at about 4 KB of body.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include <ogg/ogg.h>

namespace tervanholt::audio {

class OggPageWriter {
 public:
  enum class End { Normal, Page, Stream };

  OggPageWriter(std::uint32_t serial, std::size_t reserve_bytes);
  ~OggPageWriter();
  OggPageWriter(const OggPageWriter&) = delete;
  OggPageWriter& operator=(const OggPageWriter&) = delete;

  // Adds one packet; the first packet written opens the stream (flag 0x02).
  // The error text describes the failure of libogg.
  std::expected<void, std::string> write_packet(std::span<const std::uint8_t> packet, std::uint64_t granule,
                                                End end);

  // The finished pages; the writer is spent afterwards.
  std::vector<std::uint8_t> take_bytes() { return std::move(bytes_); }

 private:
  void append(const ogg_page& page);

  ogg_stream_state state_{};
  bool ready_ = false;
  bool first_ = true;
  std::int64_t packet_number_ = 0;
  std::vector<std::uint8_t> bytes_;
};

}  // namespace tervanholt::audio
