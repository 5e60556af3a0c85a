#include "audio/opus_encoder_ogg.h"

#include <climits>

namespace tervanholt::audio {

OggPageWriter::OggPageWriter(std::uint32_t serial, std::size_t reserve_bytes) {
  ready_ = ogg_stream_init(&state_, static_cast<int>(serial)) == 0;
  bytes_.reserve(reserve_bytes);
}

OggPageWriter::~OggPageWriter() {
  if (ready_) ogg_stream_clear(&state_);
}

void OggPageWriter::append(const ogg_page& page) {
  bytes_.insert(bytes_.end(), page.header, page.header + page.header_len);
  bytes_.insert(bytes_.end(), page.body, page.body + page.body_len);
}

std::expected<void, std::string> OggPageWriter::write_packet(std::span<const std::uint8_t> data,
                                                             std::uint64_t granule, End end) {
  if (!ready_) return std::unexpected(std::string("the Ogg stream could not be set up"));
  ogg_packet packet{};
  // libogg copies the packet; it never writes through this pointer.
  packet.packet = const_cast<unsigned char*>(data.data());
  packet.bytes = static_cast<long>(data.size());
  packet.b_o_s = first_ ? 1 : 0;
  packet.e_o_s = end == End::Stream ? 1 : 0;
  packet.granulepos = static_cast<ogg_int64_t>(granule);
  packet.packetno = packet_number_;
  if (ogg_stream_packetin(&state_, &packet) != 0) {
    return std::unexpected(std::string("the Ogg stream refused the packet"));
  }
  first_ = false;
  ++packet_number_;

  // With an unlimited fill, pageout cuts a page only at 255 lacing values (or at
  // the end of the stream); flush closes the page after this packet.
  ogg_page page;
  if (end == End::Normal) {
    while (ogg_stream_pageout_fill(&state_, &page, INT_MAX) != 0) append(page);
  } else {
    while (ogg_stream_flush_fill(&state_, &page, INT_MAX) != 0) append(page);
  }
  return {};
}

}  // namespace tervanholt::audio
