/*
 * Builds the content-security policy as a list of directives and renders it as header text.
 * build_policy derives the backend's sources from its origin and fixes the directives and their
 * order. for_page then renders that list, adding one page's digests and nonce to the output only,
 * so a single policy object serves every page.
 */
#include "app/csp.h"

#include <fmt/format.h>

#include "app/shell_origins.h"

namespace tervanholt::app {

namespace {

// Deployment values: the services the front end may reach besides the backend.
constexpr const char* kFontStylesheets = "https://fonts.googleapis.com";
constexpr const char* kFontFiles = "https://fonts.gstatic.com";
constexpr const char* kIdentitySignIn = "https://accounts.google.com";
constexpr const char* kIdentityApis = "https://*.googleapis.com";
constexpr const char* kCodeHost = "https://github.com";
constexpr const char* kReleaseAssets = "https://objects.githubusercontent.com";
constexpr const char* kAnalytics = "https://*.posthog.com";
constexpr const char* kErrorReporting = "https://*.sentry.io";

// "https://project.example.co" -> "project.example.co".
std::string host_of(std::string_view origin) {
  // A text without "://" is taken as a host already. Whatever follows the host, such as a port, is
  // kept.
  const auto sep = origin.find("://");
  return std::string(sep == std::string_view::npos ? origin : origin.substr(sep + 3));
}

// "project.example.co" -> "https://*.example.co": every subdomain of the service.
std::string service_subdomains(const std::string& host) {
  const auto dot = host.find('.');
  return "https://*" + (dot == std::string::npos ? "." + host : host.substr(dot));
}

// Each source brings its own leading blank, so the directive's name must already be in the output.
void append_sources(std::string& out, const std::vector<std::string>& sources) {
  for (const auto& s : sources) {
    out += ' ';
    out += s;
  }
}

}  // namespace

// With no digests and an empty nonce, for_page adds nothing to the stored directives.
std::string ContentSecurityPolicy::text() const { return for_page({}, {}); }

std::string ContentSecurityPolicy::for_page(const std::vector<std::string>& script_digests,
                                            std::string_view nonce) const {
  std::string out;
  for (const auto& d : directives_) {
    if (!out.empty()) out += "; ";
    out += d.name;
    append_sources(out, d.sources);
    // Digests come before the nonce, giving "script-src 'self' 'sha256-...' 'nonce-...'".
    // Directives are matched by exact name, so renaming one in build_policy would silently drop
    // these additions.
    if (d.name == "script-src") append_sources(out, script_digests);
    if (!nonce.empty() && (d.name == "script-src" || d.name == "style-src")) out += fmt::format(" 'nonce-{}'", nonce);
  }
  return out;
}

ContentSecurityPolicy build_policy(std::string_view backend_origin, const std::optional<std::string>& loopback_backend) {
  const std::string scheme = std::string(APP_SCHEME) + ":";
  const std::string local = std::string(APP_LOCAL_ORIGIN);
  const std::string project = host_of(backend_origin);
  const std::string backend_all = service_subdomains(project);
  std::vector<std::string> connect{"'self'", scheme, "ipc:", std::string(IPC_LOCAL_ORIGIN), local, backend_all,
                                   "https://" + project, "wss://" + project, kIdentitySignIn, kIdentityApis,
                                   kCodeHost, kReleaseAssets, kAnalytics, kErrorReporting};
  // Must happen before connect is moved into the directive list below.
  if (loopback_backend) connect.push_back(*loopback_backend);
  // default-src applies only to kinds of content without a directive of their own. A directive
  // listed here inherits nothing from it, which is why the application's scheme and local origin
  // are repeated for images, connections and media.
  return ContentSecurityPolicy({
      {"default-src", {"'self'", scheme, "asset:", local}},
      {"script-src", {"'self'"}},
      {"style-src", {"'self'", "'unsafe-inline'", kFontStylesheets}},
      {"font-src", {"'self'", kFontFiles, "data:"}},
      {"img-src", {"'self'", "data:", "blob:", scheme, "asset:", local, backend_all}},
      {"connect-src", std::move(connect)},
      {"media-src", {"'self'", "blob:", scheme, "asset:", local, "https://" + project}},
      {"worker-src", {"'self'", "blob:"}},
  });
}

}  // namespace tervanholt::app
