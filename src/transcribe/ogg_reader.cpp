/*
 * Splits an Ogg stream held in memory into its packets. next_packet walks the lacing values of the
 * current page and, when they run out, has open_next_page check the whole next page before lacing_
 * and body_ point into it. The two share continuing_: the packet loop sets it when a page ends
 * inside a packet, and the page check compares it with the next page's flag. The first error is
 * kept in stopped_ and answers every later call.
 */
#include "transcribe/ogg_reader.h"

#include <array>
#include <cstring>

namespace tervanholt::transcribe {

namespace {

constexpr std::size_t HEADER_SIZE = 27;
constexpr std::size_t CRC_OFFSET = 22;
constexpr std::uint8_t FLAG_CONTINUED = 0x01;

constexpr std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t r = i << 24;
    // Shifts the index byte out bit by bit, folding in the polynomial for each 1 that leaves the
    // top. Index 1 reaches the top bit after seven shifts and the eighth folds once, so entry 1 is
    // 0x04C11DB7.
    for (int bit = 0; bit < 8; ++bit) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
    table[i] = r;
  }
  return table;
}
constexpr auto CRC_TABLE = make_crc_table();

std::uint32_t read_le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

std::string_view ogg_read_error_text(OggReadError error) {
  switch (error) {
    case OggReadError::NoCapturePattern: return "No Ogg capture pattern found";
    case OggReadError::NonZeroVersion: return "A non zero stream structure version was passed";
    case OggReadError::HashMismatch: return "CRC32 hash mismatch";
    case OggReadError::Io: return "I/O error";
    case OggReadError::ConstraintViolated: return "Constraint violated";
  }
  return "Constraint violated";
}

std::uint32_t ogg_crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc) {
  for (const std::uint8_t b : bytes) crc = (crc << 8) ^ CRC_TABLE[((crc >> 24) ^ b) & 0xFF];
  return crc;
}

std::expected<std::optional<OggPacketReader::Packet>, OggReadError> OggPacketReader::next_packet() {
  if (stopped_) return std::unexpected(*stopped_);
  for (;;) {
    if (segment_ < segments_) {
      std::size_t length = 0;
      bool complete = false;
      while (segment_ < segments_) {
        const std::uint8_t value = lacing_[segment_++];
        // A packet ends at the first lacing value below 255: 255, 255, 10 is one packet of 520
        // bytes, and 255, 0 is one of exactly 255. If the page's values run out first, the packet
        // stays open.
        length += value;
        if (value < 255) {
          complete = true;
          break;
        }
      }
      const Packet piece(body_, length);
      body_ += length;
      if (complete && !continuing_) return piece;
      // Emptied only when a new packet starts to be joined, since the packet returned last may be
      // a view of this buffer and holds until the next call.
      if (!continuing_) joined_.clear();
      joined_.insert(joined_.end(), piece.begin(), piece.end());
      continuing_ = !complete;
      if (complete) return Packet(joined_);
      continue;
    }
    if (offset_ == data_.size()) {
      // A clean end needs at least one page and no packet left open.
      if (offset_ == 0) stopped_ = OggReadError::NoCapturePattern;
      else if (continuing_) stopped_ = OggReadError::Io;
      else return std::nullopt;
      return std::unexpected(*stopped_);
    }
    if (auto error = open_next_page()) {
      stopped_ = error;
      return std::unexpected(*error);
    }
  }
}

std::optional<OggReadError> OggPacketReader::open_next_page() {
  const std::uint8_t* page = data_.data() + offset_;
  const std::size_t available = data_.size() - offset_;
  // Comparing only the bytes present separates a cut-off page from foreign data: a tail of "Og"
  // passes here and ends as Io below.
  if (std::memcmp(page, "OggS", std::min<std::size_t>(available, 4)) != 0) return OggReadError::NoCapturePattern;
  if (available < HEADER_SIZE) return OggReadError::Io;
  if (page[4] != 0) return OggReadError::NonZeroVersion;
  const std::size_t segments = page[26];
  if (available < HEADER_SIZE + segments) return OggReadError::Io;
  const std::uint8_t* lacing = page + HEADER_SIZE;
  std::size_t body_size = 0;
  for (std::size_t i = 0; i < segments; ++i) body_size += lacing[i];
  // The sizes come from the page itself: check them against what is there
  // before anything is read past the header.
  const std::size_t page_size = HEADER_SIZE + segments + body_size;
  if (available < page_size) return OggReadError::Io;

  static constexpr std::uint8_t ZERO_CRC[4] = {0, 0, 0, 0};
  // The checksum is computed with its own four bytes taken as zero, so zeros are fed in their
  // place and the input stays untouched.
  std::uint32_t crc = ogg_crc32({page, CRC_OFFSET});
  crc = ogg_crc32(ZERO_CRC, crc);
  crc = ogg_crc32({page + CRC_OFFSET + 4, page_size - CRC_OFFSET - 4}, crc);
  if (crc != read_le32(page + CRC_OFFSET)) return OggReadError::HashMismatch;

  const std::uint32_t serial = read_le32(page + 14);
  if (have_serial_ && serial != serial_) return OggReadError::ConstraintViolated;
  const bool continued = (page[5] & FLAG_CONTINUED) != 0;
  // continuing_ starts false, so a first page that claims to continue a packet is refused too.
  if (continued != continuing_) return OggReadError::ConstraintViolated;
  have_serial_ = true;
  serial_ = serial;

  // Reached only after every check, so a refused page leaves the reader's position and serial as
  // they were.
  lacing_ = lacing;
  body_ = lacing + segments;
  segments_ = segments;
  segment_ = 0;
  offset_ += page_size;
  return std::nullopt;
}

}  // namespace tervanholt::transcribe
