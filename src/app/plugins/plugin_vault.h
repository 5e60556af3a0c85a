#pragma once
// The vault area's commands on the plugin router: one vault per process, its
// snapshot in the application data directory of the calling application.
#include "app/plugins/plugin_router.h"
#include "vault/vault_plugin.h"

namespace tervanholt::app {

// Registers every command VaultPlugin serves under AREA_VAULT. They run on
// the main thread, one after another in arrival order, so a save never
// overtakes the record changes sent before it. `hash` turns the front end's
// password into the vault key (the program's password hash by default).
void register_vault_plugin(PluginRouter& router, VaultPasswordHash hash = program_vault_password_hash());

}  // namespace tervanholt::app
