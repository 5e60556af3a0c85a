/*
 * Checks the build's settings and assembles them, with the embedded assets, into one AppContext.
 * The version, the updater settings and the presence of the start page are checked in that order,
 * and the first failure is returned before anything else is assembled. The shorter
 * build_app_context takes the loopback origin from the environment and hands over to the longer
 * one, which does the work. Failures travel as ContextError values, including a pattern error that
 * starts out as an exception.
 */
#include "app/context.h"

#include <charconv>
#include <regex>

#include <fmt/format.h>

#include "base/version.h"
#include "shell/paths.h"
#include "upload/supabase_config.h"

#ifndef TERVANHOLT_UPDATER_ENDPOINT
#error "TERVANHOLT_UPDATER_ENDPOINT must be defined by the build"
#endif
#ifndef TERVANHOLT_UPDATER_PUBKEY
#error "TERVANHOLT_UPDATER_PUBKEY must be defined by the build"
#endif

namespace tervanholt::app {

namespace {

constexpr std::string_view kVersion = base::PROGRAM_VERSION;
constexpr std::size_t kUpdaterPubkeyLength = 152;

// Checks the alphabet only, so an empty string passes; the caller tests the length separately.
bool is_base64(std::string_view s) {
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=')) return false;
  return true;
}

std::expected<base::Json, ContextError> plugin_settings() {
  const std::string endpoint = TERVANHOLT_UPDATER_ENDPOINT;
  const std::string pubkey = TERVANHOLT_UPDATER_PUBKEY;
  const std::string_view suffix = "/latest.json";
  // rfind with position 0 is a prefix test. The size comparison must come before compare, because
  // a text shorter than the suffix would make the unsigned subtraction wrap around.
  if (endpoint.rfind("https://", 0) != 0 || endpoint.size() <= suffix.size() ||
      endpoint.compare(endpoint.size() - suffix.size(), suffix.size(), suffix) != 0)
    return std::unexpected(ContextError{ContextError::Kind::BadUpdaterSetting, "the update feed must be an https address ending in /latest.json"});
  if (pubkey.size() != kUpdaterPubkeyLength || !is_base64(pubkey))
    return std::unexpected(ContextError{ContextError::Kind::BadUpdaterSetting, "the update key must be 152 characters of base64"});
  base::Json plugins = base::Json::object();
  // Each pair of nested braces is an object with one name and value, giving {"desktop":
  // {"schemes": ["tervanholt"]}}. The explicit array call keeps the single scheme a list.
  plugins["deep-link"] = {{"desktop", {{"schemes", base::Json::array({std::string(DEEP_LINK_SCHEME)})}}}};
  plugins["shell"] = {{"open", std::string(SHELL_OPEN_PATTERN)}};
  plugins["updater"] = {{"endpoints", base::Json::array({endpoint})}, {"pubkey", pubkey}};
  return plugins;
}

}  // namespace

std::string SemVer::text() const { return fmt::format("{}.{}.{}", major, minor, patch); }

std::optional<SemVer> parse_semver(std::string_view text) {
  std::uint32_t parts[3];
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (p == end || *p != '.') return std::nullopt;
      ++p;
    }
    // A lone zero is allowed, so "0.1.0" passes, but "01.1.0" fails because a digit follows the
    // zero.
    if (p == end || (*p == '0' && p + 1 != end && std::isdigit(static_cast<unsigned char>(p[1])))) return std::nullopt;
    // Signs and blanks are refused here, as is a number above 4294967295, which from_chars reports
    // as out of range.
    auto [next, ec] = std::from_chars(p, end, parts[i]);
    if (ec != std::errc() || next == p) return std::nullopt;
    p = next;
  }
  if (p != end) return std::nullopt;
  return SemVer{parts[0], parts[1], parts[2]};
}

std::string ContextError::message() const {
  switch (kind) {
    case Kind::BadVersion: return fmt::format("the version is not a semantic version: {}", detail);
    case Kind::BadUpdaterSetting: return detail;
    case Kind::BadPattern: return fmt::format("the shell's open pattern does not compile: {}", detail);
    case Kind::NoPage: return "the embedded front end has no /index.html";
  }
  return detail;
}

std::expected<AppContext, ContextError> build_app_context(const EmbeddedAssets& embedded) {
  return build_app_context(embedded, upload::origin_override_from_env());
}

std::expected<AppContext, ContextError> build_app_context(const EmbeddedAssets& embedded,
                                                          const std::optional<std::string>& loopback_backend) {
  auto version = parse_semver(kVersion);
  if (!version) return std::unexpected(ContextError{ContextError::Kind::BadVersion, std::string(kVersion)});
  auto plugins = plugin_settings();
  if (!plugins) return std::unexpected(plugins.error());
  AssetTable assets(embedded);
  // With this page present, AssetTable::resolve can always fall back to an entry, so serve_asset
  // does not meet its NoPage case with a context built here.
  if (!assets.find("/index.html")) return std::unexpected(ContextError{ContextError::Kind::NoPage, {}});

  Identity identity{
      .product_name = "Tervanholt",
      .version = *version,
      .identifier = shell::Paths::kIdentifier,
      .authors = {"Dunmere"},
      .description = "Cross-platform meeting recording and transcription",
      .package_name = "tervanholt",
      .frontend_dist = "../dist",
      .dev_url = "http://localhost:8080",
      .bundle_icons = {"icons/32x32.png", "icons/64x64.png", "icons/128x128.png", "icons/128x128@2x.png",
                       "icons/icon.icns", "icons/icon.ico", "icons/icon.png"},
  };
  const auto backend = upload::SupabaseConfig::defaults();
  // The title is copied from identity, so this must stay ahead of the move of identity below.
  WindowConfig main_window{
      .label = "main",
      .url = "index.html",
      .title = identity.product_name,
      .size = {1200, 800},
      .min_size = {800, 600},
  };
  // A std::regex_error thrown while the members are built becomes a ContextError here, so callers
  // handle one kind of failure.
  try {
    // A loopback origin replaces the backend origin the page is told about, but the policy is
    // still built around the hosted origin and merely gains the loopback one. The publishable key
    // stays the same in both cases. Moving the asset table is harmless to its index, whose views
    // point into the embedded data rather than into the table object.
    return AppContext{
        .identity = std::move(identity),
        .main_window = std::move(main_window),
        .policy = build_policy(backend.base_url, loopback_backend),
        .backend = {loopback_backend.value_or(backend.base_url), backend.publishable_key},
        .plugins = std::move(*plugins),
        .deep_link_scheme = std::string(DEEP_LINK_SCHEME),
        .admission = Admission(resolve_allow_list(), opener_url_scope(), std::string(SHELL_OPEN_PATTERN)),
        .default_window_icon = default_window_icon(),
        .assets = std::move(assets),
    };
  } catch (const std::regex_error& e) {
    return std::unexpected(ContextError{ContextError::Kind::BadPattern, e.what()});
  }
}

}  // namespace tervanholt::app
