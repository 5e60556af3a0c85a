/*
 * Renames a recording within its folder by trying candidate names in turn until one can be claimed
 * without replacing a file. The source is checked first, then each candidate is claimed by a hard
 * link or, if that fails for a reason other than a taken name, by an exclusive rename. The restore
 * function reverses the move with the same exclusive rename.
 */
#include "upload/recording_rename.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "audio/path_guards.h"
#include "base/json.h"
#include "base/log.h"
#include "base/os_error.h"
#include "upload/file_names.h"

namespace tervanholt::upload {
namespace {

namespace fs = std::filesystem;
using Kind = LibraryError::Kind;

spdlog::logger& log() { return base::logger("tervanholt_lib::commands::library"); }

// A regular file, not reached through a link, named like a recording and not
// like a file of the recovery store.
std::expected<void, LibraryError> check_recording(const fs::path& path) {
  struct stat st {};
  // The system calls take C strings: with a NUL inside, lstat would check a different, shorter
  // path.
  if (path.native().find('\0') != std::string::npos) {
    return std::unexpected(LibraryError::about(Kind::RenameFailed, path, base::os_error_text(EINVAL)));
  }
  if (::lstat(path.c_str(), &st) != 0) {
    return std::unexpected(LibraryError::about(Kind::RenameFailed, path, base::os_error_text(errno)));
  }
  const std::string name = path.filename().native();
  // The prefix outweighs the extension: "session_1.ogg" is refused although it looks like a
  // recording.
  const bool recovery_file = name.starts_with("chunk_") || name.starts_with("session_");
  if (!S_ISREG(st.st_mode) || recovery_file || !audio::has_recording_extension(path)) {
    return std::unexpected(LibraryError::about(Kind::NotARecording, path));
  }
  return {};
}

// A name with a slash, or "..", would lead out of the folder once joined to it.
bool is_plain_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

std::expected<fs::path, LibraryError> rename_to_display_name(const fs::path& path, std::string_view display_name) {
  return detail::rename_to_display_name(path, display_name, &::link);
}

std::expected<fs::path, LibraryError> detail::rename_to_display_name(const fs::path& path,
                                                                     std::string_view display_name,
                                                                     LinkCall link_call) {
  if (path.empty() || path == path.root_path()) return std::unexpected(LibraryError::about(Kind::NoFolder, path));
  if (auto ok = check_recording(path); !ok) return std::unexpected(ok.error());
  const fs::path folder = path.parent_path();
  const std::string extension(file_extension(path.native()).value_or("ogg"));
  // A display name with nothing visible in it keeps the file's own name.
  const std::string target =
      name_of_kind({display_name, file_stem(path.native()).value_or(std::string_view{})}, FALLBACK_RECORDING_STEM,
                   extension);

  auto candidates = name_candidates(target);
  while (auto candidate = candidates.next()) {
    if (!is_plain_component(*candidate)) return std::unexpected(LibraryError::about(Kind::RenameOutside, folder));
    fs::path next = folder / *candidate;
    // Tested before linking: the file's own name would count as taken, and the recording would
    // move on to a numbered variant for no reason.
    if (next == path || next.native() == path.native()) return next;
    // Link fails if the name exists, so testing and claiming are one step and no other process can
    // slip in between.
    if (link_call(path.c_str(), next.c_str()) == 0) {
      // If this fails, both names lead to the same file; the new one is valid, so the rename still
      // counts as done.
      if (::unlink(path.c_str()) != 0) {
        log().warn("renamed recording kept its old name too ({}): {}", base::path_text(path),
                   base::os_error_text(errno));
      }
      return next;
    }
    if (errno == EEXIST) continue;
    // No hard links here: a rename that refuses to replace anything.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, next.c_str(), RENAME_NOREPLACE) == 0) return next;
    if (errno == EEXIST) continue;
    // The errno here comes from renameat2, not from the link attempt before it.
    return std::unexpected(LibraryError::about(Kind::RenameFailed, path, base::os_error_text(errno)));
  }
  return std::unexpected(LibraryError::named(Kind::TooManyRecordings, target));
}

bool restore_recording_name(const fs::path& renamed, const fs::path& original) {
  // Nothing was renamed. The exclusive rename below would fail here, as the target name exists.
  if (renamed == original) return true;
  return ::renameat2(AT_FDCWD, renamed.c_str(), AT_FDCWD, original.c_str(), RENAME_NOREPLACE) == 0;
}

}  // namespace tervanholt::upload
