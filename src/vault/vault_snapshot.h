#pragma once
// The vault's snapshot file: its contents sealed with XChaCha20-Poly1305
// (libsodium's secretstream, one final message) under the vault key, behind
// a fixed magic that is also authenticated. A snapshot is replaced whole: a
// temporary file in the same folder, synced, then renamed over it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "vault/vault_secure_bytes.h"

namespace tervanholt::app {

struct VaultSnapshotError {
  enum class Kind {
    ReadFailed,     // the file could not be opened or read
    WriteFailed,    // the new snapshot could not be written; the old one stays
    NotASnapshot,   // no magic, or too short or too long for a snapshot
    CannotDecrypt,  // a wrong key, or a damaged or truncated file
  };
  Kind kind;
  std::string detail;
  std::string message() const;
};

// Snapshots larger than this are refused before they are read.
inline constexpr std::uint64_t MAX_VAULT_SNAPSHOT_SIZE = 64ull << 20;

// The decrypted contents, or nothing when no file of that name exists.
std::expected<std::optional<SecureBytes>, VaultSnapshotError> read_vault_snapshot(
    const std::filesystem::path& file, std::span<const std::uint8_t> key);

// Seals the contents and puts them in place of the file, creating its folder
// when needed; on failure the earlier file is untouched and no temporary file
// is left behind.
std::expected<void, VaultSnapshotError> write_vault_snapshot(const std::filesystem::path& file,
                                                             std::span<const std::uint8_t> key,
                                                             std::span<const std::uint8_t> contents);

}  // namespace tervanholt::app
