/*
 * Chooses the folder for saved files from the shell's paths and creates it before returning it, so
 * a caller can write there at once.
 */
#include "upload/downloads_dir.h"

#include <system_error>

#include "base/os_error.h"

namespace tervanholt::upload {

namespace fs = std::filesystem;

std::expected<fs::path, LibraryError> downloads_dir(const shell::AppHandle& app) { return downloads_dir(app.paths()); }

std::expected<fs::path, LibraryError> downloads_dir(const shell::Paths& paths) {
  const fs::path folder = !paths.download_dir.empty() ? paths.download_dir : paths.home;
  if (folder.empty()) {
    return std::unexpected(LibraryError::of(LibraryError::Kind::NoSaveFolder, "no download or home folder is known"));
  }
  std::error_code ec;
  // A folder that already exists leaves ec clear, so calling this again is harmless.
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(LibraryError::about(LibraryError::Kind::OpenFolder, folder, base::os_error_text(ec)));
  return folder;
}

}  // namespace tervanholt::upload
