#pragma once
// Writing a finished recording (stop, recovery) so that the recovery files it
// replaces can be deleted safely afterwards.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace tervanholt::audio {

// Creates (or truncates) `path`, writes `bytes` and forces file and folder entry
// to stable storage before answering. On any failure the file is removed again
// and the error's text is answered. Delete a session's recovery files only after
// this succeeded.
std::expected<void, std::string> write_recording_file(const std::filesystem::path& path,
                                                      std::span<const std::uint8_t> bytes);

}  // namespace tervanholt::audio
