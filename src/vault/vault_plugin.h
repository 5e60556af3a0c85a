#pragma once
// The front end's encrypted vault: clients with stores of records, kept in
// one snapshot file in the application data directory and opened with a
// password that the program's password hash turns into the key. Serves the
// commands of the vault area by name.
//
// Commands and their arguments (an object):
//   "initialize" {password}         opens the vault: the snapshot when there
//                                   is one, else an empty vault; null
//   "create_client" {client}        a new client; null
//   "load_client" {client}          checks that the client exists; null
//   "get_store_record" {client, key}             the bytes, or null
//   "save_store_record" {client, key, value}     value: bytes 0..255; null
//   "remove_store_record" {client, key}          the removed bytes, or null
//   "save" {}                       writes the snapshot; null
//   "destroy" {}                    closes the vault without saving; null
// Unsaved changes live only in memory. A snapshot that does not decrypt under
// the password's key is an error and is never written over; a vault opened
// with a password that has no key yet (the sentinel before the vault key is
// prepared) is refused.
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vault/vault_contents.h"
#include "vault/vault_secure_bytes.h"
#include "base/json.h"

namespace tervanholt::app {

// Turns the password the front end sends into the 32-byte vault key, or
// says why it cannot.
using VaultPasswordHash = std::function<std::expected<SecureBytes, std::string>(std::string_view password)>;

// hash_vault_password over the process's VAULT_KEY.
VaultPasswordHash program_vault_password_hash();

class VaultPlugin {
 public:
  // data_dir: the application data directory.
  explicit VaultPlugin(std::filesystem::path data_dir, VaultPasswordHash hash = program_vault_password_hash());

  // Runs one command; safe from any thread; never throws. Argument errors
  // name the command as `shown_as` (the name the front end called) when given.
  std::expected<base::Json, std::string> handle(std::string_view command, const base::Json& args,
                                                std::string_view shown_as = {});

  // The commands handle() serves.
  static const std::vector<std::string_view>& commands();

  const std::filesystem::path& snapshot_path() const { return snapshot_; }

 private:
  struct OpenVault {
    SecureBytes key;
    VaultContents contents;
  };
  using Answer = std::expected<base::Json, std::string>;

  Answer initialize(std::string_view shown_as, const base::Json& args);
  Answer save();
  Answer on_client(std::string_view command, std::string_view shown_as, const base::Json& args);

  std::filesystem::path snapshot_;
  VaultPasswordHash hash_;
  std::mutex mutex_;
  std::optional<OpenVault> open_;
};

}  // namespace tervanholt::app
