#pragma once
// OggPacketReader: the packets of one Ogg logical stream held whole in memory.
// It trusts nothing it reads: every page's checksum is verified, and the first
// damage stops it for good (no search for a later page), so that what comes out
// is exactly a prefix of the recorded stream.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tervanholt::transcribe {

enum class OggReadError : std::uint8_t {
  NoCapturePattern,      // no "OggS" where a page must begin
  NonZeroVersion,        // a page of a stream structure version other than 0
  HashMismatch,          // the page's CRC32 does not match its bytes
  Io,                    // the input ends inside a page or inside a packet
  ConstraintViolated,    // a page of another stream, or packet continuation out of step
};

// "No Ogg capture pattern found", "A non zero stream structure version was
// passed", "CRC32 hash mismatch", "I/O error", "Constraint violated".
std::string_view ogg_read_error_text(OggReadError error);

// The Ogg CRC32 (polynomial 0x04C11DB7, no reflection, initial value 0) of bytes,
// continuing from `crc`.
std::uint32_t ogg_crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0);

class OggPacketReader {
 public:
  // `data` must outlive the reader and the packets it hands out.
  explicit OggPacketReader(std::span<const std::uint8_t> data) : data_(data) {}
  OggPacketReader(const OggPacketReader&) = delete;
  OggPacketReader& operator=(const OggPacketReader&) = delete;

  using Packet = std::span<const std::uint8_t>;

  // The next packet (possibly empty), nothing at a clean end of the input, or
  // the error that stopped the reader; once stopped, every call returns that
  // error again. A packet inside one page is a view of the input; one that
  // continues across pages is joined in the reader's own buffer. The view is
  // valid until the next call.
  std::expected<std::optional<Packet>, OggReadError> next_packet();

 private:
  std::optional<OggReadError> open_next_page();

  std::span<const std::uint8_t> data_;
  std::size_t offset_ = 0;  // start of the next unread page

  // The page being taken apart.
  const std::uint8_t* lacing_ = nullptr;
  const std::uint8_t* body_ = nullptr;
  std::size_t segments_ = 0;
  std::size_t segment_ = 0;

  bool have_serial_ = false;
  std::uint32_t serial_ = 0;
  // A packet that the last page left open; it continues on the next one.
  std::vector<std::uint8_t> joined_;
  bool continuing_ = false;
  std::optional<OggReadError> stopped_;
};

}  // namespace tervanholt::transcribe
