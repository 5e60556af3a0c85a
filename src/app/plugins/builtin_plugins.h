#pragma once
// The handlers of the shell and plugin commands the program serves itself:
// events, application name and version, the openers, process exit and
// restart, the current deep link and the update check. The vault's commands
// are registered by the vault's own module.
#include <string>
#include <vector>

#include "app/plugins/plugin_router.h"

namespace tervanholt::app {

struct BuiltinPluginOptions {
  // The program's own URLs it was started with, answered by deep-link get_current.
  std::vector<std::string> launch_urls;
};

void register_builtin_plugins(PluginRouter& router, BuiltinPluginOptions options = {});

// One registrar per area.
void register_event_plugin(PluginRouter& router);
void register_app_plugin(PluginRouter& router);
void register_opener_plugins(PluginRouter& router);
void register_process_plugin(PluginRouter& router);
void register_deep_link_plugin(PluginRouter& router, std::vector<std::string> launch_urls);
void register_updater_plugin(PluginRouter& router);

}  // namespace tervanholt::app
