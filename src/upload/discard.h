#pragma once
// Discarding an unsaved recording the user chose not to keep.
#include <expected>
#include <filesystem>
#include <string>

#include "upload/db.h"
#include "upload/library_error.h"

namespace tervanholt::upload {

// Removes the file at path when it is an unsaved recording (a regular file
// with an unsaved recording name) inside the canonical folder that no row
// references. A path that does not exist counts as discarded. Errors:
// DiscardFailed, Refused (the path guard's text), NotUnsaved, Database, Kept.
std::expected<void, LibraryError> discard_in(UploadDb& db, const std::filesystem::path& folder,
                                             const std::string& path);

}  // namespace tervanholt::upload
