#pragma once
// The user's Downloads folder, where copies and saved downloads go.
#include <expected>
#include <filesystem>

#include "shell/app_handle.h"
#include "shell/paths.h"
#include "upload/library_error.h"

namespace tervanholt::upload {

// The path resolver's download folder, else its home folder; created with
// its missing parents (mode 0777 before the umask) when it does not exist.
// NoSaveFolder when the resolver has neither; OpenFolder when it cannot be
// created.
std::expected<std::filesystem::path, LibraryError> downloads_dir(const shell::AppHandle& app);
std::expected<std::filesystem::path, LibraryError> downloads_dir(const shell::Paths& paths);

}  // namespace tervanholt::upload
