/*
 * Tallies the recordings directly inside one folder. The folder is opened once, then each name
 * read from it is tested by file type, by prefix and by extension before its size is added. When
 * the folder cannot be opened or listed, the summary goes back early with its path set and zero
 * totals.
 */
#include "upload/folder_summary.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "audio/recovery_names.h"
#include "base/fd.h"
#include "base/json.h"
#include "upload/file_names.h"

namespace tervanholt::upload {
namespace {

bool is_audio_extension(std::string_view name) {
  auto ext = file_extension(name);
  if (!ext) return false;
  std::string lower(*ext);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
    // Only ASCII A to Z shift by 32, whatever the locale: "OGG" becomes "ogg", other bytes stay as
    // they are.
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  });
  static constexpr std::array<std::string_view, 8> AUDIO{"wav", "mp3", "m4a", "ogg", "aac", "mp4", "webm", "flac"};
  return std::find(AUDIO.begin(), AUDIO.end(), lower) != AUDIO.end();
}

}  // namespace

RecordingsFolderSummary summarise(const std::filesystem::path& folder) {
  RecordingsFolderSummary summary;
  summary.path = base::path_text(folder);
  base::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return summary;
  auto names = audio::read_dir_names(folder);
  if (!names) return summary;
  for (const auto& name : *names) {
    struct stat st {};
    // An entry that vanished since the listing fails here and is skipped, so it cannot spoil the
    // whole count.
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (name.starts_with("chunk_") && base::lossy_utf8(name) == name) continue;  // a recovery chunk
    if (!is_audio_extension(name)) continue;
    ++summary.count;
    summary.total_bytes += static_cast<std::uint64_t>(st.st_size);
  }
  return summary;
}

}  // namespace tervanholt::upload
