#include "audio/opus_encoder_ogg.h"

#include <gtest/gtest.h>

#include "ogg_pages.h"

namespace tervanholt::audio {
namespace {

using End = OggPageWriter::End;

// Packets far larger than a recording's, to reach the paging rules that short
// packets never touch: continued pages, pages on which no packet ends, and the
// end of stream on a continued page.
TEST(OggPageWriter, SpansLargePacketsAcrossPages) {
  OggPageWriter writer(0x54480001, 0);
  const std::vector<std::uint8_t> head(19, 'h');
  ASSERT_TRUE(writer.write_packet(head, 0, End::Page));
  // 4,000 bytes take 16 lacing values: the 16th packet crosses the 255 mark.
  const std::vector<std::uint8_t> medium(4000, 'm');
  for (std::uint64_t k = 1; k <= 16; ++k) ASSERT_TRUE(writer.write_packet(medium, 960 * k, End::Normal));
  // 70,000 bytes need 275 lacing values of 255: one page carries no packet end.
  const std::vector<std::uint8_t> huge(70'000, 'x');
  ASSERT_TRUE(writer.write_packet(huge, 960 * 17, End::Stream));

  const auto bytes = writer.take_bytes();
  std::string why;
  const auto file = test::parse_ogg(bytes, &why);
  ASSERT_TRUE(file) << why;

  // Page 1: 15 packets of 16 values and 15 values of the 16th. Page 2 (continued):
  // the 16th packet's last value, then 254 values of the huge one. Page 3
  // (continued, end of stream): the huge packet's remaining 21 values.
  struct Want {
    std::uint8_t flags;
    std::int64_t granule;
    std::size_t lacing;
  } want[] = {
      {0x02, 0, 1},
      {0x00, 960 * 15, 255},
      {0x01, 960 * 16, 255},
      {0x05, 960 * 17, 21},
  };
  ASSERT_EQ(file->pages.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(file->pages[i].flags, want[i].flags);
    EXPECT_EQ(file->pages[i].granule, want[i].granule);
    EXPECT_EQ(file->pages[i].lacing.size(), want[i].lacing);
    EXPECT_EQ(file->pages[i].sequence, i);
    EXPECT_EQ(file->pages[i].stored_crc, file->pages[i].computed_crc);
  }
  ASSERT_EQ(file->packets.size(), 18u);
  EXPECT_EQ(file->packets[16], medium);
  EXPECT_EQ(file->packets[17], huge);
}

TEST(OggPageWriter, PageWithoutAPacketEndCarriesNoGranule) {
  OggPageWriter writer(7, 0);
  ASSERT_TRUE(writer.write_packet(std::vector<std::uint8_t>(19, 'h'), 0, End::Page));
  // 600 lacing values: pages of 255, 255 (no end on either) and 90.
  const std::vector<std::uint8_t> huge(255 * 599 + 10, 'x');
  ASSERT_TRUE(writer.write_packet(huge, 960, End::Stream));
  const auto bytes = writer.take_bytes();
  const auto file = test::parse_ogg(bytes);
  ASSERT_TRUE(file);
  ASSERT_EQ(file->pages.size(), 4u);
  EXPECT_EQ(file->pages[1].flags, 0x00);
  EXPECT_EQ(file->pages[1].granule, -1);
  EXPECT_EQ(file->pages[2].flags, 0x01);
  EXPECT_EQ(file->pages[2].granule, -1);
  EXPECT_EQ(file->pages[3].flags, 0x05);
  EXPECT_EQ(file->pages[3].granule, 960);
  EXPECT_EQ(file->pages[3].lacing.size(), 90u);
}

}  // namespace
}  // namespace tervanholt::audio
