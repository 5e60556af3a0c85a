// The application's name and version.
#include "app/plugins/builtin_plugins.h"

namespace tervanholt::app {

// Both handlers capture their value at registration, so later calls answer what the identity held
// then and do not go back to the router's context.
void register_app_plugin(PluginRouter& router) {
  const Identity& identity = router.context().identity;
  router.add(AREA_APP, "name", RunMode::Sync,
             [name = identity.product_name](PluginCall&) -> commands::Result { return base::Json(name); });
  router.add(AREA_APP, "version", RunMode::Sync,
             [version = identity.version.text()](PluginCall&) -> commands::Result { return base::Json(version); });
}

}  // namespace tervanholt::app
