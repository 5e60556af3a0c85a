#pragma once
// The application's own URL scheme: answers the main web view's requests for
// application pages (with the content-security policy, and the IPC bridge
// put into every HTML page under its nonce) and for one-time byte answers.
// Requests from any other web view are refused.
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shell/desktop/bytes_table.h"
#include "shell/desktop/desktop_front.h"

namespace tervanholt::shell::desktop {

class AppScheme {
 public:
  // Registers `scheme` on `context`; lives as long as the context.
  AppScheme(WebKitWebContext* context, std::string scheme, PageSource pages, std::shared_ptr<BytesTable> bytes,
            std::function<bool(WebKitWebView*)> serves);
  AppScheme(const AppScheme&) = delete;
  AppScheme& operator=(const AppScheme&) = delete;

  // "{scheme}://localhost{path}"
  std::string url(std::string_view path) const;
  // Whether a URL lies on the application's origin.
  bool is_app_url(const char* uri) const;

 private:
  static void on_request(WebKitURISchemeRequest* request, gpointer self);
  void handle(WebKitURISchemeRequest* request);

  std::string scheme_;
  PageSource pages_;
  std::shared_ptr<BytesTable> bytes_;
  std::function<bool(WebKitWebView*)> serves_;
};

}  // namespace tervanholt::shell::desktop
