/*
 * Translates retention choices to and from two sets of words, which differ only for Days30.
 * Reading a word tries each choice through the matching writer, so both directions share one
 * spelling.
 */
#include "upload/local_retention.h"

namespace tervanholt::upload {

std::string_view json_word(LocalRetention r) {
  switch (r) {
    case LocalRetention::KeepUntilDeleted: return "keep_until_deleted";
    case LocalRetention::Days30: return "days30";
    case LocalRetention::AfterUploadAndTranscription: return "after_upload_and_transcription";
  }
  return "keep_until_deleted";
}

std::string_view settings_word(LocalRetention r) {
  return r == LocalRetention::Days30 ? std::string_view("days_30") : json_word(r);
}

std::optional<LocalRetention> from_json_word(std::string_view word) {
  // A new choice must join this list too, or its word could be written but not read back.
  for (auto r : {LocalRetention::KeepUntilDeleted, LocalRetention::Days30, LocalRetention::AfterUploadAndTranscription})
    if (json_word(r) == word) return r;
  return std::nullopt;
}

std::optional<LocalRetention> from_settings_word(std::string_view word) {
  // The match is exact: "days_30" gives Days30, while "days30" gives nothing here.
  for (auto r : {LocalRetention::KeepUntilDeleted, LocalRetention::Days30, LocalRetention::AfterUploadAndTranscription})
    if (settings_word(r) == word) return r;
  return std::nullopt;
}

}  // namespace tervanholt::upload
