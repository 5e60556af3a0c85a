#pragma once
// Answers the web view's requests for application pages from the embedded
// table. An HTML page carries the content-security policy, with the script
// digests and a fresh nonce for the scripts and styles the shell injects.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "app/context.h"

namespace tervanholt::app {

struct AssetResponse {
  std::string path;       // the table path that was served
  std::string mime_type;
  std::vector<std::uint8_t> body;
  std::string csp;        // the "Content-Security-Policy" header; empty for anything but HTML
  std::string nonce;      // the page's nonce; empty for anything but HTML
};

struct AssetError {
  enum class Kind { NoPage, Damaged };
  Kind kind;
  std::string detail;
  std::string message() const;
};

// Where the page reads the backend it signs in at, as JSON:
// {"origin": ..., "publishableKey": ...} (both public).
inline constexpr std::string_view BACKEND_SETTINGS_PATH = "/backend.json";

// The asset for a request path; BACKEND_SETTINGS_PATH answers the context's
// backend settings instead.
std::expected<AssetResponse, AssetError> serve_asset(const AppContext& context, std::string_view request_path);

// The MIME type served for a table path, by its extension.
std::string mime_type_for(std::string_view path);

// 16 random bytes in base64: a fresh content-security nonce.
std::string fresh_nonce();

}  // namespace tervanholt::app
