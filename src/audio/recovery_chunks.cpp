/*
 * Stores recorded samples as raw little-endian float files and turns them back into one encoded
 * stream. ChunkWriter creates each file under a session's name and a millisecond stamp,
 * list_session_chunks finds those files and orders them by that stamp, and encode_chunks feeds
 * them, then the samples still in memory, through the downmix into the encoder. The stamp carries
 * the order of the audio, so the writer makes its stamps rise strictly even when the clock does
 * not.
 */
#include "audio/recovery_chunks.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "audio/conversions.h"
#include "audio/recovery_names.h"
#include "base/log.h"
#include "base/fd.h"
#include "base/os_error.h"

namespace tervanholt::audio {

namespace {

constexpr std::string_view LOG_TARGET = "tervanholt_lib::audio::engine";
// Attempts at a free name before a chunk write gives up; each moves the stamp on by 1 ms.
constexpr int NAME_ATTEMPTS = 1000;
// Floats per read of a chunk: 1 MiB.
constexpr std::size_t READ_BLOCK = 1 << 18;

static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big);

// The same swap serves writing and reading, as swapping twice restores the value; on a
// little-endian machine it does nothing.
void swap_to_little_endian(std::span<float> values) {
  if constexpr (std::endian::native == std::endian::big) {
    for (float& v : values) v = std::bit_cast<float>(std::byteswap(std::bit_cast<std::uint32_t>(v)));
  }
}

std::int64_t unix_ms(const base::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.utc_now().time_since_epoch()).count();
}

}  // namespace

ChunkWriter::ChunkWriter(std::filesystem::path folder, std::shared_ptr<const base::Clock> clock)
    : folder_(std::move(folder)), clock_(std::move(clock)), last_stamp_(std::numeric_limits<std::int64_t>::min()) {}

ChunkWriter::Guard ChunkWriter::lock() { return Guard(mutex_); }

std::expected<std::filesystem::path, std::string> ChunkWriter::write_chunk(const Guard& guard,
                                                                           std::string_view session_id,
                                                                           std::span<const float> samples) {
  // The guard must come from this writer's own lock(): one from another writer, or one already
  // released, would leave last_stamp_ unprotected.
  if (guard.mutex() != &mutex_ || !guard.owns_lock()) {
    return std::unexpected(std::string("chunk writer used without holding its lock"));
  }
  std::int64_t stamp = unix_ms(*clock_);
  // After stamp 1000, a clock set back to 990 yields 1001, while a clock at 5000 yields 5000. The
  // test for the maximum keeps the + 1 from overflowing.
  if (last_stamp_ != std::numeric_limits<std::int64_t>::max()) stamp = std::max(stamp, last_stamp_ + 1);

  // Declared at this level because samples and bytes point into it until the write is done.
  std::vector<float> swapped;
  if constexpr (std::endian::native == std::endian::big) {
    swapped.assign(samples.begin(), samples.end());
    swap_to_little_endian(swapped);
    samples = swapped;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(samples.data());
  const std::size_t size = samples.size_bytes();

  for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt, ++stamp) {
    const auto path = folder_ / chunk_file_name(session_id, stamp);
    // Exclusive creation never opens what is already there, a planted link included.
    base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
      // Only a taken name is worth another try, with the next stamp; other errors would come back
      // for the next name too. At the largest stamp the loop ends, since ++stamp would overflow.
      if (errno == EEXIST && stamp != std::numeric_limits<std::int64_t>::max()) continue;
      return std::unexpected(base::os_error_text(errno));
    }
    // Recorded before the write, so a stamp whose write fails is not used again and the retry gets
    // a later one.
    last_stamp_ = stamp;
    int err = base::write_all(fd.get(), bytes, size);
    // Closing can report a write error that came late, so it counts as a failed chunk; an earlier
    // write error takes precedence.
    const int close_err = fd.close();
    if (err == 0) err = close_err;
    if (err != 0) {
      // A partial chunk would be read back with these samples, which the caller
      // keeps and writes again: remove it.
      ::unlink(path.c_str());
      return std::unexpected(base::os_error_text(err));
    }
    return path;
  }
  return std::unexpected(base::os_error_text(EEXIST));
}

