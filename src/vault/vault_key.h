#pragma once
// The vault key: a random 32-byte key kept in the desktop keyring, loaded
// once per process, from which the front end's vault gets its encryption
// key without a password of the user's. The front end receives a fixed
// sentinel password; the vault's password hash recognises the sentinel and
// derives the vault key from the keyring key.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vault/vault_secure_bytes.h"
#include "platform/secret_store.h"

namespace tervanholt::app {

inline constexpr std::size_t VAULT_KEY_SIZE = 32;
using VaultKeyView = std::span<const std::uint8_t, VAULT_KEY_SIZE>;

// The keyring item's account name: what the key is for, and its version.
inline constexpr const char* VAULT_KEY_ACCOUNT = "vault-key-v2";
// The keyring service when the configured identifier is blank.
inline constexpr const char* DEFAULT_VAULT_SERVICE = "com.dunmere.tervanholt";
// In the application data directory: the current snapshot, and the one of
// the earlier vault.
inline constexpr const char* VAULT_SNAPSHOT_FILE = "tervanholt-auth-v2.hold";
inline constexpr const char* LEGACY_VAULT_FILE = "tervanholt-auth.hold";

// Build-time settings: the password handed to the front end, and the
// key-derivation context.
std::string_view vault_sentinel_password();
std::string_view vault_key_context();

struct VaultKeyError {
  enum class Kind {
    Store,          // the credential store's own text
    Malformed,      // the stored text is not 64 hex digits
    NotPersisted,   // the store did not keep what was written
    NoRandomness,   // the system's random source failed
    NoSecureMemory, // no guarded memory for the key
    NotPrepared,    // the sentinel came before the key was loaded
  };
  Kind kind;
  std::string detail;
  std::string message() const;
};

// A set-once cell for the process's vault key. Readers on any thread check
// it with an acquiring load and no lock; the key's memory is never freed or
// changed once set.
class VaultKeyCell {
 public:
  constexpr VaultKeyCell() = default;
  VaultKeyCell(const VaultKeyCell&) = delete;
  VaultKeyCell& operator=(const VaultKeyCell&) = delete;

  // Takes the key when the cell is empty; false (the key is dropped and
  // the earlier value stays) when it was set already or is being set.
  bool set(SecureBytes key);
  std::optional<VaultKeyView> get() const;

 private:
  enum : int { Empty, Setting, Set };
  std::atomic<int> state_{Empty};
  const std::uint8_t* key_ = nullptr;
};

// The process's vault key: empty at start, set by the first successful
// prepare_vault_key, never cleared or replaced.
extern VaultKeyCell VAULT_KEY;

struct LoadedVaultKey {
  SecureBytes key;  // VAULT_KEY_SIZE bytes
  bool created = false;
};

// Reads the key from the store, or creates, stores and re-reads a new one.
// A stored text that is not a key is an error and is left as it is.
std::expected<LoadedVaultKey, VaultKeyError> load_or_create(platform::SecretStore& store);

// The keyring service for the configured identifier.
std::string vault_service_name(std::string_view identifier);

// Loads or creates the key into `cell` (the store is not touched when the
// cell is set already) and answers the sentinel password, or fails with
// "OS credential store unavailable: {}". A newly created key removes the
// snapshot made under an earlier one from data_dir.
std::expected<std::string, std::string> prepare_vault_key(platform::SecretStore& store, VaultKeyCell& cell,
                                                           const std::filesystem::path& data_dir);

// The vault key for a password: key-derivation of the keyring key for the
// sentinel, the plain hash of any other password. The sentinel without a key
// is refused: a key nobody keeps would make a vault that cannot be read again.
std::expected<SecureBytes, VaultKeyError> derive_key(std::string_view password, std::optional<VaultKeyView> key);

// derive_key with the contents of VAULT_KEY: the vault's password hash.
std::expected<SecureBytes, VaultKeyError> hash_vault_password(std::string_view password);

// The legacy snapshot in data_dir.
std::filesystem::path vault_file_path(const std::filesystem::path& data_dir);
// True exactly when the legacy snapshot is a regular file.
bool legacy_vault_exists(const std::filesystem::path& data_dir);
// Removes the legacy snapshot; success when it is not there.
std::expected<void, std::string> delete_legacy_vault(const std::filesystem::path& data_dir);

}  // namespace tervanholt::app
