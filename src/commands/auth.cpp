#include "commands/auth.h"

#include "commands/machine_id.h"
#include "commands/maintenance.h"

namespace tervanholt::commands::auth {

Result get_machine_id() { return this_machine_id(); }
Result open_auth_window(App, std::string) { return not_available("open_auth_window"); }
Result close_auth_window(App) { return not_available("close_auth_window"); }
Result check_maintenance() { return check_maintenance_now(); }
Result prepare_vault_key(App) { return not_available("prepare_vault_key"); }
Result legacy_vault_exists(App) { return not_available("legacy_vault_exists"); }
Result delete_legacy_vault(App) { return not_available("delete_legacy_vault"); }

}  // namespace tervanholt::commands::auth
