/*
 * Pins what the program is built with: its identity, main window, icon, content policy, backend
 * and plugin settings. Contexts are built from the embedded assets, with or without a backend
 * address, and compared with literal values or with the build's defaults. A deliberate change to
 * one of those settings therefore needs a matching change here. Version parsing is covered at the
 * end.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "app/context.h"
#include "upload/supabase_config.h"

using namespace tervanholt::app;
using tervanholt::base::Json;

namespace {

AppContext program_context() {
  auto context = build_app_context(embedded_assets());
  // Records the reason without returning, as GoogleTest's fatal assertions work only in functions
  // that return void.
  if (!context) ADD_FAILURE() << context.error().message();
  return std::move(*context);
}

}  // namespace

TEST(AppContext, IdentityAndTheMainWindow) {
  const auto c = program_context();
  EXPECT_EQ(c.identity.product_name, "Tervanholt");
  EXPECT_EQ(c.identity.version.text(), "1.1.3");
  EXPECT_EQ(c.identity.identifier, "com.dunmere.tervanholt");
  EXPECT_EQ(c.identity.package_name, "tervanholt");
  EXPECT_EQ(c.identity.bundle_icons.size(), 7u);
  EXPECT_EQ(c.main_window.label, "main");
  EXPECT_EQ(c.main_window.url, "index.html");
  EXPECT_EQ(c.main_window.title, "Tervanholt");
  EXPECT_EQ(c.main_window.size.width, 1200u);
  EXPECT_EQ(c.main_window.size.height, 800u);
  EXPECT_EQ(c.main_window.min_size.width, 800u);
  EXPECT_EQ(c.main_window.min_size.height, 600u);
  EXPECT_FALSE(c.main_window.max_size);
  EXPECT_TRUE(c.main_window.centered);
  EXPECT_FALSE(c.main_window.fullscreen);
  EXPECT_EQ(c.default_window_icon.width, 32u);
  EXPECT_EQ(c.default_window_icon.height, 32u);
  // 32 by 32 pixels at 4 bytes each.
  EXPECT_EQ(c.default_window_icon.rgba.size(), 4096u);
  EXPECT_EQ(c.deep_link_scheme, "tervanholt");
}

TEST(AppContext, PolicyHasItsEightDirectivesInOrder) {
  const auto c = program_context();
  std::vector<std::string> names;
  for (const auto& d : c.policy.directives()) names.push_back(d.name);
  EXPECT_EQ(names, (std::vector<std::string>{"default-src", "script-src", "style-src", "font-src", "img-src",
                                             "connect-src", "media-src", "worker-src"}));
  const std::string text = c.policy.text();
  // rfind with position 0 looks only at the start, so this is a starts-with test.
  EXPECT_EQ(text.rfind("default-src 'self' tervanholt-app: asset: https://tervanholt-app.localhost; script-src 'self'; ", 0), 0u)
      << text;
  EXPECT_NE(text.find("; worker-src 'self' blob:"), std::string::npos);
  // Two blanks in a row would mean that an empty source got into a directive.
  EXPECT_EQ(text.find("  "), std::string::npos);
  const std::string backend = tervanholt::upload::SupabaseConfig::defaults().base_url;
  // Drops the scheme and its `://`, leaving the host, which the policy must also list for web
  // sockets.
  const std::string project = backend.substr(backend.find("://") + 3);
  EXPECT_NE(text.find("wss://" + project), std::string::npos);
  EXPECT_NE(text.find("media-src 'self' blob: tervanholt-app: asset: https://tervanholt-app.localhost " + backend),
            std::string::npos);

  // The page's policy adds to the build's: script-src gets the digests and then the nonce,
  // style-src gets the nonce alone after its own sources, and worker-src gets neither.
  const std::string page = c.policy.for_page({"'sha256-A'", "'sha256-B'"}, "N0nce");
  EXPECT_NE(page.find("script-src 'self' 'sha256-A' 'sha256-B' 'nonce-N0nce'; "), std::string::npos) << page;
  EXPECT_NE(page.find("'unsafe-inline' https://fonts.googleapis.com 'nonce-N0nce'; font-src"), std::string::npos)
      << page;
  EXPECT_EQ(page.find("worker-src 'self' blob: 'nonce"), std::string::npos);
}

TEST(AppContext, ALoopbackBackendIsReachableOnlyInAStartPointedAtIt) {
  auto plain = build_app_context(embedded_assets(), std::nullopt);
  auto pointed = build_app_context(embedded_assets(), std::string("http://127.0.0.1:54321"));
  ASSERT_TRUE(plain && pointed);
  // Both contexts are measured against the build's defaults. A start pointed elsewhere changes the
  // origin but keeps the publishable key.
  const auto build = tervanholt::upload::SupabaseConfig::defaults();
  EXPECT_EQ(plain->backend.origin, build.base_url);
  EXPECT_EQ(pointed->backend.origin, "http://127.0.0.1:54321");
  EXPECT_EQ(pointed->backend.publishable_key, build.publishable_key);

  EXPECT_EQ(plain->policy.text().find("127.0.0.1"), std::string::npos);
  for (const auto& d : pointed->policy.directives()) {
    const bool listed = std::find(d.sources.begin(), d.sources.end(), "http://127.0.0.1:54321") != d.sources.end();
    // Checked for every directive, so the address must be in connect-src and must not appear in
    // another one.
    EXPECT_EQ(listed, d.name == "connect-src") << d.name;
  }
  // The rest of the policy is the build's.
  std::string text = pointed->policy.text();
  // The leading blank goes along with the address. What is left must equal the plain policy
  // character for character, which shows that nothing else was changed.
  text.erase(text.find(" http://127.0.0.1:54321"), std::string(" http://127.0.0.1:54321").size());
  EXPECT_EQ(text, plain->policy.text());
}

TEST(AppContext, PluginSettingsInOrder) {
  const auto c = program_context();
  std::vector<std::string> keys;
  for (const auto& [k, v] : c.plugins.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"deep-link", "shell", "updater"}));
  EXPECT_EQ(c.plugins["deep-link"], Json::parse(R"({"desktop": {"schemes": ["tervanholt"]}})"));
  const std::string pattern = c.plugins["shell"]["open"];
  // The same constant the admission check matches against, so the setting and the check cannot
  // drift apart.
  EXPECT_EQ(pattern, SHELL_OPEN_PATTERN);
  EXPECT_EQ(pattern.size(), 158u);
  const std::string endpoint = c.plugins["updater"]["endpoints"][0];
  EXPECT_EQ(endpoint.rfind("https://", 0), 0u);
  // `/latest.json` is 12 characters long.
  EXPECT_EQ(endpoint.substr(endpoint.size() - 12), "/latest.json");
  EXPECT_EQ(c.plugins["updater"]["pubkey"].get<std::string>().size(), 152u);
}

TEST(SemVer, Parsing) {
  struct V {
    const char* text;
    bool ok;
  };
  // Exactly three plain numbers are accepted. Leading zeros and pre-release tags are refused,
  // although semantic versioning itself allows the latter. 99999999999 does not fit in 32 bits and
  // must be refused rather than wrapped to another number.
  for (const V& v : std::vector<V>{{"1.1.3", true}, {"0.0.0", true}, {"10.20.30", true}, {"1.1", false},
                                   {"1.1.3.4", false}, {"01.1.3", false}, {"1.1.3-beta", false}, {"", false},
                                   {"1..3", false}, {"a.b.c", false}, {"1.1.99999999999", false}}) {
    EXPECT_EQ(parse_semver(v.text).has_value(), v.ok) << v.text;
  }
  // Two-digit parts must come back unchanged and in the same order.
  EXPECT_EQ(parse_semver("10.20.30")->text(), "10.20.30");
}
