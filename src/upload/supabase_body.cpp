#include "upload/supabase_body.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "base/os_error.h"

namespace tervanholt::upload {

std::expected<FileBody, std::string> FileBody::open(const std::filesystem::path& path) {
  auto text = base::path_text(path);
  // The name would end at a NUL and another file be sent.
  if (path.native().find('\0') != std::string::npos) {
    return std::unexpected(fmt::format("{}: {}", text, base::os_error_text(EINVAL)));
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(fmt::format("{}: {}", text, base::os_error_text(errno)));
  FileBody body(fd, 0, std::move(text));
  struct stat st {};
  if (fstat(fd, &st) != 0) return std::unexpected(fmt::format("{}: {}", body.path_text_, base::os_error_text(errno)));
  if (S_ISDIR(st.st_mode)) return std::unexpected(fmt::format("{}: {}", body.path_text_, base::os_error_text(EISDIR)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(fmt::format("{}: not a regular file", body.path_text_));
  // Regular files ignore O_NONBLOCK, but clear it so reads are plainly blocking.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  body.size_ = static_cast<std::uint64_t>(st.st_size);
  return body;
}

FileBody::FileBody(int fd, std::uint64_t size, std::string path_text)
    : fd_(fd), size_(size), path_text_(std::move(path_text)) {}

FileBody::FileBody(FileBody&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      size_(other.size_),
      offset_(other.offset_),
      path_text_(std::move(other.path_text_)),
      failure_(std::move(other.failure_)) {}

FileBody::~FileBody() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::size_t> FileBody::read(char* buffer, std::size_t n) {
  if (failure_) return std::nullopt;
  const std::uint64_t left = size_ - offset_;
  if (left == 0) return 0;
  if (n > left) n = static_cast<std::size_t>(left);
  while (true) {
    const ssize_t got = ::pread(fd_, buffer, n, static_cast<off_t>(offset_));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      failure_ = fmt::format("{}: {}", path_text_, base::os_error_text(errno));
      return std::nullopt;
    }
    if (got == 0) {
      failure_ = fmt::format("{}: the file ended after {} of {} bytes", path_text_, offset_, size_);
      return std::nullopt;
    }
    offset_ += static_cast<std::uint64_t>(got);
    return static_cast<std::size_t>(got);
  }
}

bool FileBody::seek(std::uint64_t offset) {
  if (offset > size_ || failure_) return false;
  offset_ = offset;
  return true;
}

}  // namespace tervanholt::upload
