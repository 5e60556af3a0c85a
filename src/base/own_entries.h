#pragma once
// Entries of folders that only their user writes to, reached through the open
// folder and never by following a link: whatever else was planted under one
// of their names (a link to another file, a FIFO that would block a reader,
// another user's file or folder) is cleared away or refused, never used.
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "base/fd.h"

namespace tervanholt::base {

// Why an entry could not be used. `text` reads after the entry's path: "is a
// symbolic link, which is not followed", "belongs to another user", or the
// failing step with the system's text ("could not be opened: Permission
// denied (os error 13)").
struct EntryError {
  int errnum = 0;  // the system's error; 0 when the entry was refused for what it is
  std::string text;
  bool missing() const { return errnum == ENOENT; }
  // "{path} {text}".
  std::string about(const std::filesystem::path& path) const;
};

// Why an entry described by `st` is not what is wanted: a real folder
// (`folder`) or a regular file, owned by `owner`. Nothing when it is.
std::optional<std::string> own_entry_problem(const struct stat& st, bool folder, uid_t owner);

// The folder `name` inside the open folder `parent`, open for reading without
// following a link. With `make`, a missing one is made (0700) and one that
// others may enter or read is narrowed to 0700. A link, a FIFO or a file
// there, or another user's folder, is refused.
std::expected<UniqueFd, EntryError> open_own_folder(int parent, const std::string& name, bool make, uid_t owner);

// What to do with a link, FIFO or socket found under a file's name.
enum class Planted { Keep, Remove };

// The size of the regular file `name` in the open folder `dir`, looked at
// without following it; nothing when there is none. With Planted::Remove a
// link, FIFO or socket there is removed and counts as none; anything else
// that is not `owner`'s regular file (a folder, a device, another user's
// file, or with Planted::Keep a link) is refused.
std::expected<std::optional<std::uint64_t>, EntryError> own_file_size(int dir, const std::string& name, uid_t owner,
                                                                      Planted planted);

// Opens `name` in the open folder `dir` with `flags` (O_RDONLY, O_WRONLY,
// O_RDWR, O_CREAT, O_APPEND, O_TRUNC) plus O_NOFOLLOW, O_NONBLOCK and
// O_CLOEXEC, so a link fails and a FIFO never blocks the open; a new file gets
// mode 0600. Only `owner`'s regular file is kept; O_TRUNC empties it once it
// passed that check, and its descriptor then blocks as usual.
std::expected<RegularFile, EntryError> open_own_file(int dir, const std::string& name, int flags, uid_t owner);

}  // namespace tervanholt::base
