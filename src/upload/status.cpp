/*
 * Translates the two enumerations to their stored words and back. A new case needs both
 * directions: the switches have no default, so a compiler can warn of a missing case, but a word
 * missing from an if chain quietly reads back as the fallback.
 */
#include "upload/status.h"

namespace tervanholt::upload {

std::string_view status_word(UploadStatus status) {
  switch (status) {
    case UploadStatus::Pending: return "pending";
    case UploadStatus::Uploading: return "uploading";
    case UploadStatus::Synced: return "synced";
    case UploadStatus::Failed: return "failed";
    case UploadStatus::Cancelled: return "cancelled";
  }
  // Reached only by a value outside the enumeration, such as one cast from 9.
  return "pending";
}

UploadStatus status_from_word(std::string_view word) {
  if (word == "uploading") return UploadStatus::Uploading;
  if (word == "synced") return UploadStatus::Synced;
  if (word == "failed") return UploadStatus::Failed;
  if (word == "cancelled") return UploadStatus::Cancelled;
  // "pending" has no test of its own; it lands here with the unknown words.
  return UploadStatus::Pending;
}

std::string_view category_word(ErrorCategory category) {
  switch (category) {
    case ErrorCategory::Retriable: return "retriable";
    case ErrorCategory::Permanent: return "permanent";
    case ErrorCategory::AuthExpired: return "auth_expired";
  }
  return "retriable";
}

ErrorCategory category_from_word(std::string_view word) {
  if (word == "permanent") return ErrorCategory::Permanent;
  if (word == "auth_expired") return ErrorCategory::AuthExpired;
  return ErrorCategory::Retriable;
}

}  // namespace tervanholt::upload
