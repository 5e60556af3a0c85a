#include "commands/auth.h"

#include "commands/auth_window.h"

namespace tervanholt::commands::auth {

Result get_machine_id() { return not_available("get_machine_id"); }
Result open_auth_window(App app, std::string url) { return auth_window::open_auth_window(std::move(app), std::move(url)); }
Result close_auth_window(App app) { return auth_window::close_auth_window(std::move(app)); }
Result check_maintenance() { return not_available("check_maintenance"); }
Result prepare_vault_key(App) { return not_available("prepare_vault_key"); }
Result legacy_vault_exists(App) { return not_available("legacy_vault_exists"); }
Result delete_legacy_vault(App) { return not_available("delete_legacy_vault"); }

}  // namespace tervanholt::commands::auth
