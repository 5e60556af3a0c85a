#include "shell/paths.h"

#include <cstdlib>
#include <fstream>

extern char** environ;

namespace tervanholt::shell {

namespace {

std::string get(const std::map<std::string, std::string>& env, const std::string& key) {
  auto it = env.find(key);
  return it == env.end() ? std::string() : it->second;
}

// $XDG_CONFIG_HOME/user-dirs.dirs: XDG_DOWNLOAD_DIR="$HOME/Downloads"
std::filesystem::path user_dirs_download(const std::filesystem::path& config_home, const std::filesystem::path& home) {
  std::ifstream in(config_home / "user-dirs.dirs");
  std::string line;
  const std::string key = "XDG_DOWNLOAD_DIR=";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) != 0) continue;
    std::string v = line.substr(key.size());
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    if (v.rfind("$HOME", 0) == 0) return home / std::filesystem::path(v.substr(5)).relative_path();
    if (!v.empty() && v.front() == '/') return v;
  }
  return {};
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
  p.download_dir = user_dirs_download(config, p.home);
  if (p.download_dir.empty()) p.download_dir = p.home / "Downloads";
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
