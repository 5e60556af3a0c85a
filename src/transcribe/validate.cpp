/*
 * Decides whether a path may be transcribed: it must resolve to an existing regular .ogg file
 * below the recordings folder. Each failed test gives the same NotARecording error, and success
 * gives the resolved path, which callers should use from then on.
 */
#include "transcribe/validate.h"

#include <algorithm>
#include <system_error>

namespace tervanholt::transcribe {

namespace fs = std::filesystem;

namespace {

bool has_ogg_extension(const fs::path& file) {
  const std::string name = file.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string_view ext = std::string_view(name).substr(dot + 1);
  return ext.size() == 3 && std::equal(ext.begin(), ext.end(), "ogg", [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
         });
}

// Compares whole components, so "/a/rec2/x.ogg" is not inside "/a/rec" although the text begins
// alike.
bool lies_inside(const fs::path& file, const fs::path& folder) {
  auto f = file.begin();
  for (auto d = folder.begin(); d != folder.end(); ++d, ++f) {
    // A trailing separator of the folder shows as an empty last component.
    if (d->empty() && std::next(d) == folder.end()) break;
    if (f == file.end() || *f != *d) return false;
  }
  // Something must remain after the folder's components; the folder itself is not inside itself.
  return f != file.end();
}

}  // namespace

std::expected<fs::path, TranscribeError> validate_recording(const fs::path& file, const fs::path& recordings) {
  const auto refused = std::unexpected(TranscribeError::simple(TranscribeError::Kind::NotARecording));
  if (file.empty()) return refused;
  std::error_code ec;
  // Links and ".." are resolved before the tests, so they judge the real target's name and place.
  fs::path canonical_file = fs::canonical(file, ec);
  if (ec) return refused;
  const fs::path canonical_folder = fs::canonical(recordings, ec);
  if (ec) return refused;
  if (!has_ogg_extension(canonical_file) || !lies_inside(canonical_file, canonical_folder)) return refused;
  if (!fs::is_regular_file(fs::status(canonical_file, ec)) || ec) return refused;
  return canonical_file;
}

}  // namespace tervanholt::transcribe
