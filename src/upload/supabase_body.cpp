/*
 * Feeds an upload from an open file, piece by piece, against the size taken at opening. The
 * position is kept here and moves only after a successful read or a seek, and the first failure
 * ends reading for good.
 */
#include "upload/supabase_body.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/json.h"
#include "base/os_error.h"

namespace tervanholt::upload {

std::expected<FileBody, std::string> FileBody::open(const std::filesystem::path& path) {
  auto text = base::path_text(path);
  auto file = base::open_regular_file(path);
  if (!file) return std::unexpected(fmt::format("{}: {}", text, file.error()));
  return FileBody(std::move(file->fd), file->size, std::move(text));
}

FileBody::FileBody(base::UniqueFd fd, std::uint64_t size, std::string path_text)
    : fd_(std::move(fd)), size_(size), path_text_(std::move(path_text)) {}

std::optional<std::size_t> FileBody::read(char* buffer, std::size_t n) {
  if (failure_) return std::nullopt;
  // Cannot wrap: seek and the cap on n keep offset_ at or below size_.
  const std::uint64_t left = size_ - offset_;
  if (left == 0) return 0;
  // Keeps to the announced length even if the file has grown: with size 10 and offset 8, a request
  // for 4 bytes reads 2.
  if (n > left) n = static_cast<std::size_t>(left);
  while (true) {
    const ssize_t got = ::pread(fd_.get(), buffer, n, static_cast<off_t>(offset_));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      failure_ = fmt::format("{}: {}", path_text_, base::os_error_text(errno));
      return std::nullopt;
    }
    // Bytes were still due here, so an end of file means that the file shrank.
    if (got == 0) {
      failure_ = fmt::format("{}: the file ended after {} of {} bytes", path_text_, offset_, size_);
      return std::nullopt;
    }
    offset_ += static_cast<std::uint64_t>(got);
    return static_cast<std::size_t>(got);
  }
}

bool FileBody::seek(std::uint64_t offset) {
  // Seeking to size_ itself is allowed, and the next read returns 0.
  if (offset > size_ || failure_) return false;
  offset_ = offset;
  return true;
}

}  // namespace tervanholt::upload
