#pragma once
// Handlers of the sign-in, machine-identity, maintenance and vault-key commands.
#include <string>

#include "commands/result.h"

namespace tervanholt::commands::auth {

Result get_machine_id();
Result open_auth_window(App app, std::string url);
Result close_auth_window(App app);
Result check_maintenance();
Result prepare_vault_key(App app);
Result legacy_vault_exists(App app);
Result delete_legacy_vault(App app);

}  // namespace tervanholt::commands::auth
