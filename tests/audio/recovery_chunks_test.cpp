/*
 * Follows recovery audio through real temporary folders: ChunkWriter stores float samples in files
 * named by session and stamp, list_session_chunks finds them again in stamp order, and
 * encode_chunks reads them and feeds their downmix to an OggOpusEncoder. The three meet only
 * through the files on disk, so names, order and raw bytes are the contract checked here. A manual
 * clock and seeded noise make the expected stamps and samples predictable. The sample counts rest
 * on one ratio: six stored floats become one encoded sample.
 */
#include "audio/recovery_chunks.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "audio/conversions.h"
#include "audio/recording_file.h"
#include "support/requirement.h"
#include "temp_dir.h"

namespace tervanholt::audio {
namespace {

using test::TempDir;
using test::TinyFilesystem;
using Samples = std::vector<float>;
// Stamps are milliseconds since the Unix epoch, so a chunk's expected name can be computed from
// this value.
constexpr std::int64_t NOW_MS = 1'700'000'000'000;

// Stands still until a test moves it. It is shared so that a test can keep a handle and change the
// time while a writer is using the clock.
std::shared_ptr<base::ManualClock> manual_clock() {
  return std::make_shared<base::ManualClock>(base::Clock::UtcTime{std::chrono::milliseconds(NOW_MS)});
}

// The same length and seed give the same samples again, so a test can rebuild its input or compare
// with it exactly.
Samples noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> value(-0.5f, 0.5f);
  Samples out(n);
  for (auto& v : out) v = value(rng);
  return out;
}

// Keeps the order of the paths, since the callers check the sorting as well as the names.
std::vector<std::string> file_names(const std::vector<std::filesystem::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.filename().string());
  return out;
}

TEST(ListSessionChunks, OrdersByStampAndIgnoresOtherNames) {
  TempDir dir;
  // A stamp is an optional single sign and decimal digits that fit 64 bits. The twenty nines
  // overflow and "+-3" has two signs, so both are passed over without failing the listing.
  // "chunk_SS_2.bin" shows that the underscore after the id counts: a session whose id merely
  // begins with S is another one.
  for (const char* name : {"chunk_S_1000.bin", "chunk_S_999.bin", "chunk_S_-5.bin", "chunk_S_+7.bin",
                           "chunk_S_.bin", "chunk_S_-.bin", "chunk_S_+.bin", "chunk_S_12a.bin", "chunk_S_+-3.bin",
                           "chunk_S_99999999999999999999.bin", "chunk_S_1000.bin.tmp", "chunk_S_5.binx",
                           "chunk_S_x_1.bin", "chunk_T_1.bin", "chunk_SS_2.bin", "session_S.json",
                           "chunk_S_\xff.bin"}) {
    dir.write(name, "");
  }
  auto listed = list_session_chunks(dir.path(), "S");
  ASSERT_TRUE(listed);
  // The order is by number. Sorted as text, the same names would come out as +7, -5, 1000, 999.
  EXPECT_EQ(file_names(*listed),
            (std::vector<std::string>{"chunk_S_-5.bin", "chunk_S_+7.bin", "chunk_S_999.bin", "chunk_S_1000.bin"}));
  // The folder stays part of each result, so the list can go straight to encode_chunks.
  EXPECT_EQ((*listed)[0].parent_path(), dir.path());

  // A folder that cannot be read is an error; an empty list would look like a session without
  // audio.
  auto missing = list_session_chunks(dir / "missing", "S");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Unknown error: No such file or directory (os error 2)");
}

