#pragma once
// File descriptors: an owner that closes, and whole reads and writes that
// retry after EINTR.
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <expected>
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

// Opens a regular file for reading. A FIFO or a device never blocks the open
// and is refused, as is a folder: the descriptor, or the errno (EISDIR for a
// folder, EINVAL for any other kind of file).
std::expected<UniqueFd, int> open_regular_file(const char* path);

// The whole of a small regular file; nothing when it cannot be opened or
// read, is not a regular file, or holds more than `limit` bytes.
std::optional<std::string> read_small_file(const char* path, std::size_t limit);

}  // namespace tervanholt::base
