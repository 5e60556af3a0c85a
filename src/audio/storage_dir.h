#pragma once
#include <expected>
#include <filesystem>
#include <string>

#include "platform/process_env.h"

namespace tervanholt::audio {

// The recordings folder: $XDG_DATA_HOME/Tervanholt/recordings, with
// ~/.local/share when XDG_DATA_HOME is unset or not absolute, and "." for the
// home when HOME is unset or not UTF-8. While that folder does not exist but
// one left at the earlier place (~/Library/Application Support/Tervanholt/
// recordings) does, the earlier one. Neither creates nor changes anything.
std::filesystem::path storage_dir();
std::filesystem::path storage_dir(const platform::Environment& env);

// Moves a recordings folder left at the earlier place to the current one,
// together with the "private-mode" folder beside it, when the current place
// does not exist yet. A move is a rename on the same file system that never
// replaces anything; when it cannot be done the folders stay where they are,
// storage_dir() keeps answering the earlier place, and a warning is logged.
void migrate_legacy_storage(const platform::Environment& env);

// Creates `folder` and its missing parents, each readable by the owner only
// (mode 0700): meeting audio is private. An existing folder of the user's that
// others may enter or read is narrowed to 0700 as well. The error is the
// system's text of the failing step.
std::expected<void, std::string> ensure_storage_dir(const std::filesystem::path& folder);

}  // namespace tervanholt::audio
