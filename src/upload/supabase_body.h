#pragma once
// A request body streamed from a file, so an upload holds only a small buffer
// in memory whatever the file's size. The length is fixed when the file is
// opened and sent as Content-Length; a file that then cannot be read, or
// ends early, stops the transfer and records why.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "base/fd.h"

namespace tervanholt::upload {

class FileBody {
 public:
  // Opens a regular file for reading (never waiting on a FIFO). Fails with
  // "{path}: {os error text}".
  static std::expected<FileBody, std::string> open(const std::filesystem::path& path);

  FileBody(FileBody&& other) noexcept = default;
  FileBody& operator=(FileBody&&) = delete;
  FileBody(const FileBody&) = delete;

  std::uint64_t size() const { return size_; }

  // Fills up to n bytes from the current position; 0 at the end. On a read
  // error or an early end it records the failure and returns nullopt.
  std::optional<std::size_t> read(char* buffer, std::size_t n);
  // Moves the position (the transfer restarts on a fresh connection).
  bool seek(std::uint64_t offset);

  // "{path}: {reason}" of the failure that stopped reading, if any.
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  FileBody(base::UniqueFd fd, std::uint64_t size, std::string path_text);

  base::UniqueFd fd_;
  std::uint64_t size_;
  std::uint64_t offset_ = 0;
  std::string path_text_;
  std::optional<std::string> failure_;
};

}  // namespace tervanholt::upload
