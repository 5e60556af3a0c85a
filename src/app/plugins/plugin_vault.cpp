/*
 * Registers each vault command as a Sync handler, all sharing one Holder whose VaultPlugin is
 * built by the first call that carries an application handle and is then reused by later calls.
 */
#include "app/plugins/plugin_vault.h"

#include <memory>
#include <mutex>

#include "app/allow_list.h"

namespace tervanholt::app {

void register_vault_plugin(PluginRouter& router, VaultPasswordHash hash) {
  // The vault is made at the first call, when the application (and so its
  // data directory) is known.
  struct Holder {
    std::mutex mutex;
    VaultPasswordHash hash;
    std::unique_ptr<VaultPlugin> vault;
  };
  auto holder = std::make_shared<Holder>();
  holder->hash = std::move(hash);
  for (const std::string_view command : VaultPlugin::commands()) {
    router.add(AREA_VAULT, command, RunMode::Sync, [holder, command](PluginCall& call) -> commands::Result {
      if (!call.app) return std::unexpected(std::string("internal error: no application handle"));
      VaultPlugin* vault = nullptr;
      {
        // The lock covers only the creation; the raw pointer stays valid afterwards because a
        // vault once made is not replaced and the captured holder keeps it alive.
        std::lock_guard lock(holder->mutex);
        if (!holder->vault) holder->vault = std::make_unique<VaultPlugin>(call.app->paths().app_data_dir, holder->hash);
        vault = holder->vault.get();
      }
      return vault->handle(command, call.args, call.command);
    });
  }
}

}  // namespace tervanholt::app
