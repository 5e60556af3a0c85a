#pragma once
#include <expected>
#include <filesystem>
#include <string>

#include "transcribe/error.h"

namespace tervanholt::transcribe {

// The SHA-256 of a regular file as 64 lowercase hex digits, read in 1 MiB
// blocks through one buffer. Open or read failures are io; so is a path that
// is not a regular file.
std::expected<std::string, TranscribeError> sha256_file(const std::filesystem::path& path);

// The same for the file open on `fd`, read from where it stands to its end.
std::expected<std::string, TranscribeError> sha256_fd(int fd);

}  // namespace tervanholt::transcribe
