#pragma once
// Reading and deleting files in the recordings folder for the front end.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace tervanholt::commands::recording {

// The whole file, when it is a regular file inside the recordings folder.
std::expected<std::vector<std::uint8_t>, std::string> read_recording_bytes(const std::string& file_path);
// Removes a recording file; a path that does not exist is already gone.
std::expected<void, std::string> delete_recording(const std::string& file_path);

}  // namespace tervanholt::commands::recording
