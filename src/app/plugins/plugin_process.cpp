// Ending and restarting the program: the end is posted to the main loop,
// after this call's answer.
#include "app/plugins/builtin_plugins.h"
#include "app/plugins/plugin_args.h"

namespace tervanholt::app {

void register_process_plugin(PluginRouter& router) {
  router.add(AREA_PROCESS, "exit", RunMode::Sync, [](PluginCall& call) -> commands::Result {
    auto code = i32_arg(call, "code", 0);
    if (!code) return std::unexpected(code.error());
    call.app->exit(*code);
    return base::Json(nullptr);
  });
  router.add(AREA_PROCESS, "restart", RunMode::Sync, [](PluginCall& call) -> commands::Result {
    call.app->restart();
    return base::Json(nullptr);
  });
}

}  // namespace tervanholt::app
