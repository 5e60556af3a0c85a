/*
 * Gives an UploadError its text and its retry class. Both switches name each Kind and have no
 * default, so a compiler can warn when a new Kind is added without a decision here; the returns
 * after them serve values outside the enum.
 */
#include "upload/error.h"

#include <fmt/format.h>

namespace tervanholt::upload {

// Being a Duplicate, this is Permanent in category().
UploadError UploadError::already_synced(const std::string& meeting_id) {
  return duplicate(fmt::format("Upload for meeting {} already synced", meeting_id));
}

std::string UploadError::message() const {
  switch (kind) {
    case Kind::Database: return fmt::format("Database error: {}", detail);
    case Kind::FileNotFound: return fmt::format("File not found: {}", detail);
    case Kind::Io: return fmt::format("IO error: {}", detail);
    case Kind::Http: return fmt::format("HTTP error: {}", detail);
    case Kind::Rejected: return fmt::format("Upload rejected: {}", detail);
    case Kind::AuthExpired: return "Auth expired";
    case Kind::Duplicate: return fmt::format("Duplicate: {}", detail);
    case Kind::Other: return detail;
  }
  return detail;
}

ErrorCategory UploadError::category() const {
  switch (kind) {
    case Kind::Http:
      // Without a status there was no answer to judge, so another try may succeed.
      if (!http_status) return ErrorCategory::Retriable;
      switch (*http_status) {
        case 400:
        case 403:
        case 404:
        case 413:
        case 422: return ErrorCategory::Permanent;
        case 401: return ErrorCategory::AuthExpired;
        // Statuses not listed, such as 429 or 503, can pass with time.
        default: return ErrorCategory::Retriable;
      }
    case Kind::AuthExpired: return ErrorCategory::AuthExpired;
    case Kind::Other: return ErrorCategory::Retriable;
    case Kind::Database:
    case Kind::FileNotFound:
    case Kind::Io:
    case Kind::Rejected:
    case Kind::Duplicate: return ErrorCategory::Permanent;
  }
  return ErrorCategory::Retriable;
}

}  // namespace tervanholt::upload
