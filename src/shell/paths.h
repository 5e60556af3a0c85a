#pragma once
#include <filesystem>
#include <map>
#include <string>

namespace tervanholt::shell {

// The shell's path resolver, computed once from the environment (or set by a test).
struct Paths {
  std::filesystem::path home;
  std::filesystem::path app_data_dir;    // $XDG_DATA_HOME/com.dunmere.tervanholt
  std::filesystem::path app_config_dir;  // $XDG_CONFIG_HOME/com.dunmere.tervanholt
  std::filesystem::path download_dir;    // XDG download folder, else ~/Downloads
  std::filesystem::path runtime_dir;     // $XDG_RUNTIME_DIR

  static constexpr const char* kIdentifier = "com.dunmere.tervanholt";

  // From an environment map (HOME, XDG_*); env_paths() reads the process's.
  static Paths from_env(const std::map<std::string, std::string>& env);
  static Paths from_process_env();
};

}  // namespace tervanholt::shell
