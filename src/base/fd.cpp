/*
 * Moves whole buffers through system calls that may transfer less than asked, and opens files by
 * judging the descriptor, not the name. read_small_file() combines the two.
 */
#include "base/fd.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "base/os_error.h"

namespace tervanholt::base {

int write_all(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write may be short: if 4 of 10 bytes go out, the next round starts at the fifth with 6
    // left.
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

ssize_t read_full(int fd, void* data, std::size_t size) {
  auto* p = static_cast<unsigned char*>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, p + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    // Zero means end of file, so a result below size is not an error.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

std::expected<RegularFile, std::string> open_regular_file(const std::filesystem::path& path, int extra_flags) {
  if (path.native().find('\0') != std::string::npos) return std::unexpected(os_error_text(EINVAL));
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | extra_flags));
  if (!fd) return std::unexpected(os_error_text(errno));
  struct stat st {};
  // Asking the open descriptor means the file checked is the one later read, even if the name is
  // replaced in between.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  // Reads of a regular file do not wait anyway; keep them plainly blocking.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(os_error_text(errno));
  return RegularFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t limit) {
  auto file = open_regular_file(path);
  if (!file) return std::nullopt;
  // One spare byte reveals an oversized file without relying on the recorded size: with a limit of
  // 4, reading 5 bytes means too long, while 4 fits.
  std::string text(limit + 1, '\0');
  const ssize_t n = read_full(file->fd.get(), text.data(), text.size());
  if (n < 0 || static_cast<std::size_t>(n) > limit) return std::nullopt;
  text.resize(static_cast<std::size_t>(n));
  return text;
}

}  // namespace tervanholt::base
