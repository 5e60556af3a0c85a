#pragma once
// Writing a finished recording into the recordings folder under a name that
// no other file has: "{prefix}{unix seconds}.ogg", or, when that exists,
// "{prefix}{unix seconds}_{n}.ogg" with the smallest free n from 1. The bytes
// are written and synced to a hidden owner-only temporary file in the folder
// (".{prefix}{unix seconds}.ogg.XXXXXX"), which is then renamed to the free
// name without ever replacing a file (an existing recording is never
// overwritten), and the folder is synced: the final name only ever shows the
// whole file, and it is on stable storage before the caller deletes anything
// it was made from. A failure removes the file again; a crash may leave the
// hidden temporary behind, never a short file under a recording's name.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace tervanholt::audio {

// The error is the system's text of the failing step ("... (os error N)").
std::expected<std::filesystem::path, std::string> write_new_recording(const std::filesystem::path& folder,
                                                                      std::string_view prefix,
                                                                      std::int64_t unix_seconds,
                                                                      std::span<const std::uint8_t> bytes);

}  // namespace tervanholt::audio