std::expected<std::vector<std::filesystem::path>, RecordingError> list_session_chunks(
    const std::filesystem::path& folder, std::string_view session_id) {
  auto entries = read_dir_entries(folder);
  if (!entries) return std::unexpected(RecordingError::unknown(entries.error()));
  const std::string prefix = chunk_prefix(session_id);
  constexpr std::string_view SUFFIX = ".bin";
  std::vector<std::pair<std::int64_t, std::filesystem::path>> found;
  for (const auto& [name, regular] : *entries) {
    if (!regular) continue;  // a link, FIFO or folder under a chunk's name is no chunk
    // The length test comes first so that prefix and suffix can't overlap and the subtraction
    // below can't wrap. With a prefix of 10 characters, a name of 27 leaves 27 - 10 - 4 = 13 for
    // the stamp.
    if (name.size() < prefix.size() + SUFFIX.size() || !name.starts_with(prefix) || !name.ends_with(SUFFIX)) continue;
    if (!is_valid_utf8(name)) continue;
    const auto stamp =
        parse_stamp(std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - SUFFIX.size()));
    if (!stamp) continue;
    found.emplace_back(*stamp, folder / name);
  }
  // Sorted by number and not by name: as text, 1000 would come before 999 and the audio would be
  // out of order.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::filesystem::path> paths;
  paths.reserve(found.size());
  for (auto& [stamp, path] : found) paths.push_back(std::move(path));
  return paths;
}

std::expected<EncodedChunks, RecordingError> encode_chunks(std::span<const std::filesystem::path> chunks,
                                                          std::span<const float> tail, OggOpusEncoder& encoder) {
  // Only an estimate for the encoder's reservation: a file that can't be examined adds nothing
  // here and is dealt with when it is read.
  std::uint64_t expected_floats = tail.size();
  for (const auto& path : chunks) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) expected_floats += static_cast<std::uint64_t>(st.st_size) / 4;
  }
  // Two channels at 48 kHz become one at 16 kHz, so six floats make one sample: a second of 96,000
  // floats gives 16,000.
  encoder.reserve_for(expected_floats / 6);

  // One carry goes through all downmix calls, across blocks, files and the tail, because a block
  // of 262,144 floats is 43,690 groups of six with 4 floats left over.
  DownmixCarry carry;
  EncodedChunks counts;
  std::vector<float> block(READ_BLOCK);
  std::vector<float> mono;
  mono.reserve(READ_BLOCK / 6 + 1);

  // Reuses the mono buffer for each block and counts samples only after the encoder has accepted
  // them.
  auto feed = [&](std::span<const float> samples) -> std::expected<void, RecordingError> {
    mono.clear();
    downmix_to_16k_mono(carry, samples, mono);
    if (auto r = encoder.encode(mono); !r) return r;
    counts.samples += mono.size();
    return {};
  };

  for (const auto& path : chunks) {
    // A FIFO or a device in place of a chunk would block or never end; a link
    // would pull another file's bytes into the recording.
    auto file = base::open_regular_file(path, O_NOFOLLOW);
    std::optional<std::string> failure;
    if (!file) failure = file.error();
    while (!failure) {
      const ssize_t n = base::read_full(file->fd.get(), block.data(), block.size() * sizeof(float));
      if (n < 0) {
        failure = base::os_error_text(static_cast<int>(-n));
        break;
      }
      // 1 to 3 trailing bytes of the file make no whole float and are ignored.
      const auto floats = std::span<float>(block).first(static_cast<std::size_t>(n) / sizeof(float));
      swap_to_little_endian(floats);
      // An encoder error ends the whole job, unlike a read error, which costs only the rest of
      // that chunk.
      if (auto r = feed(floats); !r) return std::unexpected(r.error());
      // A short read means the end of the file. A file of exactly 1 MiB fills the first block, so
      // a second read returns 0 bytes and ends the loop here.
      if (static_cast<std::size_t>(n) < block.size() * sizeof(float)) break;
    }
    // Blocks read before the failure have already been encoded and stay in the recording, though
    // the chunk counts as unreadable.
    if (failure) {
      base::logger(LOG_TARGET).error("Skipping unreadable recovery chunk {}: {}", debug_path(path), *failure);
      ++counts.unreadable;
    }
  }
  // Cut into the same block size, so the mono buffer needn't grow with a long tail. These samples
  // come from memory in native byte order and are not swapped.
  for (std::size_t at = 0; at < tail.size(); at += READ_BLOCK) {
    if (auto r = feed(tail.subspan(at, std::min(READ_BLOCK, tail.size() - at))); !r) return std::unexpected(r.error());
  }
  return counts;
}

}  // namespace tervanholt::audio
