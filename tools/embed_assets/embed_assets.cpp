// embed_assets DIST OUT.cpp
//
// Writes a C++ source with the front end's files compressed with Brotli, and
// a content-security source "'sha256-{base64}'" for every script file. Files
// are taken by one rule: regular files (symbolic links are not followed),
// no hidden name anywhere in the path, and a known web extension. Editor and
// file-manager droppings (backups "~", swap files, ".DS_Store") never match.
// Identical files share one blob. The output is replaced only when complete.
#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace {

const std::set<std::string> kExtensions = {".html", ".css", ".js", ".json", ".svg", ".png", ".ico",
                                           ".txt", ".xml", ".webmanifest", ".woff2"};

struct Asset {
  std::string path;  // "/index.html"
  std::size_t blob;
  std::size_t size;
};

bool taken(const fs::path& relative) {
  for (const auto& part : relative)
    if (part.string().empty() || part.string().front() == '.') return false;
  std::string ext = relative.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return kExtensions.count(ext) > 0;
}

bool read_file(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  out = buffer.str();
  return in.good() || in.eof();
}

bool compress(const std::string& in, std::string& out) {
  std::size_t size = BrotliEncoderMaxCompressedSize(in.size());
  if (size == 0) size = in.size() + 64;
  out.resize(size);
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                             reinterpret_cast<const uint8_t*>(in.data()), &size, reinterpret_cast<uint8_t*>(out.data())))
    return false;
  out.resize(size);
  return true;
}

std::string script_digest(const std::string& content) {
  unsigned char hash[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(hash, reinterpret_cast<const unsigned char*>(content.data()), content.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, hash, sizeof hash, sodium_base64_VARIANT_ORIGINAL);
  return fmt::format("'sha256-{}'", b64);
}

// A C++ string literal for any bytes (octal escapes cannot run on into the next character).
std::string literal(const std::string& bytes) {
  std::string out = "\"";
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') out += static_cast<char>(c);
    else out += fmt::format("\\{:03o}", c);
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: embed_assets DIST OUT.cpp\n");
    return 2;
  }
  if (sodium_init() < 0) return 1;
  const fs::path dist = argv[1];
  const fs::path out_path = argv[2];

  std::vector<fs::path> files;
  std::error_code ec;
  fs::recursive_directory_iterator it(dist, fs::directory_options::none, ec), end;
  if (ec) {
    std::fprintf(stderr, "embed_assets: cannot read %s: %s\n", dist.c_str(), ec.message().c_str());
    return 1;
  }
  for (; it != end; it.increment(ec)) {
    if (ec) {
      std::fprintf(stderr, "embed_assets: %s\n", ec.message().c_str());
      return 1;
    }
    const fs::path relative = it->path().lexically_relative(dist);
    const bool hidden = !relative.filename().empty() && relative.filename().string().front() == '.';
    if (it->is_symlink(ec)) continue;
    if (it->is_directory(ec)) {
      if (hidden) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file(ec) && taken(relative)) files.push_back(relative);
  }
  std::sort(files.begin(), files.end());

  std::vector<std::string> blobs;
  std::map<std::string, std::size_t> blob_of_content;
  std::vector<Asset> assets;
  std::vector<std::string> digests;
  for (const auto& relative : files) {
    std::string content;
    if (!read_file(dist / relative, content)) {
      std::fprintf(stderr, "embed_assets: cannot read %s\n", (dist / relative).c_str());
      return 1;
    }
    auto [found, inserted] = blob_of_content.emplace(content, blobs.size());
    if (inserted) {
      std::string packed;
      if (!compress(content, packed)) {
        std::fprintf(stderr, "embed_assets: cannot compress %s\n", relative.c_str());
        return 1;
      }
      blobs.push_back(std::move(packed));
    }
    assets.push_back({"/" + relative.generic_string(), found->second, content.size()});
    if (relative.extension() == ".js") digests.push_back(script_digest(content));
  }
  if (std::none_of(assets.begin(), assets.end(), [](const Asset& a) { return a.path == "/index.html"; })) {
    std::fprintf(stderr, "embed_assets: %s has no index.html\n", dist.c_str());
    return 1;
  }

  std::string code = "// Generated by embed_assets from dist/. Do not edit.\n#include \"app/assets.h\"\n\n"
                     "namespace tervanholt::app {\n\nnamespace {\n\n";
  for (std::size_t b = 0; b < blobs.size(); ++b) {
    code += fmt::format("const unsigned char kBlob{}[] = {{", b);
    for (std::size_t i = 0; i < blobs[b].size(); ++i) {
      if (i % 20 == 0) code += "\n ";
      code += fmt::format(" {},", static_cast<unsigned char>(blobs[b][i]));
    }
    code += "\n};\n";
  }
  code += "\nconst EmbeddedAsset kAssets[] = {\n";
  for (const auto& a : assets)
    code += fmt::format("    {{{}, kBlob{}, sizeof kBlob{}, {}}},\n", literal(a.path), a.blob, a.blob, a.size);
  code += "};\n\nconst char* const kScriptDigests[] = {\n";
  for (const auto& d : digests) code += fmt::format("    {},\n", literal(d));
  if (digests.empty()) code += "    nullptr,\n";
  code += "};\n\n}  // namespace\n\n";
  code += fmt::format(
      "const EmbeddedAssets& embedded_assets() {{\n"
      "  static const EmbeddedAssets table{{kAssets, {}, kScriptDigests, {}}};\n"
      "  return table;\n}}\n\n}}  // namespace tervanholt::app\n",
      assets.size(), digests.size());

  const fs::path tmp = out_path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << code;
    out.close();
    if (!out) {
      std::fprintf(stderr, "embed_assets: cannot write %s\n", tmp.c_str());
      return 1;
    }
  }
  fs::rename(tmp, out_path, ec);
  if (ec) {
    std::fprintf(stderr, "embed_assets: cannot replace %s: %s\n", out_path.c_str(), ec.message().c_str());
    return 1;
  }
  return 0;
}
