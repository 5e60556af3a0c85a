#pragma once
// File names of the recovery store and reading the recordings folder. Session
// ids that come from outside are only ever compared with directory entries here,
// never joined into a path.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tervanholt::audio {

// "chunk_{id}_": every chunk of the session, and nothing of another session
// whose id does not contain this prefix.
// A session file is a few hundred bytes; anything far larger is not one.
inline constexpr std::size_t SESSION_FILE_LIMIT = 1 << 20;

std::string chunk_prefix(std::string_view session_id);
// "chunk_{id}_{stamp}.bin".
std::string chunk_file_name(std::string_view session_id, std::int64_t stamp_ms);
// "session_{id}.json".
std::string session_file_name(std::string_view session_id);
// ".session_{id}.json.tmp": the hidden temporary's name, which each write
// makes unique by a random part before ".tmp".
std::string session_temp_file_name(std::string_view session_id);

// A signed 64-bit decimal: optional "+" or "-", at least one digit, nothing else.
std::optional<std::int64_t> parse_stamp(std::string_view text);

bool is_valid_utf8(std::string_view bytes);

// The names of the folder's entries ("." and ".." left out), in directory order;
// the error is the OS error text.
std::expected<std::vector<std::string>, std::string> read_dir_names(const std::filesystem::path& folder);
// The same for the folder open on `folder` (left open and where it was).
std::expected<std::vector<std::string>, std::string> read_dir_names_at(int folder);

struct DirEntry {
  std::string name;
  // A regular file itself, not a link to one (nor a FIFO, a device, a folder).
  bool regular = false;
};

// The folder's entries like read_dir_names, each with whether it is a regular
// file; links are not followed.
std::expected<std::vector<DirEntry>, std::string> read_dir_entries(const std::filesystem::path& folder);

// A path as the logs show it: quoted.
std::string debug_path(const std::filesystem::path& path);

// a − b, saturated at the ends of the 64-bit range.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b);

}  // namespace tervanholt::audio
