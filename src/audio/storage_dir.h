#pragma once
#include <expected>
#include <filesystem>
#include <string>

namespace tervanholt::audio {

// The recordings folder: $HOME (or "." when HOME is unset or not UTF-8)
// /Library/Application Support/Tervanholt/recordings. Neither creates nor checks it.
std::filesystem::path storage_dir();

// Creates `folder` and its missing parents, each readable by the owner only
// (mode 0700): meeting audio is private. An existing folder of the user's that
// others may enter or read is narrowed to 0700 as well. The error is the
// system's text of the failing step.
std::expected<void, std::string> ensure_storage_dir(const std::filesystem::path& folder);

}  // namespace tervanholt::audio
