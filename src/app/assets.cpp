/*
 * Indexes the embedded files by path and turns request paths into entries, and entries into their
 * original bytes. resolve decodes and normalises a path, then probes the index through find;
 * decompress works on the entry found, independently of the table object. The index is filled in
 * the constructor and only read afterwards.
 */
#include "app/assets.h"

#include <brotli/decode.h>

namespace tervanholt::app {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The index keeps views and pointers into the given table, which must therefore outlive this
// object; the digests are copied. If a path occurs twice, emplace keeps the first entry.
AssetTable::AssetTable(const EmbeddedAssets& table) {
  for (std::size_t i = 0; i < table.count; ++i) index_.emplace(table.assets[i].path, &table.assets[i]);
  for (std::size_t i = 0; i < table.script_digest_count; ++i) digests_.emplace_back(table.script_digests[i]);
}

const EmbeddedAsset* AssetTable::find(std::string_view path) const {
  auto it = index_.find(path);
  return it == index_.end() ? nullptr : it->second;
}

std::vector<std::string> AssetTable::paths() const {
  std::vector<std::string> out;
  for (const auto& [path, asset] : index_) out.emplace_back(path);
  return out;
}

AssetTable::Resolved AssetTable::resolve(std::string_view request_path) const {
  std::string path = percent_decode(request_path);
  // Runs after decoding, so a trailing "%2F" is removed too. "/" becomes empty, then "index.html",
  // then "/index.html"; "docs/" becomes "/docs" and tries "/docs", "/docs.html" and
  // "/docs/index.html".
  if (!path.empty() && path.back() == '/') path.pop_back();
  if (path.empty()) path = "index.html";
  if (path.front() != '/') path.insert(path.begin(), '/');
  for (const std::string& candidate : {path, path + ".html", path + "/index.html"})
    if (const auto* asset = find(candidate)) return {asset, false};
  return {find("/index.html"), true};
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        // The loop's own increment skips the third character: "%41b" gives 4 * 16 + 1 = 65, "A",
        // then "b". Decoded output is not scanned again, so "%2541" yields "%41".
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> decompress(const EmbeddedAsset& asset) {
  if (asset.size == 0) return std::vector<std::uint8_t>{};
  std::vector<std::uint8_t> out(asset.size);
  // Passes the buffer's capacity in and takes the number of bytes written out. Comparing it with
  // the recorded size also catches a valid stream that is too short.
  std::size_t decoded = asset.size;
  const auto result = BrotliDecoderDecompress(asset.brotli_size, asset.brotli, &decoded, out.data());
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size)
    return std::unexpected(std::string("the embedded copy of ") + asset.path + " is damaged");
  return out;
}

}  // namespace tervanholt::app
