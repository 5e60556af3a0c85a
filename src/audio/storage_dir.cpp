#include "audio/storage_dir.h"

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include <sys/stat.h>
#include <unistd.h>

#include "base/json.h"
#include "base/os_error.h"

namespace tervanholt::audio {

std::filesystem::path storage_dir() {
  std::filesystem::path home = ".";
  if (const char* h = std::getenv("HOME")) {
    std::string_view v(h);
    if (base::lossy_utf8(v) == v) home = v;
  }
  return home / "Library" / "Application Support" / "Tervanholt" / "recordings";
}

std::expected<void, std::string> ensure_storage_dir(const std::filesystem::path& folder) {
  std::filesystem::path at;
  for (const auto& part : folder) {
    at /= part;
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(base::os_error_text(errno));
  }
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0) return std::unexpected(base::os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(base::os_error_text(ENOTDIR));
  if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0 && ::chmod(folder.c_str(), st.st_mode & 0700) != 0) {
    return std::unexpected(base::os_error_text(errno));
  }
  return {};
}

}  // namespace tervanholt::audio
