#pragma once
// The XDG base directories a program keeps its files under.
#include <filesystem>

#include "platform/process_env.h"

namespace tervanholt::platform {

// $XDG_DATA_HOME when it is an absolute path in valid UTF-8, else `home`/.local/share.
std::filesystem::path xdg_data_home(const Environment& env, const std::filesystem::path& home);

// $XDG_CONFIG_HOME when it is an absolute path in valid UTF-8, else `home`/.config.
std::filesystem::path xdg_config_home(const Environment& env, const std::filesystem::path& home);

}  // namespace tervanholt::platform
