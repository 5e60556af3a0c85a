#include "upload/library_paths.h"

#include <sys/stat.h>

#include <functional>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include "audio/path_guards.h"
#include "audio/storage_dir.h"
#include "base/json.h"
#include "base/os_error.h"
#include "upload/file_names.h"

namespace tervanholt::upload {

namespace fs = std::filesystem;
using Kind = LibraryError::Kind;

namespace {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using Names = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// What follows a path's last "/": "" after a trailing one.
std::string_view last_component(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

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

std::expected<ReferencedPaths, LibraryError> referenced_among(UploadDb& db, const std::vector<fs::path>& files) {
  ReferencedPaths found;
  if (files.empty()) return found;
  auto paths = db.referenced_file_paths();
  if (!paths) return std::unexpected(LibraryError::of(Kind::Database, paths.error().message()));
  // The files no row has been found to name yet.
  ReferencedPaths left;
  for (const auto& file : files) left.insert(file.native());
  auto take = [&](const std::string& file) {
    if (left.erase(file) != 0) found.insert(file);
  };
  for (const auto& stored : *paths) take(stored);
  if (left.empty()) return found;

  // A row that resolves to one of the files either ends in that file's name
  // (spelled through a linked folder, "..", "//") or ends in a link. Rows of
  // the first kind are resolved here.
  Names names;
  for (const auto& file : left) names.emplace(last_component(file));
  std::vector<bool> resolved(paths->size());
  for (std::size_t i = 0; i < paths->size() && !left.empty(); ++i) {
    if (!names.contains(last_component((*paths)[i]))) continue;
    resolved[i] = true;
    std::error_code ec;
    const fs::path canonical = fs::canonical(fs::path((*paths)[i]), ec);
    if (!ec) take(canonical.native());
  }
  if (left.empty()) return found;

  // Only rows ending in a link are left. Resolving one is needed only when it
  // reaches one of the files themselves; a hard link elsewhere reaches it too,
  // under another canonical path, which resolving then tells apart.
  std::set<std::pair<dev_t, ino_t>> ids;
  for (const auto& file : left) {
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0) ids.emplace(st.st_dev, st.st_ino);
  }
  for (std::size_t i = 0; i < paths->size() && !left.empty(); ++i) {
    struct stat st {};
    if (resolved[i] || ::stat((*paths)[i].c_str(), &st) != 0 || !ids.contains({st.st_dev, st.st_ino})) continue;
    std::error_code ec;
    const fs::path canonical = fs::canonical(fs::path((*paths)[i]), ec);
    if (!ec) take(canonical.native());
  }
  return found;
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
