/*
 * Checks OggPacketReader against streams built by the recorder's page writer. Packets with
 * difficult lengths are written to pages, read back and compared byte for byte; the same stream is
 * then cut, spliced or altered to see which error the reader reports and which packets it still
 * delivers first. The helpers depend on each other: awkward_packets fixes the page layout, and the
 * broken-stream cases rely on that layout when they pick pages by index.
 */
#include "transcribe/ogg_reader.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recordings.h"

namespace tervanholt::transcribe {
namespace {

using transcribe_test::Bytes;
using transcribe_test::page_starts;
using transcribe_test::reseal_page;

// What a reader delivered before it stopped. An empty error means the stream ended cleanly.
struct Read {
  std::vector<Bytes> packets;
  std::optional<OggReadError> error;
};

// Reads to the end or the first error, and checks that the reader stays there.
Read read_all(std::span<const std::uint8_t> bytes) {
  OggPacketReader reader(bytes);
  Read out;
  for (;;) {
    auto packet = reader.next_packet();
    // The result has two layers: a failed outer value is an error, while a good outer value with
    // nothing inside is the end of the stream. Both must repeat on the next call, so a caller may
    // ask again after either.
    if (!packet) {
      out.error = packet.error();
      const auto again = reader.next_packet();
      EXPECT_TRUE(!again && again.error() == packet.error());
      return out;
    }
    if (!*packet) {
      const auto again = reader.next_packet();
      EXPECT_TRUE(again && !*again);
      return out;
    }
    out.packets.emplace_back((*packet)->begin(), (*packet)->end());
  }
}

// Compared ahead of the contents so that a failure prints a few lengths instead of 140,000 bytes.
std::vector<std::size_t> sizes(const std::vector<Bytes>& packets) {
  std::vector<std::size_t> out;
  for (const auto& p : packets) out.push_back(p.size());
  return out;
}

Bytes filled(std::size_t n, std::uint8_t v) { return Bytes(n, v); }

// Packets of every awkward length: empty, exactly one and two lacing values of
// 255 (each followed by a 0), and one that crosses three pages, the middle one
// ending no packet. The first packet gets a page of its own.
std::vector<Bytes> awkward_packets() {
  // On page 1 the packets of 0, 255 and 510 bytes take 1, 2 and 3 lacing values, leaving 249 of
  // 255 for the long packet, or 63,495 bytes. Page 2 carries 65,025 more and page 3 the last
  // 11,480.
  return {filled(19, 'h'), filled(0, 0), filled(255, 'a'), filled(510, 'b'), filled(140'000, 'c'), filled(3, 'd'),
          filled(0, 0)};
}

Bytes stream_of(const std::vector<Bytes>& packets) {
  using End = audio::OggPageWriter::End;
  audio::OggPageWriter writer(7, 0);
  for (std::size_t i = 0; i < packets.size(); ++i) {
    EXPECT_TRUE(writer.write_packet(packets[i], i, i + 1 == packets.size() ? End::Stream : End::Normal));
  }
  return writer.take_bytes();
}

TEST(OggPacketReader, ReturnsEveryPacketAsWritten) {
  const auto packets = awkward_packets();
  const Bytes bytes = stream_of(packets);
  ASSERT_EQ(page_starts(bytes).size(), 4u);
  const auto read = read_all(bytes);
  EXPECT_FALSE(read.error);
  EXPECT_EQ(sizes(read.packets), sizes(packets));
  EXPECT_TRUE(read.packets == packets);
}

TEST(OggPacketReader, PacketsInsideOnePageAreViewsOfTheInput) {
  const Bytes bytes = stream_of({filled(19, 'h'), filled(300, 'a')});
  OggPacketReader reader(bytes);
  for (int i = 0; i < 2; ++i) {
    const auto packet = reader.next_packet();
    ASSERT_TRUE(packet && *packet);
    // The 300-byte packet takes two lacing values, 255 and 45, yet its bytes lie side by side in
    // the page body, so no copy is needed. A packet that crosses pages has a page header in
    // between and can't be one view.
    EXPECT_GE((*packet)->data(), bytes.data());
    EXPECT_LE((*packet)->data() + (*packet)->size(), bytes.data() + bytes.size());
  }
}

TEST(OggPacketReader, StopsAtBrokenPacketContinuation) {
  const Bytes bytes = stream_of(awkward_packets());
  const auto starts = page_starts(bytes);
  ASSERT_EQ(starts.size(), 4u);
  // Page 0 holds the first packet alone; page 1 ends inside the 140,000-byte
  // packet, and pages 2 and 3 continue it.
  const auto all = awkward_packets();
  // The four packets that end before the long one; a stream broken at page 2 or 3 must still
  // deliver them.
  const std::vector<Bytes> before(all.begin(), all.begin() + 4);
  struct Case {
    std::string name;
    Bytes bytes;
    std::vector<Bytes> packets;
    std::optional<OggReadError> error;
  } cases[] = {
      {"nothing", {}, {}, OggReadError::NoCapturePattern},
      {"a prefix of the capture pattern", {'O', 'g', 'g'}, {}, OggReadError::Io},
      {"three other bytes", {'O', 'x', 'g'}, {}, OggReadError::NoCapturePattern},
      {"the end of the input inside a packet", Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(starts[3])), before,
       OggReadError::Io},
      {"a continued page with no packet open",
       [&] {
         // A finished one-packet stream followed by pages 2 and 3 of the long one. Page 2 claims
         // to continue a packet, but the packet before it is complete.
         Bytes b = stream_of({filled(19, 'h')});
         b.insert(b.end(), bytes.begin() + static_cast<std::ptrdiff_t>(starts[2]), bytes.end());
         return b;
       }(),
       {filled(19, 'h')}, OggReadError::ConstraintViolated},
      {"a fresh page while a packet is open",
       [&] {
         Bytes b = bytes;
         // Clears the lowest bit of the page's flag byte, which marks a continued page. The page
         // is then resealed, as otherwise its checksum would no longer match and the test would
         // not reach the continuation rule.
         b[starts[2] + 5] &= 0xFE;
         reseal_page(b, starts[2]);
         return b;
       }(),
       before, OggReadError::ConstraintViolated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_all(c.bytes);
    EXPECT_EQ(sizes(read.packets), sizes(c.packets));
    EXPECT_TRUE(read.packets == c.packets);
    EXPECT_EQ(read.error, c.error);
  }
}

}  // namespace
}  // namespace tervanholt::transcribe
