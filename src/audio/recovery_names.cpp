/*
 * Builds the recovery file names, parses the stamps in them and lists the recordings folder. The
 * listings go through for_each_entry, which owns the folder's descriptor and passes each entry to
 * a callback. Results are snapshots: an entry may be gone or replaced by the time a caller acts on
 * it.
 */
#include "audio/recovery_names.h"

#include <cerrno>
#include <limits>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fmt/format.h>

#include "base/json.h"
#include "base/os_error.h"

namespace tervanholt::audio {

// The closing underscore keeps id "a" from matching "chunk_ab_5.bin".
std::string chunk_prefix(std::string_view session_id) { return fmt::format("chunk_{}_", session_id); }

std::string chunk_file_name(std::string_view session_id, std::int64_t stamp_ms) {
  return fmt::format("chunk_{}_{}.bin", session_id, stamp_ms);
}

std::string session_file_name(std::string_view session_id) { return fmt::format("session_{}.json", session_id); }

std::string session_temp_file_name(std::string_view session_id) {
  return fmt::format(".session_{}.json.tmp", session_id);
}

std::optional<std::int64_t> parse_stamp(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulate towards the negative side, which holds one more value.
  std::int64_t value = 0;
  constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Tests for overflow before it happens; the division rounds towards zero. With value
    // -922337203685477580, a digit 8 passes and gives exactly MIN, while a digit 9 is refused.
    if (value < (MIN + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  // MIN has no positive counterpart, so negating it would overflow.
  if (value == MIN) return std::nullopt;
  return -value;
}

bool is_valid_utf8(std::string_view bytes) { return base::lossy_utf8(bytes) == bytes; }

namespace {

// Calls `each(dir fd, entry)` for every entry but "." and ".." of the folder
// open on `fd`, which the listing takes over.
template <class Each>
std::expected<void, std::string> for_each_entry(int fd, Each each) {
  // Reports the errno of the caller's open, so nothing that could change errno may run between
  // that open and this check.
  if (fd < 0) return std::unexpected(base::os_error_text(errno));
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd), &::closedir);
  if (!dir) {
    // A failed fdopendir leaves the descriptor with us to close, and close may overwrite errno, so
    // it is saved first.
    const int err = errno;
    ::close(fd);
    return std::unexpected(base::os_error_text(err));
  }
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // The entry is valid only until the next readdir, so callbacks must copy the name.
    each(::dirfd(dir.get()), *entry);
  }
  return {};
}

template <class Each>
std::expected<void, std::string> for_each_entry(const std::filesystem::path& folder, Each each) {
  return for_each_entry(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), each);
}

std::expected<std::vector<std::string>, std::string> names_from(int fd) {
  std::vector<std::string> names;
  auto read = for_each_entry(fd, [&](int, const dirent& entry) { names.emplace_back(entry.d_name); });
  if (!read) return std::unexpected(read.error());
  return names;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> read_dir_names(const std::filesystem::path& folder) {
  return names_from(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Opening "." gives a separate read position; a dup of the descriptor would share the caller's.
std::expected<std::vector<std::string>, std::string> read_dir_names_at(int folder) {
  // A descriptor of the listing's own: the caller's stays where it is.
  return names_from(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

std::expected<std::vector<DirEntry>, std::string> read_dir_entries(const std::filesystem::path& folder) {
  std::vector<DirEntry> entries;
  auto read = for_each_entry(folder, [&](int dir, const dirent& entry) {
    bool regular = entry.d_type == DT_REG;
    // Some file systems do not report the type, so it is looked up, relative to the open folder.
    // If that fails, the entry counts as not regular.
    if (entry.d_type == DT_UNKNOWN) {
      struct stat st{};
      regular = ::fstatat(dir, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    }
    entries.push_back({entry.d_name, regular});
  });
  if (!read) return std::unexpected(read.error());
  return entries;
}

std::string debug_path(const std::filesystem::path& path) { return fmt::format("\"{}\"", base::path_text(path)); }

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  // Only a negative b can overflow upwards: the maximum minus -1 stays the maximum, and the
  // minimum minus 1 stays the minimum.
  return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

}  // namespace tervanholt::audio
