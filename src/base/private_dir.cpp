/*
 * Builds a folder path one component at a time with mode 0700; ensure_private_dir then also checks
 * and narrows the last folder.
 */
#include "base/private_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/os_error.h"

namespace tervanholt::base {

std::expected<void, std::string> make_private_folders(const std::filesystem::path& folder) {
  std::filesystem::path at;
  for (const auto& part : folder) {
    at /= part;
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_error_text(errno));
  }
  return {};
}

std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& folder) {
  if (auto made = make_private_folders(folder); !made) return made;
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0) return std::unexpected(os_error_text(errno));
  // mkdir reports EEXIST for a plain file too, so the type is tested here.
  if (!S_ISDIR(st.st_mode)) return std::unexpected(os_error_text(ENOTDIR));
  // Without privileges chmod fails on another user's folder, so such a folder is left unchanged.
  if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0 && ::chmod(folder.c_str(), st.st_mode & 0700) != 0) {
    return std::unexpected(os_error_text(errno));
  }
  return {};
}

}  // namespace tervanholt::base
