#include "commands/recording_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "audio/storage_dir.h"
#include "base/fd.h"
#include "base/log.h"
#include "base/os_error.h"
#include "commands/path_guards.h"

namespace tervanholt::commands::recording {

namespace fs = std::filesystem;

namespace {

std::string read_error(int err) { return fmt::format("Failed to read recording file: {}", base::os_error_text(err)); }

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> read_recording_bytes(const std::string& file_path) {
  auto canonical = ensure_in_recordings_dir(file_path);
  if (!canonical) return std::unexpected(canonical.error());
  // Non-blocking so a FIFO cannot hold the open; no link may be swapped in
  // for the last component after the check.
  base::UniqueFd fd(::open(canonical->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) return std::unexpected(read_error(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(read_error(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(read_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("Failed to read recording file: not a regular file"));
  // The descriptor must still name a file inside the folder (a directory on
  // the way may have been swapped since the check).
  std::error_code ec;
  const fs::path opened = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd.get()), ec);
  if (ec || opened != *canonical) {
    auto again = ensure_in_recordings_dir(opened.string());
    if (ec || !again) return std::unexpected(std::string("Access denied: path is outside the recordings directory"));
  }
  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(read_error(errno));
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buf, buf + n);
  }
  return bytes;
}

std::expected<void, std::string> delete_recording(const std::string& file_path) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(fs::path(file_path), ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    return std::unexpected(fmt::format("Failed to delete recording file: {}", base::os_error_text(ec)));
  }
  const fs::path folder = fs::canonical(audio::storage_dir(), ec);
  if (ec) return std::unexpected(fmt::format("Recordings directory unavailable: {}", base::os_error_text(ec)));
  if (!is_deletable_recording(canonical, folder)) {
    base::logger("tervanholt_lib::commands::recording").warn("Rejected delete_recording_file: {}", quoted_path(canonical));
    return std::unexpected(std::string("Access denied: not a recording in the recordings directory"));
  }
  if (!fs::remove(canonical, ec) && ec)
    return std::unexpected(fmt::format("Failed to delete recording file: {}", base::os_error_text(ec)));
  return {};
}

}  // namespace tervanholt::commands::recording
