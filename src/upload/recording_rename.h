#pragma once
// Renaming a recording to its meeting's display name, inside its own folder,
// without ever replacing an existing file.
#include <expected>
#include <filesystem>
#include <string_view>

#include "upload/library_error.h"

namespace tervanholt::upload {

// Moves the recording to the first free name of name_of_kind({display name,
// its own stem}, FALLBACK_RECORDING_STEM, its extension) and its numbered
// variants in the same folder, so it always keeps its extension; returns the
// new path, or the path unchanged when it already bears that name (as it does
// when the display name leaves nothing). Only a regular file (not a link)
// with a recording extension that is no recovery file is renamed; anything
// else is NotARecording. A hard link under the new name followed by removing
// the old one moves the file; where hard links fail, an exclusive rename
// (which fails when the name exists) does. Errors: NoFolder, NotARecording,
// RenameOutside, RenameFailed, TooManyRecordings.
std::expected<std::filesystem::path, LibraryError> rename_to_display_name(const std::filesystem::path& path,
                                                                         std::string_view display_name);

// Gives a renamed recording its old name back; never replaces a file that
// took the old name meanwhile. False (the file stays at renamed) when the
// rename fails; true when the two paths are equal.
bool restore_recording_name(const std::filesystem::path& renamed, const std::filesystem::path& original);

namespace detail {
// The same with the hard-link call given (link(2) in the program), so a test
// can take the path of a file system without hard links.
using LinkCall = int (*)(const char* from, const char* to);
std::expected<std::filesystem::path, LibraryError> rename_to_display_name(const std::filesystem::path& path,
                                                                         std::string_view display_name,
                                                                         LinkCall link_call);
}  // namespace detail

}  // namespace tervanholt::upload
