#include "audio/storage_dir.h"

#include <cerrno>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/json.h"
#include "base/log.h"
#include "base/os_error.h"
#include "base/private_dir.h"
#include "platform/xdg_dirs.h"

namespace tervanholt::audio {

namespace fs = std::filesystem;

namespace {

constexpr const char* kProduct = "Tervanholt";
constexpr const char* kRecordings = "recordings";
constexpr const char* kPrivateMode = "private-mode";

fs::path home_of(const platform::Environment& env) {
  const auto it = env.find("HOME");
  if (it == env.end() || base::lossy_utf8(it->second) != it->second) return ".";
  return it->second;
}

// The folder that holds "recordings" and "private-mode".
fs::path product_dir(const platform::Environment& env) {
  return platform::xdg_data_home(env, home_of(env)) / kProduct;
}

fs::path legacy_product_dir(const platform::Environment& env) {
  return home_of(env) / "Library" / "Application Support" / kProduct;
}

// Anything but a clear "no such file" counts as there: a folder that cannot
// be looked at is never taken for a free place.
bool exists_or_unknown(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

bool is_real_folder(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Moves `from` to `to` when `from` is a folder and `to` does not exist.
// Nothing to move counts as done.
std::expected<void, std::string> move_folder(const fs::path& from, const fs::path& to) {
  if (!is_real_folder(from) || exists_or_unknown(to)) return {};
  if (auto made = ensure_storage_dir(to.parent_path()); !made) return made;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    // Another copy of the program may have moved it a moment ago.
    if (errno == ENOENT && is_real_folder(to)) return {};
    return std::unexpected(base::os_error_text(errno));
  }
  return {};
}

}  // namespace

fs::path storage_dir(const platform::Environment& env) {
  const fs::path current = product_dir(env) / kRecordings;
  if (exists_or_unknown(current)) return current;
  const fs::path legacy = legacy_product_dir(env) / kRecordings;
  return is_real_folder(legacy) ? legacy : current;
}

fs::path storage_dir() { return storage_dir(platform::process_environment()); }

void migrate_legacy_storage(const platform::Environment& env) {
  auto& log = base::logger("tervanholt_lib::audio::engine");
  const fs::path from = legacy_product_dir(env);
  const fs::path to = product_dir(env);
  // The recordings first: "private-mode" follows only where they went, as
  // it must stay beside them.
  for (const char* name : {kRecordings, kPrivateMode}) {
    if (auto moved = move_folder(from / name, to / name); !moved) {
      log.warn("Could not move {} to {}: {}; it stays where it is", (from / name).string(), (to / name).string(),
               moved.error());
      return;
    }
  }
  if (is_real_folder(to / kRecordings) && !is_real_folder(from / kRecordings)) {
    // The earlier product folder goes once it is empty; anything else in it is the user's.
    ::rmdir(from.c_str());
  }
}

std::expected<void, std::string> ensure_storage_dir(const std::filesystem::path& folder) {
  return base::ensure_private_dir(folder);
}

}  // namespace tervanholt::audio
