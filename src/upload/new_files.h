#pragma once
// New files for the user, created under a free name inside a folder. A name
// is taken by exclusive creation, so an existing file is never truncated,
// replaced or removed, and two writers racing for one name end with two
// files. A file that fails to be written or synced is removed again.
// Names come in sanitised (sanitize_file_name); nothing here sanitises.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/fd.h"
#include "upload/library_error.h"

namespace tervanholt::upload {

// Permission bits of a new file before the umask: the usual ones for the
// user's own copies, and the user's alone for files the program keeps beside
// the recordings.
inline constexpr unsigned SHARED_FILE_MODE = 0666;
inline constexpr unsigned PRIVATE_FILE_MODE = 0600;

struct NewFile {
  base::UniqueFd fd;  // write only
  std::filesystem::path path;
};

// Creates the first free name of name_candidates(name) directly inside the
// folder (with `mode` before the umask). A candidate that is not one plain
// component fails with WriteOutside at once; a taken name moves on to the
// next; any other failure is CreateFailed; all 1,000 taken is TooManyFiles.
std::expected<NewFile, LibraryError> unique_path(const std::filesystem::path& folder, std::string_view name,
                                                 unsigned mode = SHARED_FILE_MODE);

// A new file holding contents, synced to stable storage: its path, or
// unique_path's error, or WriteFailed (the partial file is gone).
std::expected<std::filesystem::path, LibraryError> write_new_file(const std::filesystem::path& folder,
                                                                 std::string_view name,
                                                                 std::span<const std::uint8_t> contents,
                                                                 unsigned mode = SHARED_FILE_MODE);

// A synced copy of the regular file source, streamed in 8 KiB pieces: its
// path, or ReadSource (source cannot be opened), unique_path's error, or
// CopyFailed (the partial copy is gone).
std::expected<std::filesystem::path, LibraryError> copy_into_new_file(const std::filesystem::path& source,
                                                                     const std::filesystem::path& folder,
                                                                     std::string_view name);

}  // namespace tervanholt::upload
