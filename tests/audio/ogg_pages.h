/*
 * parse_ogg walks the bytes page by page, using read_le for the header numbers and ogg_crc for the
 * checksum, and joins lacing segments into packets across page borders. It rejects broken
 * structure only: checksums, sequence numbers, flags and granules are recorded for the caller to
 * compare.
 */
#pragma once
// A small, independent Ogg page reader for checking recording files: it parses
// every page header, recomputes the CRC and rebuilds the packets.
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tervanholt::test {

struct OggPage {
  std::uint8_t flags = 0;
  // Signed, so that the all-ones value of a page on which no packet ends reads as -1.
  std::int64_t granule = 0;
  std::uint32_t serial = 0;
  std::uint32_t sequence = 0;
  std::uint32_t stored_crc = 0;
  std::uint32_t computed_crc = 0;
  std::vector<std::uint8_t> lacing;
  std::size_t packets_ending = 0;  // lacing values below 255
};

struct OggFile {
  std::vector<OggPage> pages;
  std::vector<std::vector<std::uint8_t>> packets;
};

// Highest bit first, starting from 0 and with no final inversion, as Ogg defines it. The single
// byte 0x01 gives 0x04C11DB7.
inline std::uint32_t ogg_crc(std::span<const std::uint8_t> bytes) {
  std::uint32_t crc = 0;
  for (std::uint8_t b : bytes) {
    crc ^= static_cast<std::uint32_t>(b) << 24;
    for (int i = 0; i < 8; ++i) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return crc;
}

// Lowest byte first: 0x80 0x3E gives 0x3E80 = 16000. The caller makes sure that sizeof(T) bytes
// are there.
template <class T>
T read_le(const std::uint8_t* p) {
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<std::uint64_t>(p[i]) << (8 * i));
  return v;
}

// Nullopt (with the reason in *why) when the bytes are not a clean run of pages.
inline std::optional<OggFile> parse_ogg(std::span<const std::uint8_t> data, std::string* why = nullptr) {
  auto fail = [&](std::string reason) -> std::optional<OggFile> {
    if (why) *why = std::move(reason);
    return std::nullopt;
  };
  OggFile file;
  // Lives outside the page loop, because a packet may go on in the next page.
  std::vector<std::uint8_t> partial;
  std::size_t at = 0;
  while (at < data.size()) {
    if (data.size() - at < 27) return fail("truncated header");
    const std::uint8_t* h = data.data() + at;
    if (std::memcmp(h, "OggS", 4) != 0 || h[4] != 0) return fail("bad capture pattern or version");
    OggPage page;
    page.flags = h[5];
    page.granule = read_le<std::int64_t>(h + 6);
    page.serial = read_le<std::uint32_t>(h + 14);
    page.sequence = read_le<std::uint32_t>(h + 18);
    page.stored_crc = read_le<std::uint32_t>(h + 22);
    const std::size_t segments = h[26];
    // Has to come before the lacing values are read, as their sum gives the body size.
    if (data.size() - at < 27 + segments) return fail("truncated lacing");
    page.lacing.assign(h + 27, h + 27 + segments);
    std::size_t body = 0;
    for (auto v : page.lacing) body += v;
    const std::size_t size = 27 + segments + body;
    if (data.size() - at < size) return fail("truncated body");
    std::vector<std::uint8_t> copy(h, h + size);
    // The checksum is defined over the page with its own four bytes set to zero.
    std::memset(copy.data() + 22, 0, 4);
    page.computed_crc = ogg_crc(copy);
    const std::uint8_t* b = h + 27 + segments;
    for (auto v : page.lacing) {
      partial.insert(partial.end(), b, b + v);
      b += v;
      // A value of 255 means the packet goes on. 600 bytes are laced as 255, 255, 90, and 510
      // bytes as 255, 255, 0.
      if (v < 255) {
        file.packets.push_back(std::move(partial));
        partial.clear();
        ++page.packets_ending;
      }
    }
    file.pages.push_back(std::move(page));
    at += size;
  }
  if (!partial.empty()) return fail("unfinished packet at the end");
  return file;
}

}  // namespace tervanholt::test
