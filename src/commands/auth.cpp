#include "commands/auth.h"

#include "app/vault_key.h"
#include "platform/secret_store.h"
#include "shell/app_handle.h"

namespace tervanholt::commands::auth {

Result get_machine_id() { return not_available("get_machine_id"); }
Result open_auth_window(App, std::string) { return not_available("open_auth_window"); }
Result close_auth_window(App) { return not_available("close_auth_window"); }
Result check_maintenance() { return not_available("check_maintenance"); }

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
  return Json(nullptr);
}

}  // namespace tervanholt::commands::auth
