#include "base/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace tervanholt::base {

namespace {

// Where the kernel lacks openat2: the same walk one component at a time,
// none of them a link.
std::expected<UniqueFd, int> open_stepwise(int root, const std::filesystem::path& relative) {
  UniqueFd at(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!at) return std::unexpected(errno);
  for (const auto& part : relative) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::unexpected(EXDEV);
    UniqueFd next(::openat(at.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return std::unexpected(errno);
    at = std::move(next);
  }
  return at;
}

}  // namespace

std::expected<UniqueFd, int> open_folder_beneath(int root, const std::filesystem::path& relative) {
  if (relative.native().find('\0') != std::string::npos) return std::unexpected(EINVAL);
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const char* path = relative.empty() ? "." : relative.c_str();
  // The kernel asks for a retry when a rename raced the walk; a few suffice.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const long fd = ::syscall(SYS_openat2, root, path, &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    if (errno == ENOSYS) return open_stepwise(root, relative);
    if (errno != EINTR && errno != EAGAIN) return std::unexpected(errno);
  }
  return std::unexpected(EAGAIN);
}

}  // namespace tervanholt::base
