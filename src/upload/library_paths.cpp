#include "upload/library_paths.h"

#include <system_error>

#include "audio/path_guards.h"
#include "audio/storage_dir.h"
#include "base/json.h"
#include "base/os_error.h"
#include "upload/file_names.h"

namespace tervanholt::upload {

namespace fs = std::filesystem;
using Kind = LibraryError::Kind;

std::expected<fs::path, LibraryError> recordings_folder() {
  const fs::path folder = audio::storage_dir();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(LibraryError::of(Kind::RecordingsFolder, base::os_error_text(ec)));
  fs::path canonical = fs::canonical(folder, ec);
  if (ec) return std::unexpected(LibraryError::of(Kind::RecordingsFolder, base::os_error_text(ec)));
  return canonical;
}

std::expected<fs::path, LibraryError> mapped_recording(UploadDb& db, const std::string& meeting_id) {
  auto row = db.get_local_recording(meeting_id);
  if (!row) return std::unexpected(LibraryError::of(Kind::Database, row.error().message()));
  if (!*row) return std::unexpected(LibraryError::of(Kind::NotOnComputer));
  auto canonical = audio::ensure_in_recordings_dir((*row)->file_path);
  std::error_code ec;
  // The folder itself, a sub-folder or a device is no meeting's recording.
  if (!canonical || !fs::is_regular_file(*canonical, ec)) {
    return std::unexpected(LibraryError::of(Kind::NoLongerOnComputer));
  }
  return std::move(*canonical);
}

std::expected<ReferencedPaths, LibraryError> referenced_paths(UploadDb& db) {
  auto paths = db.referenced_file_paths();
  if (!paths) return std::unexpected(LibraryError::of(Kind::Database, paths.error().message()));
  ReferencedPaths set;
  set.reserve(paths->size() * 2);
  for (auto& stored : *paths) {
    std::error_code ec;
    fs::path canonical = fs::canonical(fs::path(stored), ec);
    if (!ec) set.insert(canonical.native());
    set.insert(std::move(stored));
  }
  return set;
}

bool is_referenced(const fs::path& path, const ReferencedPaths& referenced) {
  if (referenced.contains(path.native())) return true;
  std::error_code ec;
  const fs::path canonical = fs::canonical(path, ec);
  return !ec && referenced.contains(canonical.native());
}

bool is_unsaved_recording_name(const fs::path& path) {
  const auto name = file_name_of(path.native());
  if (!name || name->size() < 10 || base::lossy_utf8(*name) != *name) return false;
  if (!name->starts_with("recording_") && !name->starts_with("recovered_")) return false;
  const auto ext = file_extension(*name);
  if (!ext || ext->size() != 3) return false;
  for (std::size_t i = 0; i < 3; ++i) {
    const char c = (*ext)[i];
    if ((c | 0x20) != "ogg"[i]) return false;
  }
  return true;
}

}  // namespace tervanholt::upload
