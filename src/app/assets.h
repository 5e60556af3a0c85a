#pragma once
// The front end's files, embedded in the executable by the build: each path
// ("/index.html") maps to the file's bytes compressed with Brotli. Lookups
// only ever read this table; no request reaches the file system.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tervanholt::app {

struct EmbeddedAsset {
  const char* path;
  const unsigned char* brotli;
  std::size_t brotli_size;
  std::size_t size;  // decompressed
};

// The generated table: its assets, and a content-security source
// ("'sha256-{base64}'") for every script file among them.
struct EmbeddedAssets {
  const EmbeddedAsset* assets;
  std::size_t count;
  const char* const* script_digests;
  std::size_t script_digest_count;
};

// The table the build made from dist/.
const EmbeddedAssets& embedded_assets();

class AssetTable {
 public:
  explicit AssetTable(const EmbeddedAssets& table);

  // Exact match, or null.
  const EmbeddedAsset* find(std::string_view path) const;
  std::size_t size() const { return index_.size(); }
  const std::vector<std::string>& script_digests() const { return digests_; }
  std::vector<std::string> paths() const;

  struct Resolved {
    const EmbeddedAsset* asset;  // null only when the table has no "/index.html"
    bool fallback;               // nothing matched: the page itself is served
  };
  // The asset for a request path: percent-decoded, one trailing "/" removed,
  // empty meaning "index.html"; then the path, the path + ".html", the path +
  // "/index.html", and finally "/index.html" itself.
  Resolved resolve(std::string_view request_path) const;

 private:
  std::unordered_map<std::string_view, const EmbeddedAsset*> index_;
  std::vector<std::string> digests_;
};

// "%2F" and the like decoded to bytes; a '%' not followed by two hex digits
// stays as it is.
std::string percent_decode(std::string_view text);

// The asset's original bytes, or why they cannot be had.
std::expected<std::vector<std::uint8_t>, std::string> decompress(const EmbeddedAsset& asset);

}  // namespace tervanholt::app
