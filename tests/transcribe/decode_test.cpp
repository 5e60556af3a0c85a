/*
 * Feeds the decoder Ogg Opus files built in memory and checks sample counts, sound and error
 * texts. Intact recordings must give whole packets and the same tone. A table of damaged files
 * then tells apart three outcomes: an error, a result with one early-end warning, and a full
 * result without a warning. Many of these are changed copies of one clean recording, and the
 * expected counts rely on its page layout.
 */
#include "transcribe/decode.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <opus/opus.h>

#include "capture/log_capture.h"
#include "recordings.h"

namespace tervanholt::transcribe {
namespace {

using transcribe_test::Bytes;
using transcribe_test::packets_of;
using transcribe_test::page_starts;
using transcribe_test::record;
using transcribe_test::record_packets;
using transcribe_test::restream;
using transcribe_test::tone;

constexpr const char* LOG_TARGET = "tervanholt_lib::transcribe::decode";

std::string decode_error(const std::expected<std::vector<float>, TranscribeError>& result) {
  if (result) return "(decoded)";
  EXPECT_EQ(result.error().kind, TranscribeError::Kind::Decode);
  return result.error().detail;
}

TEST(DecodeOggOpus, RecorderFilesDecodeToWholeFrames) {
  // 0 samples still make one silent packet; 256 packets and more need a second audio page.
  struct Case {
    std::size_t samples;
    // A partial packet is filled up: 16,000 samples are exactly 50 packets of 320, while 256 * 320
    // + 5 need a 257th.
    std::size_t packets;
  } cases[] = {{0, 1}, {1, 1}, {16'000, 50}, {256 * 320 + 5, 257}, {600 * 320, 600}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.samples);
    const auto decoded = decode_ogg_opus(record(tone(c.samples)));
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(decoded->size(), c.packets * 320);
    // Equal capacity means that the result holds on to no unused memory.
    EXPECT_EQ(decoded->capacity(), decoded->size());
  }
}

TEST(DecodeOggOpus, ToneKeepsFrequencyAndLevel) {
  const auto input = tone(32'000, 440.0, 0.5);
  const auto decoded = decode_ogg_opus(record(input));
  ASSERT_TRUE(decoded);
  // 32,000 samples fill exactly 100 packets, so no padding lengthens the result.
  ASSERT_EQ(decoded->size(), input.size());

  // Away from the start (the codec's delay and its settling) and the end.
  const std::size_t from = 3'200, to = 28'800;
  double energy = 0.0;
  std::size_t rising = 0;
  for (std::size_t i = from; i < to; ++i) {
    const float x = (*decoded)[i];
    energy += static_cast<double>(x) * x;
    // Counts one upward zero crossing per period: 440 Hz over these 1.6 seconds gives about 704,
    // and one crossing more or less shifts the result by 0.625 Hz.
    rising += (*decoded)[i - 1] < 0.0f && x >= 0.0f;
  }
  const double rms = std::sqrt(energy / static_cast<double>(to - from));
  // A sine of amplitude 0.5 has an rms of about 0.354, which is 0 dB here; 1 dB either way is
  // roughly 12 percent.
  const double level_db = 20.0 * std::log10(rms / (0.5 / std::sqrt(2.0)));
  EXPECT_LT(std::abs(level_db), 1.0) << "rms " << rms;
  const double hz = static_cast<double>(rising) * 16'000.0 / static_cast<double>(to - from);
  EXPECT_NEAR(hz, 440.0, 3.0);

  // The waveform itself comes back, shifted by the codec's delay.
  double best = 0.0;
  // Lags up to 399 samples cover about 25 ms. The window starts at 3,200, so i - lag stays
  // positive.
  for (std::size_t lag = 0; lag < 400; ++lag) {
    double xy = 0.0, xx = 0.0, yy = 0.0;
    for (std::size_t i = from; i < to; ++i) {
      xy += static_cast<double>(input[i - lag]) * (*decoded)[i];
      xx += static_cast<double>(input[i - lag]) * input[i - lag];
      yy += static_cast<double>((*decoded)[i]) * (*decoded)[i];
    }
    // Divided by both energies, so a change of level does not lower the score; 1 is an exact copy
    // up to scale.
    best = std::max(best, xy / std::sqrt(xx * yy));
  }
  EXPECT_GT(best, 0.95);
}

// 20 ms packets from the recorder; packets of other lengths straight from libopus.
std::vector<Bytes> opus_packets(std::size_t count, int frame_samples) {
  int error = 0;
  OpusEncoder* encoder = opus_encoder_create(16000, 1, OPUS_APPLICATION_VOIP, &error);
  EXPECT_EQ(error, OPUS_OK);
  std::vector<Bytes> packets;
  const auto input = tone(count * static_cast<std::size_t>(frame_samples));
  for (std::size_t k = 0; k < count; ++k) {
    Bytes packet(4000);
    const int n = opus_encode_float(encoder, input.data() + k * frame_samples, frame_samples, packet.data(), 4000);
    EXPECT_GT(n, 0);
    // A failed encode returns a negative code, which would turn into a huge size here.
    packet.resize(static_cast<std::size_t>(std::max(n, 0)));
    packets.push_back(std::move(packet));
  }
  opus_encoder_destroy(encoder);
  return packets;
}

struct Damaged {
  std::string name;
  Bytes bytes;
  std::optional<std::string> error;  // else it decodes
  std::size_t samples = 0;
  std::string warning;          // the reader's text in the early-end warning, if any
  bool prefix_of_clean = false;  // the samples are the first ones of the undamaged file
};

std::vector<Damaged> damaged_inputs(const Bytes& clean) {
  // `clean` has 600 packets: header pages 0 and 1, audio pages of 255, 255 and 90 packets.
  const auto starts = page_starts(clean);
  EXPECT_EQ(starts.size(), 5u);
  const auto packets = packets_of(clean);
  const auto changed = [&](auto change) {
    Bytes b = clean;
    change(b);
    return b;
  };
  const auto with_packets = [&](std::size_t audio, auto change) {
    // The first two packets are the headers, so audio packet n, counted from 0, is p[2 + n] in the
    // changes below.
    std::vector<Bytes> p(packets.begin(), packets.begin() + 2 + static_cast<std::ptrdiff_t>(audio));
    change(p);
    return restream(p);
  };
  const Bytes head = packets[0], tags = packets[1];
  Bytes vorbis_id = {1, 'v', 'o', 'r', 'b', 'i', 's', 0, 0, 0, 0, 1, 0x80, 0xBB, 0, 0};
  vorbis_id.resize(30, 0);

  // A valid packet grown past one page's last lacing values by padding.
  Bytes padded = packets[2];
  // 300 bytes need two lacing values, 255 and 45. Placed at p[2 + 254], the packet takes the last
  // of a page's 255 values with its first and runs on into the next page.
  padded.resize(300);
  EXPECT_EQ(opus_packet_pad(padded.data(), static_cast<opus_int32>(packets[2].size()), 300), OPUS_OK);
  // Code 3 in the low two bits of the first byte says that a frame count follows; a count of 0 is
  // invalid.
  Bytes bad_code3 = {static_cast<std::uint8_t>((packets[2][0] & 0xFC) | 3), 0};

  const auto sixty = opus_packets(3, 960);
  // Packets are numbered from the first header, so p[4], the third audio packet, is reported as 4.
  const std::string corrupted = fmt::format("opus packet 4: opus_decode_float: {}", opus_strerror(OPUS_INVALID_PACKET));

  // Expected lengths follow the pages: a cut in the last page leaves 255 + 255 = 510 packets,
  // damage in the page before it 255. A lost packet is an empty one and still takes up time, as
  // long as the packet before it where there is one: three packets of 60 ms and two lost give 5 *
  // 960 samples.
  return {
      {"empty", {}, "empty file"},
      {"a Vorbis stream", restream({vorbis_id, Bytes{3, 'v', 'o', 'r', 'b', 'i', 's'}, Bytes(20, 7)}),
       "not an Opus stream (no OpusHead)"},
      {"a head packet of 7 bytes", restream({Bytes(head.begin(), head.begin() + 7), tags, packets[2]}),
       "not an Opus stream (no OpusHead)"},
      {"header pages only", restream({head, tags}), "no audio in file"},
      {"cut inside the last page", Bytes(clean.begin(), clean.begin() + starts[4] + 40), {}, 510 * 320, "I/O error",
       true},
      {"cut inside the last page's header", Bytes(clean.begin(), clean.begin() + starts[4] + 10), {}, 510 * 320,
       "I/O error", true},
      {"a CRC flip in a middle page", changed([&](Bytes& b) { b[starts[3] + 100] ^= 0x01; }), {}, 255 * 320,
       "CRC32 hash mismatch", true},
      {"a page of another stream", changed([&](Bytes& b) {
         // Changes the stream's serial number, which starts at byte 14 of a page header. The page
         // is then resealed, or its checksum would be what gets it refused.
         b[starts[3] + 14] ^= 0x10;
         transcribe_test::reseal_page(b, starts[3]);
       }),
       {}, 255 * 320, "Constraint violated", true},
      {"bytes after the last page", changed([](Bytes& b) { b.insert(b.end(), {'j', 'u', 'n', 'k'}); }), {},
       600 * 320, "No Ogg capture pattern found", true},
      {"damage in the first page", changed([](Bytes& b) { b[35] ^= 0x01; }),
       "not an Ogg stream: CRC32 hash mismatch"},
      {"damage in the tags page", changed([&](Bytes& b) { b[starts[1] + 40] ^= 0x01; }),
       "not an Ogg stream: CRC32 hash mismatch"},
      {"no capture pattern", changed([](Bytes& b) { b[0] = 'X'; }), "not an Ogg stream: No Ogg capture pattern found"},
      {"stream structure version 1", changed([](Bytes& b) { b[4] = 1; }),
       "not an Ogg stream: A non zero stream structure version was passed"},
      {"the first page cut short", Bytes(clean.begin(), clean.begin() + 30), "not an Ogg stream: I/O error"},
      {"an invalid code-3 packet", with_packets(4, [&](std::vector<Bytes>& p) { p[4] = bad_code3; }), corrupted},
      {"a lost packet in the middle", with_packets(20, [](std::vector<Bytes>& p) { p[12].clear(); }), {}, 20 * 320},
      {"a lost packet first", with_packets(20, [](std::vector<Bytes>& p) { p[2].clear(); }), {}, 20 * 320},
      {"lost packets after 60 ms packets", restream({head, tags, sixty[0], sixty[1], {}, {}, sixty[2]}), {}, 5 * 960},
      {"a packet across two pages", with_packets(260, [&](std::vector<Bytes>& p) { p[2 + 254] = padded; }), {},
       260 * 320},
  };
}

TEST(DecodeOggOpus, DamagedInput) {
  const Bytes clean = record_packets(600);
  const auto reference = decode_ogg_opus(clean);
  ASSERT_TRUE(reference);
  for (const auto& c : damaged_inputs(clean)) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log(LOG_TARGET);
    const auto result = decode_ogg_opus(c.bytes);
    if (c.error) {
      EXPECT_EQ(decode_error(result), *c.error);
      EXPECT_TRUE(log.lines().empty());
      continue;
    }
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->size(), c.samples);
    EXPECT_EQ(result->capacity(), result->size());
    if (c.prefix_of_clean) {
      // Equal samples show that the damage further on did not disturb the audio before it.
      EXPECT_TRUE(std::equal(result->begin(), result->end(), reference->begin()));
    }
    if (c.warning.empty()) {
      EXPECT_TRUE(log.lines().empty());
    } else {
      EXPECT_EQ(log.count(fmt::format(
                    "warning decode_ogg_opus: stream ended early ({}); using the audio decoded so far", c.warning)),
                1u);
    }
  }
}

TEST(DecodeOggOpus, RefusesMoreSamplesThanTheLimit) {
  const Bytes file = record_packets(600);
  // The limit is inclusive: 192,000 samples pass at 192,000 and fail at 191,999.
  EXPECT_EQ(decode_ogg_opus(file, 600 * 320)->size(), 600u * 320);
  EXPECT_EQ(decode_error(decode_ogg_opus(file, 600 * 320 - 1)), "longer than 191999 samples");
  // Only what will be decoded counts: here the packets before a cut in the last page.
  const Bytes cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(page_starts(file)[4] + 40));
  // The cut leaves 510 packets, 163,200 samples, which just fit; counting the broken page as well
  // would exceed the limit.
  const auto decoded = decode_ogg_opus(cut, 510 * 320);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->size(), 510u * 320);
}

}  // namespace
}  // namespace tervanholt::transcribe
