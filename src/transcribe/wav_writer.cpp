/*
 * Streams float samples to a WAV file through one 8 KiB stack buffer, so memory use does not grow
 * with the recording. The path overload opens the file and hands its descriptor to the other
 * overload, which writes header and samples front to back, then seeks back to fill in the two
 * sizes. The descriptor must therefore be seekable, and a write that fails midway leaves both
 * sizes at 0.
 */
#include "transcribe/wav_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/os_error.h"
#include "transcribe/decode.h"

namespace tervanholt::transcribe {

namespace {

constexpr std::size_t BUFFER_SIZE = 8 * 1024;
constexpr std::size_t HEADER_SIZE = 44;
constexpr off_t RIFF_SIZE_OFFSET = 4;
constexpr off_t DATA_SIZE_OFFSET = 40;

std::unexpected<TranscribeError> fail(std::string reason) {
  return std::unexpected(TranscribeError::io("wav: " + reason));
}

std::unexpected<TranscribeError> fail_errno(int errnum) { return fail(base::os_error_text(errnum)); }

std::uint8_t* put_le16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  return p + 2;
}

std::uint8_t* put_le32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return p + 4;
}

// The array type admits only four-letter literals; their closing NUL is not copied.
std::uint8_t* put_tag(std::uint8_t* p, const char (&tag)[5]) { return std::copy_n(tag, 4, p); }

// The header with both size fields 0.
void put_header(std::uint8_t* p) {
  p = put_tag(p, "RIFF");
  p = put_le32(p, 0);
  p = put_tag(p, "WAVE");
  p = put_tag(p, "fmt ");
  p = put_le32(p, 16);
  p = put_le16(p, 1);  // integer PCM
  p = put_le16(p, 1);  // channels
  p = put_le32(p, DECODE_SAMPLE_RATE);
  p = put_le32(p, DECODE_SAMPLE_RATE * 2);  // bytes per second
  p = put_le16(p, 2);  // bytes per frame
  p = put_le16(p, 16);  // bits per sample
  p = put_tag(p, "data");
  put_le32(p, 0);
}

// Overwrites four bytes in place and answers 0 or an errno value. The descriptor's position moves,
// so this comes after the last sample.
int write_at(int fd, off_t offset, std::uint32_t value) {
  std::uint8_t bytes[4];
  put_le32(bytes, value);
  if (::lseek(fd, offset, SEEK_SET) < 0) return errno;
  return base::write_all(fd, bytes, sizeof bytes);
}

}  // namespace

std::int16_t wav_sample(float x) {
  if (std::isnan(x)) return 0;
  // Clamping comes first because converting an out-of-range float to an integer is undefined. 0.5
  // gives 16383.5 and so 16383; -1 gives -32767, so -32768 never occurs.
  return static_cast<std::int16_t>(std::clamp(x, -1.0f, 1.0f) * 32767.0f);
}

std::expected<void, TranscribeError> write_wav(int fd, std::span<const float> samples) {
  if (samples.size() > MAX_WAV_SAMPLES) {
    return fail(fmt::format("{} samples are more than a WAV file can hold", samples.size()));
  }
  std::array<std::uint8_t, BUFFER_SIZE> buffer;
  put_header(buffer.data());
  std::size_t used = HEADER_SIZE;
  for (const float x : samples) {
    // Header and samples have even sizes, so the buffer fills exactly: (8192 - 44) / 2 = 4074
    // samples the first time, 4096 after that.
    if (used == buffer.size()) {
      if (const int e = base::write_all(fd, buffer.data(), used)) return fail_errno(e);
      used = 0;
    }
    put_le16(buffer.data() + used, static_cast<std::uint16_t>(wav_sample(x)));
    used += 2;
  }
  if (const int e = base::write_all(fd, buffer.data(), used)) return fail_errno(e);

  const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
  // The RIFF size leaves out its own tag and size field: 44 - 8 = 36. For 16000 samples the fields
  // hold 32036 and 32000; the limit checked at the top keeps the sum within 32 bits.
  if (const int e = write_at(fd, RIFF_SIZE_OFFSET, 36 + data_bytes)) return fail_errno(e);
  if (const int e = write_at(fd, DATA_SIZE_OFFSET, data_bytes)) return fail_errno(e);
  return {};
}

std::expected<void, TranscribeError> write_wav(const std::filesystem::path& path, std::span<const float> samples) {
  // Checked before opening too, so that a refused call does not truncate an existing file.
  if (samples.size() > MAX_WAV_SAMPLES) {
    return fail(fmt::format("{} samples are more than a WAV file can hold", samples.size()));
  }
  // A name with a NUL would name another file.
  if (path.native().find('\0') != std::string::npos) return fail_errno(EINVAL);
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return fail_errno(errno);
  if (auto written = write_wav(fd.get(), samples); !written) return written;
  // Closed by hand because a destructor could not report the error.
  if (const int e = fd.close()) return fail_errno(e);
  return {};
}

}  // namespace tervanholt::transcribe
