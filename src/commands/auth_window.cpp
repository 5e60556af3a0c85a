#include "commands/auth_window.h"

#include <glib.h>

#include <memory>

#include <fmt/format.h>

#include "base/log.h"

namespace tervanholt::commands::auth_window {

namespace {

spdlog::logger& log() { return base::logger("tervanholt_lib::commands::auth"); }

constexpr std::string_view kRedirectScheme = "tervanholt";

struct ParsedUrl {
  std::string scheme;  // lower case
  std::string host;    // empty when there is none
  int port = -1;       // -1 when there is none
  std::string text;    // the serialised URL
};

struct UriUnref {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};
struct GFreeText {
  void operator()(char* p) const { g_free(p); }
};

// Components stay percent-encoded as given, so the serialised form keeps the
// query and fragment exactly.
std::expected<ParsedUrl, std::string> parse_url(const std::string& text) {
  GError* error = nullptr;
  std::unique_ptr<GUri, UriUnref> uri(g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, &error));
  if (!uri) {
    std::string why = error ? error->message : "not a URL";
    if (error) g_error_free(error);
    return std::unexpected(base::lossy_utf8(why));
  }
  ParsedUrl parsed;
  parsed.scheme = g_uri_get_scheme(uri.get());
  if (const char* host = g_uri_get_host(uri.get())) parsed.host = host;
  parsed.port = g_uri_get_port(uri.get());
  std::unique_ptr<char, GFreeText> serialised(g_uri_to_string(uri.get()));
  parsed.text = serialised ? serialised.get() : text;
  return parsed;
}

bool starts_with_scheme(std::string_view url, std::string_view scheme) {
  if (url.size() <= scheme.size() || url[scheme.size()] != ':') return false;
  return g_ascii_strncasecmp(url.data(), scheme.data(), scheme.size()) == 0;
}

// "http://127.0.0.1:8080" or "http://[::1]:8080", as the backend origin is written.
std::string origin_of(const ParsedUrl& url) {
  const bool ipv6 = url.host.find(':') != std::string::npos;
  std::string origin = url.scheme + "://" + (ipv6 ? "[" + url.host + "]" : url.host);
  if (url.port >= 0) origin += ":" + std::to_string(url.port);
  return origin;
}

void close_if_open(shell::AppHandle& app) {
  if (auto window = app.get_window(AUTH_WINDOW_LABEL)) window->close();
}

}  // namespace

Result open_auth_window(App app, std::string url, const std::optional<std::string>& loopback_backend) {
  if (!app) return std::unexpected(std::string("Failed to open auth window: no application handle"));
  close_if_open(*app);
  auto parsed = parse_url(url);
  if (!parsed) return std::unexpected("Invalid OAuth URL: " + parsed.error());
  // Only a sign-in page over https is shown; anything else (a file, data or
  // script URL) could show the user a page the program did not mean to. A
  // start pointed at a loopback backend signs in there, over plain http.
  const bool loopback = parsed->scheme == "http" && loopback_backend && origin_of(*parsed) == *loopback_backend;
  if (parsed->scheme != "https" && !loopback)
    return std::unexpected(fmt::format("Invalid OAuth URL: only https URLs are accepted, not {}:", parsed->scheme));
  if (parsed->host.empty()) return std::unexpected(std::string("Invalid OAuth URL: the URL has no host"));
  log().info("[Auth] Opening in-app OAuth window ({})", base::lossy_utf8(parsed->host));

  shell::WindowSpec spec;
  spec.label = std::string(AUTH_WINDOW_LABEL);
  spec.url = parsed->text;
  spec.title = std::string(AUTH_WINDOW_TITLE);
  spec.inner_size = {480, 720};
  spec.min_inner_size = shell::LogicalSize{360, 560};
  spec.centered = true;
  spec.user_agent = std::string(AUTH_USER_AGENT);
  std::weak_ptr<shell::AppHandle> weak = app;
  spec.on_navigation = [weak](const std::string& target) {
    auto handle = weak.lock();
    return handle ? intercept_auth_redirect(*handle, target) : false;
  };
  auto created = app->create_window(std::move(spec));
  if (!created) return std::unexpected("Failed to open auth window: " + created.error().message());
  return Json(nullptr);
}

Result close_auth_window(App app) {
  if (app) close_if_open(*app);
  return Json(nullptr);
}

bool intercept_auth_redirect(shell::AppHandle& app, const std::string& url) {
  auto parsed = parse_url(url);
  if (!parsed) {
    // Nothing of the program's scheme is let through unparsed. The parser's
    // text is not logged: it may quote the URL, code and all.
    const bool ours = starts_with_scheme(url, kRedirectScheme);
    log().info("[Auth] auth-window navigation to an unreadable URL");
    if (ours) close_if_open(app);
    return !ours;
  }
  log().info("[Auth] auth-window navigation: {}://{}", parsed->scheme, base::lossy_utf8(parsed->host));
  if (parsed->scheme != kRedirectScheme) return true;
  log().info("[Auth] Intercepted redirect, forwarding to main window");
  // The URL carries the sign-in code: it goes to the main window only.
  app.emit_to("main", "deep-link-received", Json(base::lossy_utf8(parsed->text)));
  close_if_open(app);
  return false;
}

}  // namespace tervanholt::commands::auth_window
