#pragma once
#include <expected>
#include <string>

namespace tervanholt::audio {

// A new session id: 16 random bytes from the operating system as a UUID
// version 4, lowercase and hyphenated (36 characters). The error is the
// system's text when no random bytes can be had.
std::expected<std::string, std::string> new_session_id();

}  // namespace tervanholt::audio
