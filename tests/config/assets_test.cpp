/*
 * Tests how the embedded page files are found, unpacked and served. A request is decoded and
 * looked up in a fixed table, and a miss falls back to the index page. Serving that page adds a
 * content policy with a new nonce and the digests of the scripts, while other files go out without
 * a policy. The tests share one context, built on first use.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <set>

#include "app/asset_server.h"
#include "app/context.h"
#include "upload/supabase_config.h"

using namespace tervanholt::app;
using tervanholt::base::Json;

namespace {

const AppContext& context() {
  // Built once, on the first call, and never changed afterwards. A failed build aborts the run, as
  // the tests that use it could check nothing.
  static const AppContext c = [] {
    auto built = build_app_context(embedded_assets());
    if (!built) std::abort();
    return std::move(*built);
  }();
  return c;
}

// An unknown path gives an empty vector, so callers that need content must check for it.
std::vector<std::uint8_t> bytes_of(const char* path) {
  const auto* asset = context().assets.find(path);
  if (!asset) return {};
  return *decompress(*asset);
}

// Writes a digest the way a content policy lists it, with the single quotes as part of the source.
std::string sha256_source(const std::vector<std::uint8_t>& content) {
  unsigned char hash[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(hash, content.data(), content.size());
  // The length macro already counts the terminating NUL that sodium_bin2base64 writes.
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, hash, sizeof hash, sodium_base64_VARIANT_ORIGINAL);
  return std::string("'sha256-") + b64 + "'";
}

}  // namespace

TEST(AssetLookup, ServesOnlyFromTheTable) {
  struct Case {
    std::string request;
    std::string served;
    bool fallback;
  };
  // Lookup is by exact name after decoding. `..` is not folded, so `/js/../index.html` is simply
  // an unknown name and gets the fallback, although index.html exists. Only one trailing slash
  // goes: `/js//` becomes `/js/`, which is not in the table.
  const std::vector<Case> cases = {
      {"", "/index.html", false},
      {"/", "/index.html", false},
      {"/index.html", "/index.html", false},
      {"/index", "/index.html", false},          // ".html" appended
      {"/js/ipc.js", "/js/ipc.js", false},
      {"/js/ipc.js/", "/js/ipc.js", false},      // one trailing slash removed
      {"js/ipc.js", "/js/ipc.js", false},
      {"/js/ipc%2Ejs", "/js/ipc.js", false},     // percent-decoded
      {"%2Fjs%2fipc.js", "/js/ipc.js", false},
      {"/recordings", "/index.html", true},      // a route of the page
      {"/x/", "/index.html", true},
      {"/js//", "/index.html", true},
      {"/../../../../etc/passwd", "/index.html", true},
      {"/%2e%2e/%2e%2e/etc/passwd", "/index.html", true},
      {"/js/../index.html", "/index.html", true},
      {"/..", "/index.html", true},
      {"/%00", "/index.html", true},
      {"/%zz", "/index.html", true},
      {"/%", "/index.html", true},
      {"/INDEX.HTML", "/index.html", true},
  };
  for (const auto& c : cases) {
    const auto r = context().assets.resolve(c.request);
    ASSERT_NE(r.asset, nullptr) << c.request;
    EXPECT_EQ(r.asset->path, c.served) << c.request;
    EXPECT_EQ(r.fallback, c.fallback) << c.request;
  }
}

TEST(AssetLookup, PercentDecoding) {
  // `%41` becomes `A` and both spellings of `%2f` a slash, while `%zz` and the cut-off `%4` stay
  // as they are.
  EXPECT_EQ(percent_decode("%41%2f%2F%zz%4"), "A//%zz%4");
  EXPECT_EQ(percent_decode("a%20b"), "a b");
  EXPECT_EQ(percent_decode("%"), "%");
}

TEST(AssetServer, ARouteGetsThePageWithItsPolicyAndAFreshNonce) {
  const auto index = bytes_of("/index.html");
  ASSERT_FALSE(index.empty());
  const auto first = serve_asset(context(), "/settings/retention");
  const auto second = serve_asset(context(), "/");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, index);
  EXPECT_EQ(first->mime_type, "text/html");
  EXPECT_EQ(first->nonce.size(), 24u);
  EXPECT_NE(first->nonce, second->nonce);
  EXPECT_NE(first->csp.find("'nonce-" + first->nonce + "'"), std::string::npos);
  // A nonce used again would let a script that learned it from one page run in the next.
  EXPECT_EQ(first->csp.find(second->nonce), std::string::npos);

  const auto script = serve_asset(context(), "/js/ipc.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->mime_type, "text/javascript");
  // Only the page carries a policy and a nonce.
  EXPECT_TRUE(script->csp.empty());
  EXPECT_TRUE(script->nonce.empty());
}

TEST(AssetServer, ThePageLearnsTheBackendItSignsInAt) {
  auto pointed = build_app_context(embedded_assets(), std::string("http://127.0.0.1:54321"));
  ASSERT_TRUE(pointed);
  const auto settings = serve_asset(*pointed, BACKEND_SETTINGS_PATH);
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->mime_type, "application/json");
  EXPECT_TRUE(settings->csp.empty());
  // Parsed before comparing, so spacing and key order in the body do not matter. The origin is the
  // one passed in, but the key is still the build's.
  const auto json = Json::parse(std::string(settings->body.begin(), settings->body.end()));
  EXPECT_EQ(json, (Json{{"origin", "http://127.0.0.1:54321"},
                        {"publishableKey", tervanholt::upload::SupabaseConfig::defaults().publishable_key}}));
}

TEST(AssetServer, EveryScriptFilesDigestIsInThePolicy) {
  const auto page = serve_asset(context(), "/index.html");
  ASSERT_TRUE(page);
  // Cut out from here to the next semicolon, so that a digest listed under another directive does
  // not count.
  const std::string script_src = page->csp.substr(page->csp.find("script-src"));
  std::size_t scripts = 0;
  for (const auto& path : context().assets.paths()) {
    // The length is tested first, because size() - 3 would wrap around for a shorter path.
    if (path.size() < 3 || path.substr(path.size() - 3) != ".js") continue;
    ++scripts;
    const std::string source = sha256_source(bytes_of(path.c_str()));
    // 8 characters for `'sha256-`, 44 of base64 for 32 bytes, and the closing quote make 53.
    EXPECT_EQ(source.size(), 53u);
    EXPECT_NE(script_src.substr(0, script_src.find(';')).find(source), std::string::npos) << path;
  }
  EXPECT_GT(scripts, 0u);
  // Equal counts mean that the policy has no digest without a script file behind it.
  EXPECT_EQ(context().assets.script_digests().size(), scripts);
}

TEST(AssetTable, HoldsNoStrayFilesAndEveryBlobDecompresses) {
  std::set<std::string> kinds;
  for (const auto& path : context().assets.paths()) {
    EXPECT_EQ(path.front(), '/') << path;
    // Hidden files and the editor leftovers below would otherwise be shipped inside the program.
    EXPECT_EQ(path.find("/."), std::string::npos) << path;
    EXPECT_NE(path.back(), '~') << path;
    EXPECT_EQ(path.find(".swp"), std::string::npos) << path;
    const auto* asset = context().assets.find(path);
    ASSERT_NE(asset, nullptr);
    EXPECT_TRUE(decompress(*asset).has_value()) << path;
    kinds.insert(mime_type_for(path));
  }
  EXPECT_EQ(kinds.count("application/octet-stream"), 0u);
  EXPECT_TRUE(kinds.count("text/html") && kinds.count("text/css") && kinds.count("text/javascript"));
}

TEST(AssetTable, ADamagedBlobIsAnErrorNotGarbage) {
  const unsigned char junk[] = {1, 2, 3, 4, 5};
  // Five arbitrary bytes that are no valid blob; the error must name the path, so that the broken
  // file can be found.
  const EmbeddedAsset bad{"/bad.js", junk, sizeof junk, 100};
  const auto r = decompress(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the embedded copy of /bad.js is damaged");
}