// Only regular files are chunks: a link would pull another file's bytes into
// the recording, a FIFO would never end. Neither is read nor counted.
TEST(ListSessionChunks, LeavesOutAnythingButRegularFiles) {
  TempDir dir;
  TempDir outside;
  outside.write_floats("secret", noise(600, 4));
  dir.write_floats("chunk_S_1.bin", noise(60, 1));
  std::filesystem::create_symlink(outside / "secret", dir / "chunk_S_2.bin");
  ASSERT_EQ(::mkfifo((dir / "chunk_S_3.bin").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "chunk_S_4.bin");
  std::filesystem::create_symlink("chunk_S_1.bin", dir / "chunk_S_5.bin");  // even a link to a chunk
  auto listed = list_session_chunks(dir.path(), "S");
  ASSERT_TRUE(listed);
  EXPECT_EQ(file_names(*listed), std::vector<std::string>{"chunk_S_1.bin"});

  OggOpusEncoder encoder(16000, 1);
  auto counts = encode_chunks(*listed, {}, encoder);
  ASSERT_TRUE(counts);
  // The 60 floats of chunk 1 give 60 / 6 = 10 samples. Following the link to "secret" would add
  // 100, and the link to chunk 1 another 10. The count of unreadable chunks stays 0 because the
  // left-out names never reach encode_chunks.
  EXPECT_EQ(counts->samples, 10u);
  EXPECT_EQ(counts->unreadable, 0u);
}

TEST(ChunkWriter, WritesRawLittleEndianFloatsWithRisingStamps) {
  TempDir dir;
  auto clock = manual_clock();
  ChunkWriter writer(dir.path(), clock);
  dir.write("chunk_S_" + std::to_string(NOW_MS + 1) + ".bin", "foreign");  // taken: must be skipped, not truncated

  std::vector<Samples> written;
  // The clock does not move here, so the writer has to raise the stamps itself: the first chunk
  // gets NOW_MS, the second finds NOW_MS + 1 taken and goes on to NOW_MS + 2, the third gets
  // NOW_MS + 3.
  for (int i = 0; i < 3; ++i) {
    written.push_back(noise(10 + i, i));
    // write_chunk wants the guard of its own writer. This one lives for a single pass, so the lock
    // is free again before the next call of lock().
    auto guard = writer.lock();
    auto path = writer.write_chunk(guard, "S", written.back());
    ASSERT_TRUE(path) << path.error();
  }
  // The next stamp must still be NOW_MS + 4. A stamp a minute back would sort the newest audio
  // before the older chunks and scramble the recording.
  clock->set_utc(base::Clock::UtcTime{std::chrono::milliseconds(NOW_MS - 60'000)});  // wall clock went back
  written.push_back(noise(4, 9));
  {
    auto guard = writer.lock();
    ASSERT_TRUE(writer.write_chunk(guard, "S", written.back()));
  }

  EXPECT_EQ(dir.read("chunk_S_" + std::to_string(NOW_MS + 1) + ".bin"), "foreign");
  struct stat st{};
  ASSERT_EQ(::stat((dir / ("chunk_S_" + std::to_string(NOW_MS) + ".bin")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // meeting audio is private
  std::vector<std::string> want;
  for (std::int64_t stamp : {NOW_MS, NOW_MS + 2, NOW_MS + 3, NOW_MS + 4}) {
    want.push_back("chunk_S_" + std::to_string(stamp) + ".bin");
  }
  auto listed = list_session_chunks(dir.path(), "S");
  ASSERT_TRUE(listed);
  auto names = file_names(*listed);
  // The foreign file has a valid chunk name and is listed whatever it contains, so it is taken out
  // before the comparison.
  names.erase(std::remove(names.begin(), names.end(), "chunk_S_" + std::to_string(NOW_MS + 1) + ".bin"), names.end());
  EXPECT_EQ(names, want);

  for (std::size_t i = 0; i < want.size(); ++i) {
    const std::string bytes = dir.read(want[i]);
    ASSERT_EQ(bytes.size(), written[i].size() * 4);
    for (std::size_t k = 0; k < written[i].size(); ++k) {
      std::uint32_t bits = 0;
      // Putting the value together by shifts fixes the byte order independently of the host: 00 00
      // 80 3F becomes 0x3F800000, which is 1.0f. The cast to unsigned char keeps bytes from 0x80
      // up from being sign-extended over the higher bits.
      for (int b = 0; b < 4; ++b) bits |= std::uint32_t(static_cast<unsigned char>(bytes[k * 4 + b])) << (8 * b);
      float value;
      std::memcpy(&value, &bits, 4);
      // Exact comparison is right here, as the floats are stored and read back without arithmetic.
      EXPECT_EQ(value, written[i][k]);
    }
  }
}

// Both writers use the same folder, but holding one's lock does not keep out users of the other.
// The call must fail and leave no file.
TEST(ChunkWriter, RefusesAForeignGuard) {
  TempDir dir;
  ChunkWriter writer(dir.path(), manual_clock());
  ChunkWriter other(dir.path(), manual_clock());
  auto foreign = other.lock();
  EXPECT_FALSE(writer.write_chunk(foreign, "S", Samples{1.0f}));
  EXPECT_TRUE(dir.names().empty());
}

TEST(ChunkWriter, ConcurrentWritersNeverCollide) {
  TempDir dir;
  ChunkWriter writer(dir.path(), manual_clock());  // time stands still: every stamp comes from the writer
  constexpr int kPerThread = 40;
  std::vector<std::jthread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto guard = writer.lock();
        // Failures are counted and checked later because a fatal assertion in a thread would only
        // leave the lambda, not the test.
        if (!writer.write_chunk(guard, "S", Samples(8, float(t)))) ++failures;
      }
    });
  }
  // Destroying a jthread joins it, so every write is finished before the counter and the folder
  // are read.
  threads.clear();
  EXPECT_EQ(failures.load(), 0);
  // Two writes sharing a stamp would leave fewer than 3 * 40 = 120 files.
  EXPECT_EQ(list_session_chunks(dir.path(), "S")->size(), 3u * kPerThread);
}

TEST(ChunkWriter, FailedWriteLeavesNoPartialChunk) {
  TempDir dir;
  TinyFilesystem tiny(dir.path());
  REQUIRE_AVAILABLE(tiny.mounted(), "a tmpfs of its own", "mounting one needs root");
  ChunkWriter writer(dir.path(), manual_clock());
  const Samples large(1 << 20, 0.25f);  // 4 MiB into 1 MiB
  {
    auto guard = writer.lock();
    auto r = writer.write_chunk(guard, "S", large);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "No space left on device (os error 28)");
  }
  // A short chunk left here would later be listed and encoded as if it were whole.
  EXPECT_TRUE(dir.names().empty());

  // A finished recording that does not fit is not left half-written either.
  const std::vector<std::uint8_t> bytes(2 << 20, 7);
  auto r = write_new_recording(dir.path(), "recording_", 1, bytes);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No space left on device (os error 28)");
  EXPECT_TRUE(dir.names().empty());

  // The space is usable again afterwards.
  auto guard = writer.lock();
  EXPECT_TRUE(writer.write_chunk(guard, "S", Samples(1000, 0.5f)));
}

TEST(EncodeChunks, CountsSamplesAndUnreadableChunks) {
  TempDir dir;
  dir.write_floats("chunk_S_1.bin", noise(18, 1));
  std::filesystem::create_directory(dir / "chunk_S_2.bin");  // unreadable
  // A FIFO would block the read and a device would never end: both unreadable.
  ASSERT_EQ(::mkfifo((dir / "chunk_S_5.bin").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir / "chunk_S_6.bin");
  // The paths are given by hand because list_session_chunks would leave out all but the first.
  const std::vector<std::filesystem::path> chunks{dir / "chunk_S_1.bin", dir / "chunk_S_2.bin",
                                                  dir / "chunk_S_3.bin" /* vanished */, dir / "chunk_S_5.bin",
                                                  dir / "chunk_S_6.bin"};
  const Samples tail = noise(6, 2);
  OggOpusEncoder encoder(16000, 1);
  auto counts = encode_chunks(chunks, tail, encoder);
  ASSERT_TRUE(counts);
  // 18 floats from the chunk and 6 from the tail make 24 / 6 = 4 samples. Unreadable chunks are
  // counted and passed over, and the audio around them is still encoded.
  EXPECT_EQ(counts->samples, 4u);
  EXPECT_EQ(counts->unreadable, 4u);
  EXPECT_TRUE(encoder.finalize());

  // 4,001 bytes are 1,000 floats; the odd byte is ignored.
  std::string odd(4001, '\0');
  dir.write("chunk_S_4.bin", odd);
  OggOpusEncoder second(16000, 1);
  const std::vector<std::filesystem::path> one{dir / "chunk_S_4.bin"};
  auto r = encode_chunks(one, {}, second);
  ASSERT_TRUE(r);
  // 1,000 floats make 166 samples; the last four do not fill a group of six.
  EXPECT_EQ(r->samples, 1000u / 6);
  EXPECT_EQ(r->unreadable, 0u);
}

TEST(EncodeChunks, ChunkBoundariesDoNotChangeTheFile) {
  TempDir dir;
  // The length is 6 * 33,333 + 5, so the take does not end on a whole group either.
  const Samples audio = noise(200'003, 5);

  // Reference: the whole take downmixed and encoded in one go.
  DownmixCarry carry;
  Samples mono;
  downmix_to_16k_mono(carry, audio, mono);
  OggOpusEncoder reference(16000, 1);
  ASSERT_TRUE(reference.encode(mono));
  const auto want = reference.finalize().value();

  // The same take as chunks of odd sizes plus a tail.
  std::mt19937 rng(8);
  std::uniform_int_distribution<std::size_t> piece(1, 40'000);
  std::vector<std::filesystem::path> chunks;
  std::size_t at = 0;
  // The tail starts at 199,226 = 6 * 33,204 + 2, in the middle of a group: two floats from the
  // chunks must be joined with the first four of the tail.
  const std::size_t tail_start = audio.size() - 777;
  while (at < tail_start) {
    // The minimum ends the last chunk exactly at the tail, and a piece of at least one float keeps
    // the loop moving.
    const std::size_t n = std::min(piece(rng), tail_start - at);
    const std::string name = "chunk_S_" + std::to_string(chunks.size()) + ".bin";
    dir.write_floats(name, std::span(audio).subspan(at, n));
    chunks.push_back(dir / name);
    at += n;
  }
  OggOpusEncoder encoder(16000, 1);
  auto counts = encode_chunks(chunks, std::span(audio).subspan(tail_start), encoder);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->samples, mono.size());
  // Equal bytes prove more than equal counts: floats dropped or shifted at a chunk boundary would
  // change the encoded audio.
  EXPECT_EQ(encoder.finalize().value(), want);
}

TEST(EncodeChunks, StopsAtTheFirstEncoderError) {
  TempDir dir;
  dir.write_floats("chunk_S_1.bin", noise(6 * 1000, 3));
  // Construction itself reports nothing; the unsupported layout comes back as the error of
  // encode_chunks. Unlike an unreadable chunk, it ends the call.
  OggOpusEncoder broken(16000, 3);  // no such channel layout
  const std::vector<std::filesystem::path> chunks{dir / "chunk_S_1.bin"};
  auto r = encode_chunks(chunks, {}, broken);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Recording error: unsupported channel count for Opus: 3");
}

}  // namespace
}  // namespace tervanholt::audio
