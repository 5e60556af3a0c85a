#include "shell/paths.h"

#include <cstdlib>

#include "shell/user_dirs.h"

extern char** environ;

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
  if (p.home.empty()) p.home = ".";
  std::filesystem::path data = get(env, "XDG_DATA_HOME");
  if (data.empty() || data.is_relative()) data = p.home / ".local" / "share";
  std::filesystem::path config = get(env, "XDG_CONFIG_HOME");
  if (config.empty() || config.is_relative()) config = p.home / ".config";
  p.app_data_dir = data / kIdentifier;
  p.app_config_dir = config / kIdentifier;
  p.download_dir = xdg_user_dir(config, "DOWNLOAD", p.home).value_or(p.home / "Downloads");
  p.runtime_dir = get(env, "XDG_RUNTIME_DIR");
  return p;
}

Paths Paths::from_process_env() {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) env.emplace(kv.substr(0, eq), kv.substr(eq + 1));
  }
  return from_env(env);
}

}  // namespace tervanholt::shell
