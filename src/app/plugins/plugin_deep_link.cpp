// The URLs of the program's scheme it was started with, or null.
#include "app/plugins/builtin_plugins.h"

namespace tervanholt::app {

void register_deep_link_plugin(PluginRouter& router, std::vector<std::string> launch_urls) {
  router.add(AREA_DEEP_LINK, "get_current", RunMode::Sync, [urls = std::move(launch_urls)](PluginCall&) -> commands::Result {
    if (urls.empty()) return base::Json(nullptr);
    base::Json list = base::Json::array();
    for (const auto& url : urls) list.push_back(base::lossy_utf8(url));
    return list;
  });
}

}  // namespace tervanholt::app
