#pragma once
// Guards for files named by the front end: they must lie inside the recordings
// folder after every symbolic link is resolved.
#include <expected>
#include <filesystem>
#include <string>

namespace tervanholt::commands::recording {

// The canonical path when it lies inside the canonical recordings folder.
std::expected<std::filesystem::path, std::string> ensure_in_recordings_dir(const std::string& path);
// Same, with the canonical recordings folder given.
std::expected<std::filesystem::path, std::string> ensure_inside_recordings(const std::string& path,
                                                                          const std::filesystem::path& folder);
// A regular file below the folder (not the folder itself) whose extension,
// without case, is ogg, wav, m4a, mp3, opus or webm.
bool is_deletable_recording(const std::filesystem::path& path, const std::filesystem::path& folder);

// True when path equals folder or lies below it, compared component by component.
bool starts_with_components(const std::filesystem::path& path, const std::filesystem::path& folder);
// The path in quoted debug form, as log lines show it.
std::string quoted_path(const std::filesystem::path& path);

}  // namespace tervanholt::commands::recording
