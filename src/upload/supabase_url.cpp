/*
 * Builds the encoded text of request URLs and reduces a full URL to the part that messages may
 * show. Query values and path segments have separate encoders because a space and a few marks are
 * written differently in each. Path checks run on the raw segments before encoding, while the
 * origin is taken apart by libcurl's own parser.
 */
#include "upload/supabase_url.h"

#include <fmt/format.h>

#include "upload/supabase_curl.h"

namespace tervanholt::upload {

namespace {

// Spelled out for ASCII because the library's isalnum depends on the locale.
bool is_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Works on single bytes, so a two-byte UTF-8 character becomes two escapes: C3 A9 gives "%C3%A9".
// The unsigned type matters, as a negative char would index outside HEX.
void append_escape(std::string& out, unsigned char c) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  out += '%';
  out += HEX[c >> 4];
  out += HEX[c & 0x0F];
}

// For query text only: "a b~" becomes "a+b%7E". In a path, '+' would mean a literal plus sign.
std::string form_encode(std::string_view text) {
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') out += ch;
    else if (c == ' ') out += '+';
    else append_escape(out, c);
  }
  return out;
}

// For path text: "a b~" becomes "a%20b~". A '/' would be escaped too, so callers must split first.
std::string encode_segment(std::string_view segment) {
  std::string out;
  for (const char ch : segment) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out += ch;
    else append_escape(out, c);
  }
  return out;
}

}  // namespace

std::string query_string(const std::vector<std::pair<std::string_view, std::string_view>>& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    // After the first pair out holds at least '=', even for an empty key, so the test picks '?'
    // just once. No pairs give an empty string without '?'.
    out += out.empty() ? '?' : '&';
    out += form_encode(key);
    out += '=';
    out += form_encode(value);
  }
  return out;
}

std::expected<std::string, std::string> encode_object_path(std::string_view path) {
  if (path.empty()) return std::unexpected(std::string("the object path is empty"));
  std::string out;
  std::size_t start = 0;
  // Runs once more after the last slash, so "a/" yields a final empty segment and fails, as do
  // "/a" and "a//b". "u1/a b.wav" becomes "u1/a%20b.wav".
  while (true) {
    const auto slash = path.find('/', start);
    const auto segment = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment.empty()) {
      return std::unexpected(fmt::format("object path \"{}\" has an empty segment", path));
    }
    if (segment == "." || segment == "..") {
      return std::unexpected(fmt::format("object path \"{}\" has a \"{}\" segment", path, segment));
    }
    if (!out.empty()) out += '/';
    out += encode_segment(segment);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

std::string url_origin(const std::string& url) {
  constexpr std::string_view UNKNOWN = "the backend";
  if (!curl_ready()) return std::string(UNKNOWN);
  const CurlUrl handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::string(UNKNOWN);
  // Copies the part into a std::string before CurlText frees libcurl's buffer; a missing part
  // gives an empty string.
  auto part = [&](CURLUPart which) {
    char* raw = nullptr;
    if (curl_url_get(handle.get(), which, &raw, 0) != CURLUE_OK) return std::string{};
    const CurlText text(raw);
    return std::string(raw);
  };
  const auto scheme = part(CURLUPART_SCHEME);
  const auto host = part(CURLUPART_HOST);
  if (scheme.empty() || host.empty()) return std::string(UNKNOWN);
  // Without the default-port flag, libcurl reports a port only when the URL spells one out.
  const auto port = part(CURLUPART_PORT);
  return port.empty() ? fmt::format("{}://{}", scheme, host) : fmt::format("{}://{}:{}", scheme, host, port);
}

}  // namespace tervanholt::upload
