/*
 * Encodes generated speech-like samples with OggOpusEncoder and checks the finished file in three
 * ways: by its pages and packets through parse_ogg, by decoding it with libopusfile, and by
 * running the opusinfo tool. Samples go in through encode in pieces of any size, and finalize pads
 * the last frame and hands back the bytes. Most tests share signal for input and encode_all for
 * the round trip. A frame is 20 ms, which is 320 samples per channel at 16 kHz and 960 granule
 * units at 48 kHz.
 */
#include "audio/opus_encoder.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>

#include <sys/wait.h>

#include <gtest/gtest.h>
#include <opus/opusfile.h>

#include "ogg_pages.h"

namespace tervanholt::audio {
namespace {

using test::parse_ogg;

// A voice-like test signal: a few harmonics plus a little noise.
std::vector<float> signal(std::size_t n, unsigned seed = 1) {
  // A fixed seed gives the same samples on each call, which the byte comparisons rely on.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> noise(-0.02f, 0.02f);
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    out[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 180 * t) + 0.1 * std::sin(2 * M_PI * 540 * t)) +
             noise(rng);
  }
  return out;
}

// A failed encode is reported here without ending the test; the caller then gets an empty vector,
// which parses as a file with no pages.
std::vector<std::uint8_t> encode_all(std::span<const float> samples, std::uint8_t channels = 1) {
  OggOpusEncoder encoder(16000, channels);
  EXPECT_TRUE(encoder.encode(samples).has_value());
  auto bytes = encoder.finalize();
  EXPECT_TRUE(bytes.has_value()) << bytes.error().message();
  return bytes ? *bytes : std::vector<std::uint8_t>{};
}

TEST(OggOpusEncoder, PageLayoutForTakeLengths) {
  // No samples still give one packet, and 321 samples need a second, padded one. Each packet here
  // takes one lacing value and a page holds 255 of them, so the 256th packet opens a fourth page.
  // Two of the pages are headers.
  struct Case {
    std::size_t samples;
    std::size_t packets;
    std::size_t pages;
  } cases[] = {
      {0, 1, 3}, {320, 1, 3}, {321, 2, 3}, {255 * 320, 255, 3}, {256 * 320, 256, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.samples);
    const auto bytes = encode_all(signal(c.samples));
    std::string why;
    const auto file = parse_ogg(bytes, &why);
    ASSERT_TRUE(file) << why;
    ASSERT_EQ(file->pages.size(), c.pages);
    ASSERT_EQ(file->packets.size(), c.packets + 2);

    std::size_t ended = 0;
    for (std::size_t i = 0; i < file->pages.size(); ++i) {
      const auto& page = file->pages[i];
      SCOPED_TRACE(i);
      EXPECT_EQ(page.serial, 0x54480001u);
      EXPECT_EQ(page.sequence, i);
      EXPECT_EQ(page.stored_crc, page.computed_crc);
      // The first page carries the beginning-of-stream flag and the last one the end-of-stream
      // flag; no page starts with a continued packet.
      const std::uint8_t want_flags = i == 0 ? 0x02 : i + 1 == file->pages.size() ? 0x04 : 0x00;
      EXPECT_EQ(page.flags, want_flags);
      EXPECT_GE(page.packets_ending, 1u);
      if (i < 2) {
        EXPECT_EQ(page.granule, 0);
        EXPECT_EQ(page.lacing.size(), 1u);  // the header packet alone
      } else {
        // The granule counts the 48 kHz samples up to the last packet ending on the page: 255
        // packets give 255 * 960 = 244,800.
        ended += page.packets_ending;
        EXPECT_EQ(page.granule, static_cast<std::int64_t>(960 * ended));
        EXPECT_LE(page.lacing.size(), 255u);
      }
    }
    EXPECT_EQ(ended, c.packets);
    if (c.packets >= 255) {
      EXPECT_EQ(file->pages[2].lacing.size(), 255u);
    }

    const auto& head = file->packets[0];
    // After the name come version 1, one channel, pre-skip 0, the input rate 0x3E80 = 16000, gain
    // 0 and mapping family 0, with the numbers lowest byte first.
    const std::vector<std::uint8_t> want_head{'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 1, 0, 0,
                                              0x80, 0x3E, 0, 0, 0, 0, 0};
    EXPECT_EQ(head, want_head);
    const std::string tags(file->packets[1].begin(), file->packets[1].end());
    // The length is given because the text holds NUL bytes: 8 for the name, 4 for the vendor
    // length, 10 for the vendor and 4 for a comment count of 0.
    EXPECT_EQ(tags, std::string("OpusTags\x0A\0\0\0Tervanholt\0\0\0\0", 26));
  }
}

