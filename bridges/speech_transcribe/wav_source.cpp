/*
 * Walks the chunks of a RIFF file up to the audio data, then hands out the samples in order. open
 * leaves the stream at the first sample, and read and skip move on from there. left_ counts the
 * samples between the stream position and the end of the data, so whatever moves the stream must
 * lower left_ by the same amount. frames_ keeps the total and does not change after open.
 */
#include "bridges/speech_transcribe/wav_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

namespace tervanholt::speech_bridge {
namespace {

std::string os_text(int errnum) { return fmt::format("{} (os error {})", std::strerror(errnum), errnum); }

// Built byte by byte, so neither the host's byte order nor the alignment of p matters: 80 3E 00 00
// gives 16000.
std::uint32_t le32(const unsigned char* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
std::uint16_t le16(const unsigned char* p) { return std::uint16_t(p[0] | p[1] << 8); }

// Reads exactly n bytes: true; false at the end of the file; the error text
// when reading fails.
std::expected<bool, std::string> read_exact(std::FILE* file, unsigned char* out, std::size_t n) {
  if (std::fread(out, 1, n, file) == n) return true;
  // A short count means either an error or the end of the file, and only ferror tells them apart.
  // EIO stands in when errno was left at 0.
  if (std::ferror(file)) return std::unexpected("could not read the audio file: " + os_text(errno ? errno : EIO));
  return false;
}

constexpr std::string_view NOT_WAV = "the audio file is not a WAV file";

}  // namespace

std::expected<WavSource, std::string> WavSource::open(const char* path) {
  WavSource source;
  // Non-blocking, so that a FIFO cannot hold the open; only a regular file
  // is read.
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected("could not open the audio file: " + os_text(errno));
  source.file_.reset(::fdopen(fd, "rb"));
  if (!source.file_) {
    // Without a stream nothing owns the descriptor, so it is closed by hand. errno is saved first
    // because close may overwrite it.
    const int error = errno;
    ::close(fd);
    return std::unexpected("could not open the audio file: " + os_text(error));
  }
  std::FILE* file = source.file_.get();
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected("could not read the audio file: " + os_text(errno));
  // Checked on the open descriptor, so the file tested is the file read. The size taken below is
  // meaningful for a regular file.
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::string("the audio path is not a regular file"));
  const std::uint64_t file_size = static_cast<std::uint64_t>(info.st_size);

  std::array<unsigned char, 12> riff{};
  auto got = read_exact(file, riff.data(), riff.size());
  if (!got) return std::unexpected(got.error());
  if (!*got || std::memcmp(riff.data(), "RIFF", 4) != 0 || std::memcmp(riff.data() + 8, "WAVE", 4) != 0)
    return std::unexpected(std::string(NOT_WAV));

  // Follows the stream's offset by hand. Each read or seek in the loop must be added here, because
  // the length of the data is worked out from it.
  std::uint64_t position = 12;
  bool have_format = false;
  while (true) {
    std::array<unsigned char, 8> head{};
    got = read_exact(file, head.data(), head.size());
    if (!got) return std::unexpected(got.error());
    // Seeking past the end of a file succeeds, so a chunk that claims more bytes than the file
    // holds ends up here, at the next header.
    if (!*got) return std::unexpected(fmt::format("{} (no data chunk)", NOT_WAV));
    position += 8;
    const std::uint32_t size = le32(head.data() + 4);
    if (std::memcmp(head.data(), "fmt ", 4) == 0) {
      // The fields below take 16 bytes, and a smaller size would make the subtraction of 16 wrap
      // round.
      if (size < 16) return std::unexpected(fmt::format("{} (format chunk too short)", NOT_WAV));
      std::array<unsigned char, 16> format{};
      got = read_exact(file, format.data(), format.size());
      if (!got) return std::unexpected(got.error());
      if (!*got) return std::unexpected(fmt::format("{} (format chunk cut short)", NOT_WAV));
      const std::uint16_t tag = le16(format.data());
      const std::uint16_t channels = le16(format.data() + 2);
      const std::uint32_t rate = le32(format.data() + 4);
      const std::uint16_t bits = le16(format.data() + 14);
      // 0xFFFE (extensible) carries the same fields for plain PCM.
      if ((tag != 1 && tag != 0xFFFE) || channels != 1 || rate != SAMPLE_RATE || bits != 16)
        return std::unexpected(fmt::format(
            "the audio file holds {} channel(s) of {}-bit audio at {} Hz (format {}); 16 kHz mono 16-bit PCM is needed",
            channels, bits, rate, tag));
      have_format = true;
      // Chunks are padded to an even length, and the pad byte is not part of the size. A size of
      // 18 leaves 2 bytes to skip; 17 leaves 1 and the pad byte.
      const std::uint64_t skip = std::uint64_t(size) - 16 + (size & 1);
      if (skip && std::fseek(file, static_cast<long>(skip), SEEK_CUR) != 0)
        return std::unexpected("could not read the audio file: " + os_text(errno));
      position += 16 + skip;
      continue;
    }
    if (std::memcmp(head.data(), "data", 4) == 0) {
      if (!have_format) return std::unexpected(fmt::format("{} (data before format)", NOT_WAV));
      // The size field may promise more than is there. With the data starting at byte 44 of a
      // 1044-byte file and a size of 4000, rest is 1000 and frames_ becomes 500. An odd last byte
      // is dropped by the division.
      const std::uint64_t rest = file_size > position ? file_size - position : 0;
      const std::uint64_t bytes = std::min<std::uint64_t>(size, rest);
      source.frames_ = bytes / 2;
      source.left_ = source.frames_;
      return source;
    }
    // Other chunks are stepped over with their pad byte: a size of 25 moves on by 26.
    const std::uint64_t skip = std::uint64_t(size) + (size & 1);
    if (std::fseek(file, static_cast<long>(skip), SEEK_CUR) != 0)
      return std::unexpected("could not read the audio file: " + os_text(errno));
    position += skip;
  }
}

std::expected<std::size_t, std::string> WavSource::read(std::span<std::int16_t> out) {
  // The cap at left_ stops the read at the end of the data chunk, so chunks that follow it are not
  // taken for samples.
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), left_));
  if (want == 0) return 0;
  std::array<unsigned char, 2 * 4096> bytes{};
  std::size_t done = 0;
  while (done < want) {
    const std::size_t n = std::min(want - done, bytes.size() / 2);
    // fread counts whole two-byte items, so half a sample at the end of the file is not counted.
    const std::size_t got = std::fread(bytes.data(), 2, n, file_.get());
    for (std::size_t i = 0; i < got; ++i) out[done + i] = static_cast<std::int16_t>(le16(bytes.data() + 2 * i));
    done += got;
    if (got < n) {
      if (std::ferror(file_.get())) return std::unexpected("could not read the audio file: " + os_text(errno ? errno : EIO));
      left_ = 0;  // the file shrank under us: what was read is all there is
      return done;
    }
  }
  left_ -= done;
  return done;
}

std::expected<void, std::string> WavSource::skip(std::uint64_t samples) {
  const std::uint64_t n = std::min(samples, left_);
  if (n == 0) return {};
  // Two bytes per sample, relative to the current position. left_ is lowered only after the seek
  // has succeeded.
  if (::fseeko(file_.get(), static_cast<off_t>(2 * n), SEEK_CUR) != 0)
    return std::unexpected("could not read the audio file: " + os_text(errno));
  left_ -= n;
  return {};
}

}  // namespace tervanholt::speech_bridge
