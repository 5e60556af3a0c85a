#include "commands/recording_files.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

std::string read_error(const std::string& reason) { return "Failed to read recording file: " + reason; }

// Where the kernel lacks openat2: the same walk one component at a time,
// none of them a link.
std::expected<base::UniqueFd, int> open_beneath_stepwise(int root, const fs::path& relative) {
  base::UniqueFd at(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!at) return std::unexpected(errno);
  for (const auto& part : relative) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::unexpected(EXDEV);
    base::UniqueFd next(::openat(at.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return std::unexpected(errno);
    at = std::move(next);
  }
  return at;
}

// The folder `relative` below `root`, reached without leaving `root` and
// without following any link; the errno on failure (ELOOP for a link, EXDEV
// for a way out, ENOTDIR for a file on the way).
std::expected<base::UniqueFd, int> open_beneath(int root, const fs::path& relative) {
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const char* path = relative.empty() ? "." : relative.c_str();
  // The kernel asks for a retry when a rename raced the walk; a few suffice.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const long fd = ::syscall(SYS_openat2, root, path, &how, sizeof how);
    if (fd >= 0) return base::UniqueFd(static_cast<int>(fd));
    if (errno == ENOSYS) return open_beneath_stepwise(root, relative);
    if (errno != EINTR && errno != EAGAIN) return std::unexpected(errno);
  }
  return std::unexpected(EAGAIN);
}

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
  auto parent = open_beneath(root.get(), relative.parent_path());
  if (!parent) {
    if (parent.error() == ENOENT) return {};
    if (parent.error() == ELOOP || parent.error() == EXDEV || parent.error() == ENOTDIR) return refuse();
    return failed(parent.error());
  }
  const std::string name = relative.filename().string();
  struct stat st{};
  if (::fstatat(parent->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return failed(errno);
  }
  if (!S_ISREG(st.st_mode)) return refuse();
  // Removes the entry itself: were it swapped for a link meanwhile, the link
  // would go, never what it points to; a folder is refused.
  if (::unlinkat(parent->get(), name.c_str(), 0) != 0) {
    if (errno == ENOENT) return {};
    return failed(errno);
  }
  return {};
}

}  // namespace tervanholt::commands::recording
