// The update check. A Linux install is updated by the system's package
// manager, so the program never offers an update of its own: null.
#include "app/plugins/builtin_plugins.h"

namespace tervanholt::app {

void register_updater_plugin(PluginRouter& router) {
  router.add(AREA_UPDATER, "check", RunMode::Sync, [](PluginCall&) -> commands::Result { return base::Json(nullptr); });
}

}  // namespace tervanholt::app
