#pragma once
// Removing a file the library decided to delete, so that nothing else goes:
// only a regular file, only by unlink (never a folder), and reached from the
// folder without following a symbolic link on the way (a link swapped in
// after the decision is not followed).
#include <expected>
#include <filesystem>
#include <string>

namespace tervanholt::upload {

struct RemoveError {
  int errnum = 0;  // 0: the entry is not a regular file
  // The system's error text, or "not a regular file".
  std::string text() const;
};

// Removes path, which must lie below folder (both canonical).
std::expected<void, RemoveError> remove_beneath(const std::filesystem::path& folder,
                                                const std::filesystem::path& path);

// Removes the entry `name` of the open folder dirfd the same way.
std::expected<void, RemoveError> remove_entry(int dirfd, const std::string& name);

}  // namespace tervanholt::upload
