/*
 * Deletes one recording file once a chain of checks has let it through. The path is resolved
 * first, and the name check, the database look-up and the removal all use the path the folder
 * guard returned, so they speak of the same file.
 */
#include "upload/discard.h"

#include <cerrno>
#include <system_error>

#include "audio/path_guards.h"
#include "base/os_error.h"
#include "upload/library_paths.h"
#include "upload/remove_beneath.h"

namespace tervanholt::upload {

namespace fs = std::filesystem;
using Kind = LibraryError::Kind;

std::expected<void, LibraryError> discard_in(UploadDb& db, const fs::path& folder, const std::string& path) {
  // A NUL would end the name early and name some other file.
  if (path.find('\0') != std::string::npos) {
    return std::unexpected(LibraryError::of(Kind::DiscardFailed, base::os_error_text(EINVAL)));
  }
  std::error_code ec;
  const fs::path canonical = fs::canonical(fs::path(path), ec);
  if (ec == std::errc::no_such_file_or_directory) return {};
  if (ec) return std::unexpected(LibraryError::of(Kind::DiscardFailed, base::os_error_text(ec)));
  // Symbolic links and ".." are already resolved here, so the guard judges where the file really
  // lies.
  auto inside = audio::ensure_inside_recordings(canonical.native(), folder);
  if (!inside) return std::unexpected(LibraryError::of(Kind::Refused, inside.error()));
  if (!fs::is_regular_file(*inside, ec) || !is_unsaved_recording_name(*inside)) {
    return std::unexpected(LibraryError::of(Kind::NotUnsaved));
  }
  // A failed look-up ends the call, so a file whose references are unknown stays.
  auto referenced = referenced_among(db, {*inside});
  if (!referenced) return std::unexpected(referenced.error());
  if (!referenced->empty()) return std::unexpected(LibraryError::of(Kind::Kept));
  // ENOENT means the file went away after the checks, which counts as discarded, like a path
  // missing from the start.
  auto removed = remove_beneath(folder, *inside);
  if (!removed && removed.error().errnum != ENOENT) {
    return std::unexpected(LibraryError::of(Kind::DiscardFailed, removed.error().text()));
  }
  return {};
}

}  // namespace tervanholt::upload
