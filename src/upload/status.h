#pragma once
// The two small enumerations stored in the upload queue, with their stored
// words. Reading is lenient: an unknown word maps to the first case.
#include <cstdint>
#include <string>
#include <string_view>

namespace tervanholt::upload {

enum class UploadStatus : std::uint8_t { Pending, Uploading, Synced, Failed, Cancelled };

enum class ErrorCategory : std::uint8_t { Retriable, Permanent, AuthExpired };

// "pending", "uploading", "synced", "failed", "cancelled".
std::string_view status_word(UploadStatus status);
// Exactly those words; anything else reads as Pending.
UploadStatus status_from_word(std::string_view word);

// "retriable", "permanent", "auth_expired".
std::string_view category_word(ErrorCategory category);
// Exactly those words; anything else reads as Retriable.
ErrorCategory category_from_word(std::string_view word);

}  // namespace tervanholt::upload
