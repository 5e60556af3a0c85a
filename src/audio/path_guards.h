#pragma once
// Guards for files named by the front end: they must lie inside the recordings
// folder after every symbolic link is resolved. The recording commands and the
// local library share them.
#include <expected>
#include <filesystem>
#include <string>

namespace tervanholt::audio {

// The canonical path when it lies inside the canonical recordings folder.
std::expected<std::filesystem::path, std::string> ensure_in_recordings_dir(const std::string& path);
// Same, with the canonical recordings folder given.
std::expected<std::filesystem::path, std::string> ensure_inside_recordings(const std::string& path,
                                                                          const std::filesystem::path& folder);
// A regular file below the folder (not the folder itself) whose extension,
// without case, is ogg, wav, m4a, mp3, opus or webm.
bool is_deletable_recording(const std::filesystem::path& path, const std::filesystem::path& folder);

// The last component has an extension (after its last dot, which is not its
// first character) that is, without case, ogg, wav, m4a, mp3, opus or webm.
bool has_recording_extension(const std::filesystem::path& path);

// The canonical path of a recording file that may be renamed and registered:
// inside the recordings folder, not the folder, a regular file with a
// recording extension (as is_deletable_recording), and neither a recovery
// chunk nor a session file. Otherwise the error of ensure_in_recordings_dir,
// or "Access denied: not a recording in the recordings directory".
std::expected<std::filesystem::path, std::string> ensure_recording_file_in_recordings_dir(const std::string& path);

// True when path equals folder or lies below it, compared component by component.
bool starts_with_components(const std::filesystem::path& path, const std::filesystem::path& folder);
// The path in quoted debug form, as log lines show it.
std::string quoted_path(const std::filesystem::path& path);

}  // namespace tervanholt::audio
