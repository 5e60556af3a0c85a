/*
 * Works out the shell's folders from an environment map, so a hand-made map and the process's own
 * environment take the same route. Home is settled first because the lookups after it build on it.
 */
#include "shell/paths.h"

#include "platform/process_env.h"
#include "platform/xdg_dirs.h"
#include "shell/user_dirs.h"

namespace tervanholt::shell {

namespace {

std::string get(const std::map<std::string, std::string>& env, const std::string& key) {
  auto it = env.find(key);
  return it == env.end() ? std::string() : it->second;
}

}  // namespace

Paths Paths::from_env(const std::map<std::string, std::string>& env) {
  Paths p;
  p.home = get(env, "HOME");
  // Without HOME, the fallback is relative to the working directory.
  if (p.home.empty()) p.home = ".";
  const std::filesystem::path data = platform::xdg_data_home(env, p.home);
  const std::filesystem::path config = platform::xdg_config_home(env, p.home);
  p.app_data_dir = data / kIdentifier;
  p.app_config_dir = config / kIdentifier;
  p.download_dir = xdg_user_dir(config, "DOWNLOAD", p.home).value_or(p.home / "Downloads");
  // Stays an empty path when the variable is unset.
  p.runtime_dir = get(env, "XDG_RUNTIME_DIR");
  return p;
}

Paths Paths::from_process_env() { return from_env(platform::process_environment()); }

}  // namespace tervanholt::shell
