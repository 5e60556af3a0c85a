/*
 * Checks write_wav by reading back the bytes it leaves on disk. Small helpers decode the file
 * independently of the writer, and sox serves as an outside reader of the format. The remaining
 * tests cover file permissions, the wording of failures and the limit on the number of samples.
 * Each test works in a temporary folder of its own, but the umask is shared by the whole process,
 * so the test that changes it has to put it back.
 */
#include "transcribe/wav_writer.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/temp_dir.h"

namespace tervanholt::transcribe {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A file that can't be opened yields an empty vector, which the callers' comparisons then reject.
Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::uint32_t le32(const Bytes& b, std::size_t at) {
  // The top byte is widened to unsigned before the shift, because shifted by 24 as an int it could
  // reach the sign bit. The caller makes sure that four bytes exist at this offset.
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

std::vector<std::int16_t> data_of(const Bytes& b) {
  std::vector<std::int16_t> out;
  // Samples begin after the 44-byte header, low byte first. Bytes 01 80 form 0x8001, which the
  // cast turns into -32767. A lone last byte would be ignored, so the caller checks the file size
  // first.
  for (std::size_t at = 44; at + 1 < b.size(); at += 2) {
    out.push_back(static_cast<std::int16_t>(b[at] | b[at + 1] << 8));
  }
  return out;
}

std::string message_of(const std::expected<void, TranscribeError>& result) {
  // A success returns a text that matches no expected detail, so an unexpected success shows up as
  // a readable mismatch.
  if (result) return "(written)";
  EXPECT_EQ(result.error().kind, TranscribeError::Kind::Io);
  return result.error().detail;
}

TEST(WriteWav, NoSamplesGiveTheHeaderAlone) {
  test::TempDir dir;
  ASSERT_TRUE(write_wav(dir / "empty.wav", {}));
  // The size at byte 4 counts what follows it: 44 bytes of header less the first 8 gives 36. The
  // last four bytes are the data size, 0 here.
  const Bytes want = {'R', 'I', 'F', 'F', 36, 0, 0, 0,  'W', 'A',  'V', 'E', 'f', 'm', 't', ' ',
                      16,  0,   0,   0,   1,  0, 1, 0,  0x80, 0x3E, 0,   0,   0,   0x7D, 0,  0,
                      2,   0,   16,  0,   'd', 'a', 't', 'a', 0,   0,    0,   0};
  EXPECT_EQ(read_file(dir / "empty.wav"), want);
}

TEST(WriteWav, SamplesAreClampedScaledAndTruncated) {
  // Values are clamped to the range -1 to 1, multiplied by 32767 and cut toward zero: 0.5 gives
  // 16383.5 and is stored as 16383, and -0.5 gives -16383. NaN becomes silence. The lowest result
  // is -32767, not -32768.
  const struct {
    float in;
    std::int16_t out;
  } table[] = {
      {1.5f, 32767},     {-2.0f, -32767},  {0.5f, 16383},   {-0.5f, -16383},
      {std::nanf(""), 0}, {1.0f, 32767},   {-1.0f, -32767}, {0.0f, 0},
      {1e-5f, 0},        {-1e-5f, 0},      {std::numeric_limits<float>::infinity(), 32767},
      {-std::numeric_limits<float>::infinity(), -32767},
  };
  // Enough samples to fill the write buffer several times over.
  std::vector<float> samples;
  std::vector<std::int16_t> want;
  // Twelve rows repeated 1000 times make 12,000 samples, so the data size must be 24,000 and the
  // outer size 24,036.
  for (int round = 0; round < 1000; ++round) {
    for (const auto& row : table) {
      samples.push_back(row.in);
      want.push_back(row.out);
    }
  }
  test::TempDir dir;
  ASSERT_TRUE(write_wav(dir / "clamp.wav", samples));
  const Bytes file = read_file(dir / "clamp.wav");
  ASSERT_EQ(file.size(), 44 + 2 * samples.size());
  EXPECT_EQ(le32(file, 4), 36 + 2 * samples.size());
  EXPECT_EQ(le32(file, 40), 2 * samples.size());
  EXPECT_EQ(data_of(file), want);
}

TEST(WriteWav, SoxReadsTheFile) {
  test::TempDir dir;
  const auto path = dir / "tone.wav";
  std::vector<float> samples(16'000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(0.5 * std::sin(i * 0.1));
  ASSERT_TRUE(write_wav(path, samples));

  // Needs sox on the machine. Its error output is merged into the pipe so that a failure message
  // shows it, and the quotes keep the path as one shell word.
  FILE* pipe = ::popen(("sox --i '" + path.string() + "' 2>&1").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, pipe)) out += buf;
  EXPECT_EQ(::pclose(pipe), 0) << out;
  for (const char* line : {"Channels       : 1", "Sample Rate    : 16000", "Precision      : 16-bit",
                           "Duration       : 00:00:01.00 = 16000 samples", "16-bit Signed Integer PCM"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
}

// Meeting audio: readable by its owner only, even under a permissive umask.
TEST(WriteWav, TruncatesAnOldFileAndMakesANewOnePrivate) {
  test::TempDir dir;
  dir.write("old.wav", std::string(5000, 'x'));
  // With a mask of 0 the new file gets exactly the mode the writer asks for. The mask is restored
  // before the first ASSERT, because a failing ASSERT leaves the test at once.
  const mode_t old_mask = ::umask(0);
  const auto written = write_wav(dir / "old.wav", std::vector<float>(10, 0.25f));
  const auto fresh = write_wav(dir / "new.wav", std::vector<float>(10, 0.25f));
  ::umask(old_mask);
  ASSERT_TRUE(written);
  ASSERT_TRUE(fresh);
  // 44 bytes of header and 10 samples of 2 bytes; nothing of the old 5000 bytes may remain.
  EXPECT_EQ(std::filesystem::file_size(dir / "old.wav"), 64u);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "new.wav").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(WriteWav, FailuresAreFileErrors) {
  test::TempDir dir;
  const std::vector<float> samples(100, 0.1f);
  const struct {
    std::filesystem::path path;
    std::string detail;
  } cases[] = {
      {dir / "missing" / "x.wav", "wav: No such file or directory (os error 2)"},
      {dir.path(), "wav: Is a directory (os error 21)"},
      {std::string("x\0y.wav", 7), "wav: Invalid argument (os error 22)"},
      {"/dev/full", "wav: No space left on device (os error 28)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    EXPECT_EQ(message_of(write_wav(c.path, samples)), c.detail);
  }
}

TEST(WriteWav, RefusesMoreSamplesThanTheHeaderHoldsWithoutReadingThem) {
  // Address space for one sample too many, none of it readable.
  const std::size_t count = MAX_WAV_SAMPLES + 1;
  // Touching any of these pages would crash the test, so merely returning shows that the count was
  // checked before the samples.
  void* area = ::mmap(nullptr, count * sizeof(float), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(area, MAP_FAILED);
  test::TempDir dir;
  const auto result = write_wav(dir / "long.wav", {static_cast<const float*>(area), count});
  ::munmap(area, count * sizeof(float));
  EXPECT_EQ(message_of(result), "wav: 2147483630 samples are more than a WAV file can hold");
  // The refusal must also come before the file is created.
  EXPECT_FALSE(std::filesystem::exists(dir / "long.wav"));
}

}  // namespace
}  // namespace tervanholt::transcribe
