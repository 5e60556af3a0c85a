/*
 * Obtains the vault's 32-byte key from the credential store, or makes one from the system's random
 * source, and turns a password into the vault's encryption key. prepare_vault_key loads or creates
 * the key and puts it into a cell that is set once; hash_vault_password later reads VAULT_KEY and
 * hands the view to derive_key. The sentinel password therefore works only once that cell has been
 * filled, while other passwords are hashed without the stored key. The functions at the end deal
 * with the legacy snapshot, a different file from the current one.
 */
#include "vault/vault_key.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <sodium.h>

#include "base/blake3_hash.h"
#include "base/log.h"
#include "base/os_error.h"

#ifndef TERVANHOLT_VAULT_SENTINEL_PASSWORD
#error "TERVANHOLT_VAULT_SENTINEL_PASSWORD is set by the build"
#endif
#ifndef TERVANHOLT_VAULT_KEY_CONTEXT
#error "TERVANHOLT_VAULT_KEY_CONTEXT is set by the build"
#endif

namespace tervanholt::app {

// The constexpr constructor lets this be initialised before any dynamic initialiser runs, so early
// code finds the cell Empty.
VaultKeyCell VAULT_KEY;

namespace {

spdlog::logger& log() { return base::logger("tervanholt_lib::vault_key"); }

std::string_view trim(std::string_view s) {
  constexpr std::string_view SPACE = " \t\n\r\v\f";
  const auto first = s.find_first_not_of(SPACE);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(SPACE) - first + 1);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The stored text as a key: 64 hex digits of either case.
std::expected<SecureBytes, VaultKeyError> decode_key(std::string_view text) {
  // The exact length also keeps the index 2 * i + 1 below inside the text.
  if (text.size() != VAULT_KEY_SIZE * 2) return std::unexpected(VaultKeyError{VaultKeyError::Kind::Malformed, {}});
  auto key = SecureBytes::allocate(VAULT_KEY_SIZE);
  if (!key) return std::unexpected(VaultKeyError{VaultKeyError::Kind::NoSecureMemory, key.error()});
  for (std::size_t i = 0; i < VAULT_KEY_SIZE; ++i) {
    const int hi = hex_value(text[2 * i]);
    const int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::unexpected(VaultKeyError{VaultKeyError::Kind::Malformed, {}});
    // The first digit is the high half: "a7" gives 10 << 4 | 7 = 167.
    key->data()[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return std::move(*key);
}

std::expected<void, VaultKeyError> fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // getrandom may deliver fewer bytes than asked for, so each round continues after those
    // already filled. A call interrupted by a signal is simply repeated.
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(VaultKeyError{VaultKeyError::Kind::NoRandomness, base::os_error_text(errno)});
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Wipes a text that held key material before it goes back to the heap.
void wipe(std::string& s) {
  // sodium_memzero is not optimised away as a plain fill before a release could be. It must come
  // before clear(), which sets the size to 0.
  sodium_memzero(s.data(), s.size());
  s.clear();
}

std::unexpected<VaultKeyError> store_error(std::string text) {
  return std::unexpected(VaultKeyError{VaultKeyError::Kind::Store, std::move(text)});
}

}  // namespace

std::string_view vault_sentinel_password() { return TERVANHOLT_VAULT_SENTINEL_PASSWORD; }
std::string_view vault_key_context() { return TERVANHOLT_VAULT_KEY_CONTEXT; }

std::string VaultKeyError::message() const {
  switch (kind) {
    case Kind::Store: return detail;
    case Kind::Malformed: return "stored vault key is malformed";
    case Kind::NotPersisted: return "credential store did not persist the vault key";
    case Kind::NoRandomness: return fmt::format("no OS randomness: {}", detail);
    case Kind::NoSecureMemory: return fmt::format("no memory for the vault key: {}", detail);
    case Kind::NotPrepared:
      return "the vault key is not ready: prepare_vault_key must succeed before the vault is opened or saved";
  }
  return detail;
}

bool VaultKeyCell::set(SecureBytes key) {
  if (key.size() != VAULT_KEY_SIZE) return false;
  int expected = Empty;
  // Only one caller can move the cell from Empty to Setting, so key_ has a single writer. While
  // the state is Setting, get() still answers that there is no key.
  if (!state_.compare_exchange_strong(expected, Setting, std::memory_order_acq_rel)) return false;
  // The block leaves SecureBytes' ownership here and is not freed afterwards, so views handed out
  // by get() stay valid for as long as the process runs.
  key_ = key.release_read_only();
  // Pairs with the acquiring load in get(): a reader that sees Set also sees the finished key_.
  state_.store(Set, std::memory_order_release);
  return true;
}

std::optional<VaultKeyView> VaultKeyCell::get() const {
  if (state_.load(std::memory_order_acquire) != Set) return std::nullopt;
  return VaultKeyView(key_, VAULT_KEY_SIZE);
}

std::expected<LoadedVaultKey, VaultKeyError> load_or_create(platform::SecretStore& store) {
  auto found = store.get();
  if (!found) return store_error(std::move(found.error()));
  // A text that is present is decoded or refused, never replaced; a new key is made only when the
  // store has none.
  if (*found) {
    auto key = decode_key(trim(**found));
    // Wiped before the result is looked at, so the text is cleared on the failing path as well.
    wipe(**found);
    if (!key) return std::unexpected(key.error());
    return LoadedVaultKey{std::move(*key), false};
  }
  auto key = SecureBytes::allocate(VAULT_KEY_SIZE);
  if (!key) return std::unexpected(VaultKeyError{VaultKeyError::Kind::NoSecureMemory, key.error()});
  if (auto r = fill_random(key->span()); !r) return std::unexpected(r.error());
  std::string written = base::hex_lower(key->span());
  auto set = store.set(written);
  if (!set) {
    wipe(written);
    return store_error(std::move(set.error()));
  }
  // The store's report of success is not enough. A key that did not last would encrypt a snapshot
  // that no later process could open.
  auto reread = store.get();
  if (!reread) {
    wipe(written);
    return store_error(std::move(reread.error()));
  }
  // Both texts are needed for the comparison, so it comes before the wipes. Trimming allows for a
  // store that adds white space around the text.
  const bool kept = *reread && trim(**reread) == written;
  wipe(written);
  if (*reread) wipe(**reread);
  if (!kept) return std::unexpected(VaultKeyError{VaultKeyError::Kind::NotPersisted, {}});
  return LoadedVaultKey{std::move(*key), true};
}

std::string vault_service_name(std::string_view identifier) {
  const auto trimmed = trim(identifier);
  return trimmed.empty() ? std::string(DEFAULT_VAULT_SERVICE) : std::string(trimmed);
}

std::expected<std::string, std::string> prepare_vault_key(platform::SecretStore& store, VaultKeyCell& cell,
                                                           const std::filesystem::path& data_dir) {
  if (cell.get()) return std::string(vault_sentinel_password());
  auto loaded = load_or_create(store);
  if (!loaded) {
    const std::string inner = loaded.error().message();
    log().warn("[Vault] OS credential store unavailable: {}", inner);
    return std::unexpected(fmt::format("OS credential store unavailable: {}", inner));
  }
  // Runs before the cell is filled, so the old file is dealt with before the sentinel can open a
  // vault through this cell.
  if (loaded->created) {
    // Whatever the current snapshot holds was keyed by a key that is gone.
    if (::unlink((data_dir / VAULT_SNAPSHOT_FILE).c_str()) == 0) {
      log().warn("[Vault] new vault key: removed the vault keyed by the previous one");
    } else if (errno != ENOENT) {
      // A missing file is normal on a first start and is not logged. Other failures are logged but
      // do not stop the preparation.
      log().error("[Vault] could not remove the vault keyed by the previous key: {}", base::os_error_text(errno));
    }
  }
  cell.set(std::move(loaded->key));
  return std::string(vault_sentinel_password());
}

std::expected<SecureBytes, VaultKeyError> derive_key(std::string_view password, std::optional<VaultKeyView> key) {
  const bool sentinel = password == vault_sentinel_password();
  if (sentinel && !key) {
    log().error("[Vault] keyring vault opened before prepare_vault_key; refused");
    return std::unexpected(VaultKeyError{VaultKeyError::Kind::NotPrepared, {}});
  }
  auto out = SecureBytes::allocate(VAULT_KEY_SIZE);
  if (!out) return std::unexpected(VaultKeyError{VaultKeyError::Kind::NoSecureMemory, out.error()});
  if (sentinel) {
    // The context string separates this use of the key from other uses of the same bytes. Changing
    // the context changes the derived key, and snapshots written under the old one no longer
    // decrypt.
    base::Blake3Hasher::derive_key(vault_key_context()).update(*key).finalize(out->span());
  } else {
    // The result depends on the password alone, so this branch works before any key has been
    // prepared.
    base::Blake3Hasher().update(password).finalize(out->span());
  }
  return std::move(*out);
}

std::expected<SecureBytes, VaultKeyError> hash_vault_password(std::string_view password) {
  return derive_key(password, VAULT_KEY.get());
}

std::filesystem::path vault_file_path(const std::filesystem::path& data_dir) { return data_dir / LEGACY_VAULT_FILE; }

bool legacy_vault_exists(const std::filesystem::path& data_dir) {
  std::error_code ec;
  // With the error_code overload a file system error, such as an unreadable folder, gives false
  // instead of an exception.
  return std::filesystem::is_regular_file(vault_file_path(data_dir), ec);
}

std::expected<void, std::string> delete_legacy_vault(const std::filesystem::path& data_dir) {
  // unlink, not remove: a folder of that name is not the snapshot.
  if (::unlink(vault_file_path(data_dir).c_str()) == 0 || errno == ENOENT) return {};
  return std::unexpected(base::os_error_text(errno));
}

}  // namespace tervanholt::app
