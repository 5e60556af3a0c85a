#pragma once
// File descriptors: an owner that closes, and whole reads and writes that
// retry after EINTR.
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace tervanholt::base {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Hands the descriptor to a new owner (fdopendir, say) and forgets it.
  int release() { return std::exchange(fd_, -1); }
  // Closes now; the errno of a failed close, else 0.
  int close() {
    const int fd = std::exchange(fd_, -1);
    return fd >= 0 && ::close(fd) != 0 ? errno : 0;
  }

 private:
  int fd_ = -1;
};

// Writes everything; 0, or the errno of the failed write.
int write_all(int fd, const void* data, std::size_t size);

// Reads until `size` bytes or the end of the file: the count read, or -errno.
ssize_t read_full(int fd, void* data, std::size_t size);

// A regular file open for reading, and its size when it was opened.
struct RegularFile {
  UniqueFd fd;
  std::uint64_t size = 0;
};

// Opens a regular file for reading, with `extra_flags` (O_NOFOLLOW, say) added
// to the open. A FIFO or a device never blocks the open and is refused, as is
// a folder, and so is a name with a NUL in it (it would name another file).
// Fails with the reason: the system's error text ("Is a directory (os error
// 21)" for a folder, "Invalid argument (os error 22)" for a NUL) or "not a
// regular file".
std::expected<RegularFile, std::string> open_regular_file(const std::filesystem::path& path, int extra_flags = 0);

// The whole of a small regular file; nothing when it cannot be opened or
// read, is not a regular file, or holds more than `limit` bytes.
std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t limit);

}  // namespace tervanholt::base
