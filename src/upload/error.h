#pragma once
// UploadError: every failure of the upload side. message() is the text a
// failing upload or queue command returns and what the queue stores as an
// entry's error message; category() tells the processor whether to retry, ask
// for a new token or give up.
#include <cstdint>
#include <optional>
#include <string>

#include "upload/status.h"

namespace tervanholt::upload {

struct UploadError {
  enum class Kind : std::uint8_t {
    Database,      // detail: the SQLite error's text
    FileNotFound,  // detail: text
    Io,            // detail: the I/O error's text
    Http,          // detail: the HTTP client's text; http_status when an answer's status caused it
    Rejected,      // detail: text
    AuthExpired,   // nothing
    Duplicate,     // detail: text
    Other,         // detail: the whole text
  };

  Kind kind;
  std::string detail;
  std::optional<long> http_status;
  // Database: SQLite's result code, when SQLite gave one.
  std::optional<int> sqlite_code;

  static UploadError database(std::string text, std::optional<int> sqlite_code = std::nullopt) {
    return {Kind::Database, std::move(text), {}, sqlite_code};
  }
  static UploadError file_not_found(std::string text) { return {Kind::FileNotFound, std::move(text), {}}; }
  static UploadError io(std::string text) { return {Kind::Io, std::move(text), {}}; }
  static UploadError http(std::string text, std::optional<long> status = std::nullopt) {
    return {Kind::Http, std::move(text), status};
  }
  static UploadError rejected(std::string text) { return {Kind::Rejected, std::move(text), {}}; }
  static UploadError auth_expired() { return {Kind::AuthExpired, {}, {}}; }
  static UploadError duplicate(std::string text) { return {Kind::Duplicate, std::move(text), {}}; }
  // "Upload for meeting {} already synced".
  static UploadError already_synced(const std::string& meeting_id);
  static UploadError other(std::string text) { return {Kind::Other, std::move(text), {}}; }

  // The user-facing text, e.g. "Database error: disk I/O error".
  std::string message() const;
  // Pure function of the error: Http by its status (400, 403, 404, 413, 422
  // permanent; 401 auth_expired; any other or none retriable).
  ErrorCategory category() const;

  bool operator==(const UploadError&) const = default;
};

}  // namespace tervanholt::upload
