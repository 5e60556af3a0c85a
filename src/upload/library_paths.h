#pragma once
// The local library's view of the recordings folder: where it is, which
// files the database names, which names are unsaved recordings, and where a
// meeting's recording lies.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "upload/db.h"
#include "upload/library_error.h"

namespace tervanholt::upload {

// The settings the library owns.
inline constexpr std::string_view LOCAL_RETENTION_KEY = "local_retention";
inline constexpr std::string_view ORPHAN_SWEEP_SINCE_KEY = "orphan_sweep_since";

// Paths a queue entry or a recording row names (native bytes).
using ReferencedPaths = std::unordered_set<std::string>;

// The recordings folder, created with its missing parents, in canonical
// form; RecordingsFolder when it cannot be created or resolved.
std::expected<std::filesystem::path, LibraryError> recordings_folder();

// The canonical path of the meeting's recording (its row, deleted or not)
// when that is a regular file inside the recordings folder. NotOnComputer
// without a row, NoLongerOnComputer when the file is gone, outside or not a
// file; Database when the row cannot be read.
std::expected<std::filesystem::path, LibraryError> mapped_recording(UploadDb& db, const std::string& meeting_id);

// Those of `files` (canonical paths of regular files) that a row names, as
// stored or once resolved; rows that cannot reach any of them are not
// resolved. Database when the paths cannot be read.
std::expected<ReferencedPaths, LibraryError> referenced_among(UploadDb& db,
                                                              const std::vector<std::filesystem::path>& files);

// A last component, valid UTF-8, of at least 10 bytes that begins with
// "recording_" or "recovered_" and has the extension "ogg" in any letter
// case: the names stopped and recovered recordings get.
bool is_unsaved_recording_name(const std::filesystem::path& path);

}  // namespace tervanholt::upload
