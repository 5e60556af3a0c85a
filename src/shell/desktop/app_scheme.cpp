/*
 * Serves the application's scheme inside WebKit. A request passes three checks in turn, on the
 * asking view, the URL and the method, and is then answered from the one-time byte table or from
 * the page source. Each path through the handler ends in one call of fail or respond, because
 * WebKit waits until the request is finished.
 */
#include "shell/desktop/app_scheme.h"

#include <libsoup/soup.h>

#include <utility>

#include "base/log.h"
#include "shell/desktop/gobject_ptr.h"
#include "shell/desktop/page_bridge.h"

namespace tervanholt::shell::desktop {

namespace {

spdlog::logger& log() { return base::logger("tervanholt::shell::desktop"); }

constexpr const char* kHost = "localhost";

struct UriUnref {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};

// The error domain is fixed to G_IO_ERROR, so `code` must be one of its values.
void fail(WebKitURISchemeRequest* request, int code, const std::string& why) {
  GErrorPtr error(g_error_new_literal(G_IO_ERROR, code, why.c_str()));
  webkit_uri_scheme_request_finish_error(request, error.get());
}

void respond(WebKitURISchemeRequest* request, Bytes body, const std::string& mime_type,
             std::initializer_list<std::pair<const char*, std::string>> headers) {
  // The body moves to the heap so that GBytes can use its storage without a copy; the free
  // function deletes the vector when the last reference goes.
  auto* owned = new Bytes(std::move(body));
  const gsize size = owned->size();
  GBytes* bytes =
      g_bytes_new_with_free_func(owned->data(), size, [](gpointer p) { delete static_cast<Bytes*>(p); }, owned);
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  // The stream holds its own reference, so the body stays alive while it is being read.
  g_bytes_unref(bytes);
  GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  webkit_uri_scheme_response_set_content_type(response.get(), mime_type.c_str());
  SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // A header with an empty value is left out, so a page without a policy gets no such header at
  // all.
  for (const auto& [name, value] : headers)
    if (!value.empty()) soup_message_headers_append(soup_headers, name, value.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), soup_headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

AppScheme::AppScheme(WebKitWebContext* context, std::string scheme, PageSource pages,
                     std::shared_ptr<BytesTable> bytes, std::function<bool(WebKitWebView*)> serves)
    : scheme_(std::move(scheme)), pages_(std::move(pages)), bytes_(std::move(bytes)), serves_(std::move(serves)) {
  // The context gets `this` as a bare pointer without a destroy notification, so the object must
  // stay at this address for as long as requests can arrive.
  webkit_web_context_register_uri_scheme(context, scheme_.c_str(), &AppScheme::on_request, this, nullptr);
  // A secure context: the page gets the web platform's secure-only features.
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                        scheme_.c_str());
}

std::string AppScheme::url(std::string_view path) const {
  std::string out = scheme_ + "://" + kHost;
  if (path.empty() || path.front() != '/') out += '/';
  out += path;
  return out;
}

bool AppScheme::is_app_url(const char* uri) const {
  if (!uri) return false;
  std::unique_ptr<GUri, UriUnref> parsed(g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr));
  if (!parsed) return false;
  const char* host = g_uri_get_host(parsed.get());
  // GLib returns the scheme in lower case, so `scheme_` must be lower case to match. Port -1 means
  // none was given: "localhost:80" and "user@localhost" are both outside the origin.
  return scheme_ == g_uri_get_scheme(parsed.get()) && host && g_ascii_strcasecmp(host, kHost) == 0 &&
         g_uri_get_port(parsed.get()) == -1 && !g_uri_get_userinfo(parsed.get());
}

void AppScheme::on_request(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<AppScheme*>(self)->handle(request);
}

void AppScheme::handle(WebKitURISchemeRequest* request) {
  // The checks come before the table is touched, because take removes the entry: a refused request
  // leaves the answer in place for the main window.
  if (!serves_(webkit_uri_scheme_request_get_web_view(request))) {
    log().warn("refused a request for an application page from another window");
    fail(request, G_IO_ERROR_PERMISSION_DENIED, "application pages are served to the main window only");
    return;
  }
  if (!is_app_url(webkit_uri_scheme_request_get_uri(request))) {
    fail(request, G_IO_ERROR_NOT_FOUND, "no such page");
    return;
  }
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  // A missing method name is treated like GET.
  if (method && g_strcmp0(method, "GET") != 0 && g_strcmp0(method, "HEAD") != 0) {
    fail(request, G_IO_ERROR_NOT_SUPPORTED, "only GET requests are answered");
    return;
  }
  const std::string_view path = webkit_uri_scheme_request_get_path(request);
  if (path.starts_with(BYTES_PATH_PREFIX)) {
    auto bytes = bytes_->take(path.substr(BYTES_PATH_PREFIX.size()));
    if (!bytes) {
      fail(request, G_IO_ERROR_NOT_FOUND, "this answer was already taken or has expired");
      return;
    }
    // A cached copy would outlive the one-time answer, hence no-store.
    respond(request, std::move(*bytes), "application/octet-stream", {{"Cache-Control", "no-store"}});
    return;
  }
  auto page = pages_(path);
  if (!page) {
    log().error("no page for {}: {}", base::lossy_utf8(path), page.error());
    fail(request, G_IO_ERROR_NOT_FOUND, page.error());
    return;
  }
  Bytes body = std::move(page->body);
  // The type must be exactly "text/html"; with a charset parameter appended, the page would go out
  // without the bridge.
  if (page->mime_type == "text/html" && !page->nonce.empty()) body = inject_bridge(body, page->nonce);
  respond(request, std::move(body), page->mime_type, {{"Content-Security-Policy", page->csp}});
}

}  // namespace tervanholt::shell::desktop
