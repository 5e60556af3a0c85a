/*
 * Turns one request from the web view into a full response: bytes, MIME type and, for HTML, a
 * policy header with its nonce. serve_asset answers the settings path itself; otherwise the
 * context's asset table picks an entry, which is decompressed and typed by its own path. Nothing
 * is cached between calls, so a page is decompressed and given a new nonce on each request.
 */
#include "app/asset_server.h"

#include <sodium.h>

#include <algorithm>
#include <cctype>

#include "base/log.h"

namespace tervanholt::app {

namespace {

spdlog::logger& log() { return base::logger("tervanholt_lib::app::assets"); }

// A dot before the last slash belongs to a folder name: "/v1.2/notes" has no extension, while
// "/A.HTML" gives "html".
std::string lower_extension(std::string_view path) {
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  std::string ext(path.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext;
}

}  // namespace

std::string AssetError::message() const {
  switch (kind) {
    case Kind::NoPage: return "the front end has no page to serve";
    case Kind::Damaged: return detail;
  }
  return detail;
}

std::string mime_type_for(std::string_view path) {
  const std::string ext = lower_extension(path);
  if (ext == "html") return "text/html";
  if (ext == "js") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "json") return "application/json";
  if (ext == "webmanifest") return "application/manifest+json";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "ico") return "image/vnd.microsoft.icon";
  if (ext == "txt") return "text/plain";
  if (ext == "xml") return "application/xml";
  if (ext == "woff2") return "font/woff2";
  return "application/octet-stream";
}

std::string fresh_nonce() {
  // sodium_init answers 1 when the library is already initialised, so only a negative result
  // counts as failure.
  if (sodium_init() < 0) std::abort();  // no randomness source: nothing safe to serve
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  // The length macro includes the terminating null: 16 bytes become 24 characters, so the buffer
  // holds 25.
  char b64[sodium_base64_ENCODED_LEN(sizeof bytes, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, bytes, sizeof bytes, sodium_base64_VARIANT_ORIGINAL);
  return b64;
}

std::expected<AssetResponse, AssetError> serve_asset(const AppContext& context, std::string_view request_path) {
  // Compared before any decoding or fallback, so an embedded file of the same path would be hidden
  // by these settings.
  if (request_path == BACKEND_SETTINGS_PATH) {
    base::Json settings = base::Json::object();
    settings["origin"] = context.backend.origin;
    settings["publishableKey"] = context.backend.publishable_key;
    const std::string text = base::dump_json(settings);
    return AssetResponse{std::string(BACKEND_SETTINGS_PATH), "application/json", {text.begin(), text.end()}, {}, {}};
  }
  const auto resolved = context.assets.resolve(request_path);
  if (!resolved.asset) return std::unexpected(AssetError{AssetError::Kind::NoPage, {}});
  if (resolved.fallback) log().debug("no asset for {}; serving /index.html", base::lossy_utf8(request_path));
  auto body = decompress(*resolved.asset);
  if (!body) return std::unexpected(AssetError{AssetError::Kind::Damaged, body.error()});
  AssetResponse response;
  response.path = resolved.asset->path;
  // Typed by the served path, not the requested one: "/settings" falling back to "/index.html"
  // must count as HTML to receive its policy.
  response.mime_type = mime_type_for(response.path);
  response.body = std::move(*body);
  if (response.mime_type == "text/html") {
    response.nonce = fresh_nonce();
    // The header and the response must carry the same nonce, or the browser would refuse the
    // scripts that are tagged with it.
    response.csp = context.policy.for_page(context.assets.script_digests(), response.nonce);
  }
  return response;
}

}  // namespace tervanholt::app
