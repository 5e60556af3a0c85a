/*
 * Decides whether a path handed in as text may be used as a recording, by resolving it on disk
 * first and judging the resolved result. ensure_in_recordings_dir resolves the storage folder and
 * passes it to ensure_inside_recordings, which resolves the path and compares the two by
 * component. ensure_recording_file_in_recordings_dir runs the same check, then adds the file type,
 * extension and name rules. Callers should go on with the returned canonical path, since that is
 * the one that was checked.
 */
#include "audio/path_guards.h"

#include <algorithm>
#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "audio/storage_dir.h"
#include "base/json.h"
#include "base/log.h"
#include "base/os_error.h"

namespace tervanholt::audio {

namespace fs = std::filesystem;

namespace {

spdlog::logger& log() { return base::logger("tervanholt_lib::commands::recording"); }

}  // namespace

// Whole components are compared because a text prefix would be too generous: for folder /a/rec,
// the path /a/rec2/x fails at "rec2" against "rec", though its text begins with the folder's.
// Nothing is resolved here, so ".." counts as an ordinary component and both arguments should
// already be canonical.
bool starts_with_components(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

// Quotes and backslashes get a backslash in front, so the closing quote stays recognisable: a"b
// becomes "a\"b".
std::string quoted_path(const fs::path& path) {
  std::string out = "\"";
  for (char c : base::lossy_utf8(path.native())) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::expected<fs::path, std::string> ensure_in_recordings_dir(const std::string& path) {
  std::error_code ec;
  const fs::path folder = fs::canonical(storage_dir(), ec);
  if (ec) return std::unexpected(fmt::format("Recordings directory unavailable: {}", base::os_error_text(ec)));
  return ensure_inside_recordings(path, folder);
}

std::expected<fs::path, std::string> ensure_inside_recordings(const std::string& path, const fs::path& folder) {
  // A NUL would end the path early: the guard would pass another file.
  if (path.find('\0') != std::string::npos)
    return std::unexpected(fmt::format("Failed to read recording file: {}", base::os_error_text(EINVAL)));
  std::error_code ec;
  // canonical() needs an existing target, so a missing file ends in the read error below and not
  // in "Access denied".
  const fs::path canonical = fs::canonical(fs::path(path), ec);
  if (ec) return std::unexpected(fmt::format("Failed to read recording file: {}", base::os_error_text(ec)));
  if (starts_with_components(canonical, folder)) return canonical;
  log().warn("Rejected access outside recordings dir: {}", quoted_path(canonical));
  return std::unexpected(std::string("Access denied: path is outside the recordings directory"));
}

bool has_recording_extension(const fs::path& path) {
  const std::string name = path.filename().native();
  if (name == "..") return false;
  const auto dot = name.rfind('.');
  // A dot in first place marks a hidden name, not an extension: ".ogg" is refused, while
  // "take.1.OGG" goes on with "OGG".
  if (dot == std::string::npos || dot == 0) return false;
  std::string ext = name.substr(dot + 1);
  if (base::lossy_utf8(ext) != ext) return false;
  // Only ASCII letters are lowered, independent of the locale: 'O' is 79 and becomes 111, 'o'.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  });
  static constexpr std::array<std::string_view, 6> kExtensions{"ogg", "wav", "m4a", "mp3", "opus", "webm"};
  return std::find(kExtensions.begin(), kExtensions.end(), ext) != kExtensions.end();
}

bool is_deletable_recording(const fs::path& path, const fs::path& folder) {
  if (path.lexically_normal() == folder.lexically_normal()) return false;
  if (!starts_with_components(path, folder)) return false;
  std::error_code ec;
  // With the error code overload, a file that is missing or can't be queried gives false and does
  // not throw.
  if (!fs::is_regular_file(path, ec)) return false;
  return has_recording_extension(path);
}

std::expected<fs::path, std::string> ensure_recording_file_in_recordings_dir(const std::string& path) {
  std::error_code ec;
  // The folder is resolved here, not through ensure_in_recordings_dir, because
  // is_deletable_recording below needs the same canonical folder.
  const fs::path folder = fs::canonical(storage_dir(), ec);
  if (ec) return std::unexpected(fmt::format("Recordings directory unavailable: {}", base::os_error_text(ec)));
  auto canonical = ensure_inside_recordings(path, folder);
  if (!canonical) return canonical;
  // The name comes from the resolved path, so a link with a harmless name that points to a chunk_
  // file is judged by its target.
  const std::string name = canonical->filename().native();
  // Recovery files are named by the recording engine, never by the user.
  const bool recovery_file = name.starts_with("chunk_") || name.starts_with("session_");
  if (recovery_file || !is_deletable_recording(*canonical, folder)) {
    return std::unexpected(std::string("Access denied: not a recording in the recordings directory"));
  }
  return canonical;
}

}  // namespace tervanholt::audio
