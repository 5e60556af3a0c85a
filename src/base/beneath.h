#pragma once
// Reaching a folder below an open folder without leaving it and without
// following a symbolic link on the way, so that a folder swapped for a link
// after a check by name never leads elsewhere.
#include <expected>
#include <filesystem>

#include "base/fd.h"

namespace tervanholt::base {

// The folder `relative` (no "..", empty for `root` itself) below the open
// folder `root`, as a path-only descriptor that serves the *at calls. The
// errno on failure: ELOOP for a link on the way, EXDEV for a way out, ENOTDIR
// for a file on the way, ENOENT when a part is missing.
std::expected<UniqueFd, int> open_folder_beneath(int root, const std::filesystem::path& relative);

}  // namespace tervanholt::base
