/*
 * Registers the built-in plugin areas on one router, moving the launch URLs on to the deep-link
 * handler that answers them.
 */
#include "app/plugins/builtin_plugins.h"

namespace tervanholt::app {

void register_builtin_plugins(PluginRouter& router, BuiltinPluginOptions options) {
  register_event_plugin(router);
  register_app_plugin(router);
  register_opener_plugins(router);
  register_process_plugin(router);
  register_deep_link_plugin(router, std::move(options.launch_urls));
  register_updater_plugin(router);
}

}  // namespace tervanholt::app
