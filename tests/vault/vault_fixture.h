#pragma once
// One "run of the program" for vault tests: a key cell of its own, a store,
// and a vault plugin whose password hash reads that cell, over a data folder
// that outlives the run.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "vault/vault_key.h"
#include "vault/vault_plugin.h"
#include "base/json.h"

namespace tervanholt::test {

struct VaultRun {
  VaultRun(platform::SecretStore& store, const std::filesystem::path& data_dir)
      : store(store),
        data_dir(data_dir),
        cell(std::make_unique<app::VaultKeyCell>()),
        plugin(data_dir, [cell = cell.get()](std::string_view password)
                             -> std::expected<app::SecureBytes, std::string> {
          auto key = app::derive_key(password, cell->get());
          if (!key) return std::unexpected(key.error().message());
          return std::move(*key);
        }) {}

  std::expected<std::string, std::string> prepare() { return app::prepare_vault_key(store, *cell, data_dir); }
  std::expected<base::Json, std::string> call(std::string_view command, base::Json args = base::Json::object()) {
    return plugin.handle(command, args);
  }

  platform::SecretStore& store;
  std::filesystem::path data_dir;
  std::unique_ptr<app::VaultKeyCell> cell;
  app::VaultPlugin plugin;
};

inline base::Json args(std::initializer_list<std::pair<const char*, base::Json>> items) {
  base::Json j = base::Json::object();
  for (const auto& [k, v] : items) j[k] = v;
  return j;
}

inline std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace tervanholt::test