TEST(OggOpusEncoder, SplitInputGivesIdenticalBytes) {
  const auto samples = signal(960);
  const auto whole = encode_all(samples);
  OggOpusEncoder split(16000, 1);
  std::span<const float> s(samples);
  // The first two pieces add up to exactly one frame of 320, and the third brings two whole frames
  // at once.
  ASSERT_TRUE(split.encode(s.subspan(0, 1)));
  ASSERT_TRUE(split.encode(s.subspan(1, 319)));
  ASSERT_TRUE(split.encode(s.subspan(320, 640)));
  EXPECT_EQ(split.finalize().value(), whole);

  // Random pieces, zero-length ones included, across many frames.
  const auto longer = signal(20'011, 7);
  const auto reference = encode_all(longer);
  std::mt19937 rng(3);
  std::uniform_int_distribution<std::size_t> piece(0, 900);
  OggOpusEncoder pieces(16000, 1);
  // Only this encoder reserves space, so the comparison also shows that reserving leaves the bytes
  // unchanged.
  pieces.reserve_for(longer.size());
  std::span<const float> rest(longer);
  while (!rest.empty()) {
    const auto n = std::min(piece(rng), rest.size());
    ASSERT_TRUE(pieces.encode(rest.subspan(0, n)));
    rest = rest.subspan(n);
  }
  EXPECT_EQ(pieces.finalize().value(), reference);
}

struct OpusFileCloser {
  void operator()(OggOpusFile* f) const { op_free(f); }
};

TEST(OggOpusEncoder, DecodesBackToTheTakeRoundedUpToWholeFrames) {
  for (std::uint8_t channels : {1, 2}) {
    SCOPED_TRACE(int(channels));
    const std::size_t frames = 16'100;  // 50.3 frames of 20 ms: decodes as 51
    const auto bytes = encode_all(signal(frames * channels), channels);
    int error = 0;
    // libopusfile reads from this memory without copying it, so bytes is declared first and
    // outlives the file.
    std::unique_ptr<OggOpusFile, OpusFileCloser> file(op_open_memory(bytes.data(), bytes.size(), &error));
    ASSERT_TRUE(file) << error;
    const OpusHead* head = op_head(file.get(), -1);
    EXPECT_EQ(head->channel_count, channels);
    EXPECT_EQ(head->input_sample_rate, 16000u);
    EXPECT_EQ(head->pre_skip, 0u);
    EXPECT_STREQ(op_tags(file.get(), -1)->vendor, "Tervanholt");
    // 16,100 / 320 = 50.3, so the last frame is padded and the total is 51 * 960 = 48,960 samples
    // per channel.
    EXPECT_EQ(op_pcm_total(file.get(), -1), 51 * 960);

    // Room for the longest Opus packet, 120 ms at 48 kHz, in two channels.
    std::vector<float> pcm(5760 * 2);
    long long decoded = 0;
    for (;;) {
      const int n = op_read_float(file.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr);
      // Negative results are error codes; stopping here keeps them out of the sum. Positive ones
      // count samples per channel, so both channel counts reach the same total.
      ASSERT_GE(n, 0);
      if (n == 0) break;
      decoded += n;
    }
    EXPECT_EQ(decoded, 51 * 960);
  }
}

TEST(OggOpusEncoder, OpusinfoAcceptsTheFile) {
  // The process id keeps test runs at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("th_opusinfo_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "take.ogg";
  // 12 s are 600 packets, laid out as audio pages of 255, 255 and 90.
  const auto bytes = encode_all(signal(16000 * 12));  // spans several audio pages
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // opusinfo opens the file.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  // Error output is joined to normal output, so the checks below see both.
  const std::string command = "opusinfo '" + path.string() + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[512];
  while (std::fgets(buf, sizeof buf, pipe)) output += buf;
  // Waits for opusinfo to exit, so the directory is removed only once the tool is done with it.
  const int status = ::pclose(pipe);
  std::filesystem::remove_all(dir);
  // opusinfo exits with 1 whenever it printed a warning, so the lines decide.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << output;
  EXPECT_NE(output.find("Logical stream 1 ended"), std::string::npos) << output;
  // The format fixes pre-skip 0 and pages of 5.1 s, which opusinfo remarks on;
  // any other warning is a fault.
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("WARNING") == std::string::npos) continue;
    const bool known = line.find("Implausibly low preskip") != std::string::npos ||
                       line.find("high muxing delay") != std::string::npos;
    EXPECT_TRUE(known) << line;
  }
  EXPECT_EQ(output.find("ERROR"), std::string::npos) << output;
  EXPECT_NE(output.find("Total data length"), std::string::npos) << output;
}

TEST(OggOpusEncoder, UnsupportedChannelCountsFail) {
  const std::string want = "Recording error: unsupported channel count for Opus: 3";
  {
    OggOpusEncoder encoder(16000, 3);
    // With 3 channels a frame takes 960 samples, so the channel count is refused only when the
    // 960th arrives.
    EXPECT_TRUE(encoder.encode(signal(959)));  // no complete frame yet
    auto r = encoder.encode(signal(1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), want);
  }
  {
    OggOpusEncoder encoder(16000, 3);
    EXPECT_TRUE(encoder.encode(signal(10)));
    // Here finalize meets the refusal, as it has to encode the 10 samples left over.
    auto r = encoder.finalize();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), want);
  }
  {
    // No frame can ever be complete with 0 channels: fail at once, never spin.
    OggOpusEncoder encoder(16000, 0);
    auto r = encoder.encode(signal(5));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Recording error: unsupported channel count for Opus: 0");
  }
}

TEST(OggOpusEncoder, LibopusRefusalsNameTheFunction) {
  // libopus takes 8, 12, 16, 24 or 48 kHz. The constructor cannot report the refusal, so it comes
  // back from finalize, which needs an encoder even without samples.
  OggOpusEncoder encoder(44100, 1);
  auto r = encoder.finalize();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Recording error: opus init: opus_encoder_create: invalid argument");
}

TEST(OggOpusEncoder, NonFiniteSamplesStillGiveAValidFile) {
  std::vector<float> samples = signal(3200);
  for (std::size_t i = 0; i < samples.size(); i += 7) samples[i] = std::numeric_limits<float>::quiet_NaN();
  // 5 is not a multiple of 7, so the infinity stands beside the NaNs and replaces none.
  samples[5] = std::numeric_limits<float>::infinity();
  const auto bytes = encode_all(samples);
  const auto file = parse_ogg(bytes);
  ASSERT_TRUE(file);
  // Two header packets and 3200 / 320 = 10 audio packets: bad samples do not cost a frame.
  EXPECT_EQ(file->packets.size(), 2u + 10u);
}

}  // namespace
}  // namespace tervanholt::audio
