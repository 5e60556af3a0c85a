#pragma once
// Folders that hold what is the user's alone.
#include <expected>
#include <filesystem>
#include <string>

namespace tervanholt::base {

// Creates `folder` and its missing parents, each readable by the owner only
// (mode 0700); existing ones are left as they are. The error is the system's
// text of the failing step.
std::expected<void, std::string> make_private_folders(const std::filesystem::path& folder);

// Creates `folder` and its missing parents, each readable by the owner only
// (mode 0700). An existing folder of the user's that others may enter or
// read is narrowed to 0700 as well; existing parents are left as they are.
// The error is the system's text of the failing step.
std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& folder);

}  // namespace tervanholt::base
