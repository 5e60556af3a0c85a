/*
 * Deletes one regular file below a folder. The path is split and checked as text first, then its
 * parent is opened starting from the folder's descriptor, and the last component is checked and
 * unlinked relative to that parent.
 */
#include "upload/remove_beneath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/beneath.h"
#include "base/fd.h"
#include "base/os_error.h"

namespace tervanholt::upload {

namespace fs = std::filesystem;

std::string RemoveError::text() const {
  return errnum == 0 ? std::string("not a regular file") : base::os_error_text(errnum);
}

std::expected<void, RemoveError> remove_entry(int dirfd, const std::string& name) {
  struct stat st {};
  // Looks at the entry itself, so a link to a regular file is refused as not regular.
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(RemoveError{errno});
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(RemoveError{});
  // Flag 0: a folder swapped in since the check fails with EISDIR, and a link
  // swapped in is removed itself, never its target.
  if (::unlinkat(dirfd, name.c_str(), 0) != 0) return std::unexpected(RemoveError{errno});
  return {};
}

std::expected<void, RemoveError> remove_beneath(const fs::path& folder, const fs::path& path) {
  // Purely textual: for folder /r, /r/a/b.ogg gives a/b.ogg, while /x gives ../x and is refused
  // below with EXDEV, as is the folder itself, which gives ".".
  const fs::path relative = path.lexically_relative(folder);
  std::vector<std::string> parts;
  for (const auto& part : relative) parts.push_back(part.native());
  if (parts.empty() || parts.back().empty()) return std::unexpected(RemoveError{});
  for (const auto& part : parts) {
    if (part == "." || part == "..") return std::unexpected(RemoveError{EXDEV});
    if (part.find('\0') != std::string::npos) return std::unexpected(RemoveError{EINVAL});
  }
  base::UniqueFd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return std::unexpected(RemoveError{errno});
  auto dir = base::open_folder_beneath(root.get(), relative.parent_path());
  if (!dir) return std::unexpected(RemoveError{dir.error()});
  return remove_entry(dir->get(), parts.back());
}

}  // namespace tervanholt::upload
