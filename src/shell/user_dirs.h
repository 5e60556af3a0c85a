#pragma once
// The XDG user directories ("user-dirs.dirs" in the configuration folder),
// read the way xdg-user-dir reads them: lines XDG_<NAME>_DIR="VALUE", the
// value in shell quoting ("$HOME/..." or an absolute path), the last valid
// line winning. The file is never run.
#include <filesystem>
#include <optional>
#include <string_view>

namespace tervanholt::shell {

// The folder configured for `name` ("DOWNLOAD", "DESKTOP", ...) in the
// user-dirs text, with $HOME standing for `home`; none when no line sets it
// to "$HOME..." or to an absolute path.
std::optional<std::filesystem::path> parse_user_dir(std::string_view user_dirs_text, std::string_view name,
                                                    const std::filesystem::path& home);

// The same, read from config_home/user-dirs.dirs; none when the file cannot be read.
std::optional<std::filesystem::path> xdg_user_dir(const std::filesystem::path& config_home, std::string_view name,
                                                  const std::filesystem::path& home);

}  // namespace tervanholt::shell
