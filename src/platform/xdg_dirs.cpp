/*
 * Picks each base directory from its environment variable through one shared check, with a default
 * under `home`.
 */
#include "platform/xdg_dirs.h"

#include "base/json.h"

namespace tervanholt::platform {

namespace {

std::filesystem::path absolute_setting(const Environment& env, const char* name, const std::filesystem::path& fallback) {
  const auto it = env.find(name);
  // Text that the lossy conversion changes was not valid UTF-8, so comparing the two detects it.
  if (it == env.end() || base::lossy_utf8(it->second) != it->second) return fallback;
  std::filesystem::path value = it->second;
  // An empty value counts as relative and so gives the fallback too.
  return value.is_absolute() ? value : fallback;
}

}  // namespace

std::filesystem::path xdg_data_home(const Environment& env, const std::filesystem::path& home) {
  return absolute_setting(env, "XDG_DATA_HOME", home / ".local" / "share");
}

std::filesystem::path xdg_config_home(const Environment& env, const std::filesystem::path& home) {
  return absolute_setting(env, "XDG_CONFIG_HOME", home / ".config");
}

}  // namespace tervanholt::platform
