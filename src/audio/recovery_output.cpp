/*
 * Puts a finished byte buffer on disk and answers success only once the file's contents and then
 * its folder entry have been synced. The first errno met after the open decides the outcome, and a
 * non-zero one removes the file.
 */
#include "audio/recovery_output.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "base/fd.h"
#include "base/os_error.h"

namespace tervanholt::audio {

namespace {

// 0, or the errno of the first failure.
int write_and_sync(int fd, std::span<const std::uint8_t> bytes) {
  if (const int err = base::write_all(fd, bytes.data(), bytes.size())) return err;
  return ::fsync(fd) == 0 ? 0 : errno;
}

int sync_folder(const std::filesystem::path& folder) {
  // A bare file name has an empty parent path, so the folder to sync is then the current one.
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int err = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

}  // namespace

std::expected<void, std::string> write_recording_file(const std::filesystem::path& path,
                                                      std::span<const std::uint8_t> bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(base::os_error_text(errno));
  int err = write_and_sync(fd, bytes);
  // A failed close counts as a failed write, but must not replace an earlier error.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0) err = sync_folder(path.parent_path());
  if (err != 0) {
    ::unlink(path.c_str());
    return std::unexpected(base::os_error_text(err));
  }
  return {};
}

}  // namespace tervanholt::audio
