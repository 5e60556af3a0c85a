// The bridge reads the worker's WAV files and refuses what it cannot decode.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>

#include "bridges/speech_transcribe/wav_source.h"
#include "speech_files.h"
#include "support/process.h"

namespace {

using namespace tervanholt::speech_test;
using tervanholt::speech_bridge::WavSource;

// gtest builds a new fixture object for each test, so every test has its own TempHome and file
// names can't clash between tests.
class WavSourceTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return home_.path() + "/" + name; }
  tervanholt::test_support::TempHome home_;
};

TEST_F(WavSourceTest, ReadsEverySampleInBlocks) {
  std::vector<std::int16_t> samples(4000);
  // Runs from -14000 to 3999 * 7 - 14000 = 13993: within 16 bits, of both signs and without a
  // repeat, so a lost, doubled or swapped block shows in the comparison.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(i * 7 - 14000);
  write_wav_file(path("a.wav"), samples);
  auto source = WavSource::open(path("a.wav").c_str());
  ASSERT_TRUE(source) << source.error();
  EXPECT_EQ(source->frames(), samples.size());
  std::vector<std::int16_t> back;
  std::array<std::int16_t, 1600> block{};
  // With full blocks the 4000 samples come as 1600, 1600 and 800. A read of 0 is the end of the
  // data, not an error.
  while (true) {
    auto got = source->read(block);
    ASSERT_TRUE(got) << got.error();
    if (*got == 0) break;
    // Only the first *got samples belong to this read; after a short one the rest of the block can
    // still hold older samples.
    back.insert(back.end(), block.begin(), block.begin() + *got);
  }
  EXPECT_EQ(back, samples);
}

TEST_F(WavSourceTest, SkipsOtherChunksAndCountsOnlyWhatTheFileHolds) {
  // A LIST chunk (odd length, padded) before the data, and a data size field
  // far past the end of the file, as a writer that never patched it leaves.
  std::string bytes = wav_header(0);
  // Keeps the 12-byte RIFF header and the 24-byte format chunk and drops the data chunk's header,
  // so that another chunk can come first.
  bytes.resize(36);
  bytes += "LIST";
  // The size of 3 leaves out the pad byte, though 4 bytes follow. A reader that moves on by only 3
  // lands on the pad and misses "data".
  put_le(bytes, 3, 4);
  bytes += std::string("abc\0", 4);
  bytes += "data";
  put_le(bytes, 0xFFFFFFFFu, 4);
  bytes += sample_bytes({1, 2, 3});
  bytes += '\x7f';  // half a sample
  write_file(path("b.wav"), bytes);
  auto source = WavSource::open(path("b.wav").c_str());
  ASSERT_TRUE(source) << source.error();
  // Seven bytes follow the data header: 7 / 2 gives 3 whole samples, and the odd byte is not
  // counted.
  EXPECT_EQ(source->frames(), 3u);
  std::array<std::int16_t, 8> block{};
  auto got = source->read(block);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 3u);
  EXPECT_EQ(block[2], 3);
}

TEST_F(WavSourceTest, RefusesWhatIsNotSixteenKilohertzMonoPcm) {
  // The first three rows each change one property of the header, and the error names everything
  // that was found. The explicit length of 20 keeps the zero bytes of dataonly.wav.
  const struct {
    std::string name;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"stereo.wav", wav_header(0, 2), "the audio file holds 2 channel(s) of 16-bit audio at 16000 Hz (format 1); 16 kHz mono 16-bit PCM is needed"},
      {"rate.wav", wav_header(0, 1, 44100), "the audio file holds 1 channel(s) of 16-bit audio at 44100 Hz (format 1); 16 kHz mono 16-bit PCM is needed"},
      {"bits.wav", wav_header(0, 1, 16000, 8), "the audio file holds 1 channel(s) of 8-bit audio at 16000 Hz (format 1); 16 kHz mono 16-bit PCM is needed"},
      {"ogg.wav", "OggS\0\0\0\0\0\0\0\0\0\0", "the audio file is not a WAV file"},
      {"empty.wav", "", "the audio file is not a WAV file"},
      {"nodata.wav", wav_header(0).substr(0, 36), "the audio file is not a WAV file (no data chunk)"},
      {"dataonly.wav", std::string("RIFF\0\0\0\0WAVEdata\0\0\0\0", 20), "the audio file is not a WAV file (data before format)"},
  };
  for (const auto& c : cases) {
    write_file(path(c.name), c.bytes);
    auto source = WavSource::open(path(c.name).c_str());
    ASSERT_FALSE(source) << c.name;
    EXPECT_EQ(source.error(), c.error) << c.name;
  }
  auto folder = WavSource::open(home_.path().c_str());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "the audio path is not a regular file");
  // A FIFO nobody writes to is refused at once instead of holding the open.
  ASSERT_EQ(::mkfifo(path("fifo.wav").c_str(), 0600), 0);
  auto fifo = WavSource::open(path("fifo.wav").c_str());
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error(), "the audio path is not a regular file");
}

}  // namespace
