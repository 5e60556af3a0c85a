#pragma once
// How long local recordings are kept.
#include <optional>
#include <string_view>

namespace tervanholt::upload {

enum class LocalRetention { KeepUntilDeleted, Days30, AfterUploadAndTranscription };

// "keep_until_deleted", "days30", "after_upload_and_transcription"
std::string_view json_word(LocalRetention r);
// "keep_until_deleted", "days_30", "after_upload_and_transcription"
std::string_view settings_word(LocalRetention r);
std::optional<LocalRetention> from_json_word(std::string_view word);
std::optional<LocalRetention> from_settings_word(std::string_view word);

}  // namespace tervanholt::upload
