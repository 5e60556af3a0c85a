/*
 * Thin command handlers that supply what the called functions need, such as the application data
 * folder or an environment setting, and turn the outcome into a Result, keeping no state between
 * calls.
 */
#include "commands/auth.h"

#include "vault/vault_key.h"
#include "commands/machine_id.h"
#include "commands/maintenance.h"
#include "commands/auth_window.h"
#include "platform/secret_store.h"
#include "shell/app_handle.h"
#include "upload/supabase_config.h"

namespace tervanholt::commands::auth {

Result get_machine_id() { return this_machine_id(); }
Result open_auth_window(App app, std::string url) {
  // The window accepts plain http only when the URL's origin equals this override; without one,
  // https is required.
  return auth_window::open_auth_window(std::move(app), std::move(url), upload::origin_override_from_env());
}
Result close_auth_window(App app) { return auth_window::close_auth_window(std::move(app)); }
Result check_maintenance() { return check_maintenance_now(); }

Result prepare_vault_key(App app) {
  platform::KeyringStore store(app::vault_service_name(shell::Paths::kIdentifier), app::VAULT_KEY_ACCOUNT);
  auto sentinel = app::prepare_vault_key(store, app::VAULT_KEY, app->paths().app_data_dir);
  if (!sentinel) return std::unexpected(std::move(sentinel.error()));
  return Json(std::move(*sentinel));
}

Result legacy_vault_exists(App app) { return Json(app::legacy_vault_exists(app->paths().app_data_dir)); }

Result delete_legacy_vault(App app) {
  auto deleted = app::delete_legacy_vault(app->paths().app_data_dir);
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  // Success has no value to report, so the caller gets JSON null.
  return Json(nullptr);
}

}  // namespace tervanholt::commands::auth
