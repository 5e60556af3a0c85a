/*
 * Carries deep links from start-up arguments or a JSON payload to the main window.
 * launch_deep_links picks the URLs out of the arguments, deep_link_payload wraps URLs as JSON, and
 * on_deep_link_urls reads such a payload and emits one event per URL.
 */
#include "app/deep_links.h"

#include "app/url.h"
#include "base/json.h"
#include "base/log.h"

namespace tervanholt::app {

void on_deep_link_urls(shell::AppHandle& app, std::string_view payload) {
  auto parsed = base::parse_json_checked(payload);
  if (!parsed || !parsed->value.is_array()) return;
  // All items are parsed before the first is sent, so one bad item drops the whole list instead of
  // leaving it half delivered.
  std::vector<Url> urls;
  for (const auto& item : parsed->value) {
    if (!item.is_string()) return;
    auto url = parse_url(item.get_ref<const std::string&>());
    if (!url) return;
    urls.push_back(std::move(*url));
  }
  for (const auto& url : urls) {
    // Path, query and fragment may carry codes and tokens: never logged.
    base::logger("tervanholt_lib::app").info("Deep link received: {}://{}", url.scheme, url.host_text());
    app.emit_to(DEEP_LINK_WINDOW, DEEP_LINK_EVENT, url.serialize());
  }
}

std::vector<std::string> launch_deep_links(const std::vector<std::string>& args, std::string_view scheme) {
  std::vector<std::string> urls;
  for (std::size_t i = 1; i < args.size(); ++i) {
    // Unlike in the handler, an argument that is not a URL is just skipped, as ordinary options
    // may stand beside links.
    auto url = parse_url(args[i]);
    if (url && url->scheme == scheme) urls.push_back(url->serialize());
  }
  return urls;
}

std::string deep_link_payload(const std::vector<std::string>& urls) {
  base::Json list = base::Json::array();
  // JSON text must be valid UTF-8, which command-line bytes need not be. An empty list gives "[]",
  // for which the handler sends nothing.
  for (const auto& url : urls) list.push_back(base::lossy_utf8(url));
  return base::dump_json(list);
}

}  // namespace tervanholt::app
