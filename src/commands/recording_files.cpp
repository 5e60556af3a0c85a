#include "commands/recording_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "audio/storage_dir.h"
#include "base/beneath.h"
#include "base/fd.h"
#include "base/log.h"
#include "base/os_error.h"
#include "commands/path_guards.h"
#include "upload/remove_beneath.h"

namespace tervanholt::commands::recording {

namespace fs = std::filesystem;

namespace {

std::string read_error(const std::string& reason) { return "Failed to read recording file: " + reason; }

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> read_recording_bytes(const std::string& file_path) {
  auto canonical = ensure_in_recordings_dir(file_path);
  if (!canonical) return std::unexpected(canonical.error());
  // No link may be swapped in for the last component after the check.
  auto file = base::open_regular_file(*canonical, O_NOFOLLOW);
  if (!file) return std::unexpected(read_error(file.error()));
  const int fd = file->fd.get();
  // The descriptor must still name a file inside the folder (a directory on
  // the way may have been swapped since the check).
  std::error_code ec;
  const fs::path opened = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec);
  if (ec || opened != *canonical) {
    auto again = ensure_in_recordings_dir(opened.string());
    if (ec || !again) return std::unexpected(std::string("Access denied: path is outside the recordings directory"));
  }
  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(file->size));
  std::uint8_t buf[1 << 16];
  for (;;) {
    const ssize_t n = base::read_full(fd, buf, sizeof buf);
    if (n < 0) return std::unexpected(read_error(base::os_error_text(static_cast<int>(-n))));
    bytes.insert(bytes.end(), buf, buf + n);
    if (static_cast<std::size_t>(n) < sizeof buf) break;
  }
  return bytes;
}

std::expected<void, std::string> delete_recording(const std::string& file_path) {
  auto failed = [](int err) { return std::unexpected(fmt::format("Failed to delete recording file: {}", base::os_error_text(err))); };
  // A NUL would end the path early and name another file.
  if (file_path.find('\0') != std::string::npos) return failed(EINVAL);
  std::error_code ec;
  const fs::path canonical = fs::canonical(fs::path(file_path), ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    return std::unexpected(fmt::format("Failed to delete recording file: {}", base::os_error_text(ec)));
  }
  const fs::path folder = fs::canonical(audio::storage_dir(), ec);
  if (ec) return std::unexpected(fmt::format("Recordings directory unavailable: {}", base::os_error_text(ec)));
  auto refuse = [&] {
    base::logger("tervanholt_lib::commands::recording").warn("Rejected delete_recording_file: {}", quoted_path(canonical));
    return std::unexpected(std::string("Access denied: not a recording in the recordings directory"));
  };
  if (!is_deletable_recording(canonical, folder)) return refuse();

  // The checks above went by name; a folder on the way may be swapped for a
  // link before the file goes. So the file is found again from the folder's
  // own descriptor, without following any link, and removed from there.
  base::UniqueFd root(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return failed(errno);
  const fs::path relative = canonical.lexically_relative(folder);
  auto parent = base::open_folder_beneath(root.get(), relative.parent_path());
  if (!parent) {
    if (parent.error() == ENOENT) return {};
    if (parent.error() == ELOOP || parent.error() == EXDEV || parent.error() == ENOTDIR) return refuse();
    return failed(parent.error());
  }
  // Only a regular file goes, and only its own entry: were it swapped for a
  // link meanwhile, the link would go, never what it points to.
  auto removed = upload::remove_entry(parent->get(), relative.filename().string());
  if (removed || removed.error().errnum == ENOENT) return {};
  if (removed.error().errnum == 0) return refuse();
  return failed(removed.error().errnum);
}

}  // namespace tervanholt::commands::recording
