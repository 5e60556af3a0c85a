/*
 * Seals vault contents into a single file and opens them again, reporting a failure as a kind plus
 * a detail text. The file is laid out as magic, stream header and one encrypted message; the
 * writer builds all of it in memory and the reader takes the same layout apart, so the offsets on
 * both sides must change together. Writing goes from encryption to a temporary file, a sync, a
 * rename and a folder sync, in that order. Plaintext leaves the reader only in a SecureBytes,
 * after authentication has succeeded.
 */
#include "vault/vault_snapshot.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "base/fd.h"
#include "base/json.h"
#include "base/os_error.h"

namespace tervanholt::app {

namespace {

using Kind = VaultSnapshotError::Kind;

// Format name and version; a future format gets a new magic.
constexpr std::array<std::uint8_t, 8> MAGIC = {'T', 'H', 'V', 'A', 'U', 'L', 'T', 2};
constexpr std::size_t HEADER_SIZE = crypto_secretstream_xchacha20poly1305_HEADERBYTES;
constexpr std::size_t TAG_SIZE = crypto_secretstream_xchacha20poly1305_ABYTES;
// 8 magic bytes, 24 of stream header and 17 added to the message make 49: the size of a sealed
// empty vault, and so the smallest file the reader accepts.
constexpr std::size_t OVERHEAD = MAGIC.size() + HEADER_SIZE + TAG_SIZE;

std::unexpected<VaultSnapshotError> fail(Kind kind, std::string detail = {}) {
  return std::unexpected(VaultSnapshotError{kind, std::move(detail)});
}

// Removes the temporary file unless the rename has put it in place.
class TempFile {
 public:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  ~TempFile() {
    if (!kept_) ::unlink(path_.c_str());
  }
  // A copy would unlink the same path a second time, perhaps while the first owner still needs the
  // file.
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }
  void keep() { kept_ = true; }

 private:
  std::string path_;
  bool kept_ = false;
};

// libsodium takes the key as a bare pointer and reads 32 bytes from it, so a span of another size
// must be turned away before either init call.
bool valid_key(std::span<const std::uint8_t> key) {
  return key.size() == crypto_secretstream_xchacha20poly1305_KEYBYTES;
}

}  // namespace

std::string VaultSnapshotError::message() const {
  switch (kind) {
    case Kind::ReadFailed: return fmt::format("could not read the vault snapshot: {}", detail);
    case Kind::WriteFailed: return fmt::format("could not save the vault snapshot: {}", detail);
    case Kind::NotASnapshot: return "the vault snapshot is not a vault file";
    case Kind::CannotDecrypt: return "the vault snapshot could not be decrypted: wrong password or damaged file";
  }
  return detail;
}

std::expected<std::optional<SecureBytes>, VaultSnapshotError> read_vault_snapshot(
    const std::filesystem::path& file, std::span<const std::uint8_t> key) {
  if (sodium_init() < 0) return fail(Kind::ReadFailed, "libsodium could not be initialised");
  if (!valid_key(key)) return fail(Kind::CannotDecrypt);
  auto opened = base::open_regular_file(file, O_NOFOLLOW);
  if (!opened) {
    std::error_code ec;
    // Only a name that does not exist counts as no snapshot. symlink_status does not follow links,
    // so a dangling link is a read failure and not an empty vault.
    if (std::filesystem::symlink_status(file, ec).type() == std::filesystem::file_type::not_found) {
      return std::optional<SecureBytes>();
    }
    return fail(Kind::ReadFailed, opened.error());
  }
  if (opened->size < OVERHEAD || opened->size > MAX_VAULT_SNAPSHOT_SIZE) return fail(Kind::NotASnapshot);
  // The extra byte makes growth after the size check visible: a file of exactly 64 MiB that gained
  // data reads as 67108865 bytes and fails the second check. Below the limit, the added byte makes
  // decryption fail instead.
  std::vector<std::uint8_t> sealed(static_cast<std::size_t>(opened->size) + 1);
  const ssize_t n = base::read_full(opened->fd.get(), sealed.data(), sealed.size());
  if (n < 0) return fail(Kind::ReadFailed, base::os_error_text(static_cast<int>(-n)));
  sealed.resize(static_cast<std::size_t>(n));
  if (sealed.size() < OVERHEAD || sealed.size() > MAX_VAULT_SNAPSHOT_SIZE) return fail(Kind::NotASnapshot);
  if (!std::equal(MAGIC.begin(), MAGIC.end(), sealed.begin())) return fail(Kind::NotASnapshot);

  crypto_secretstream_xchacha20poly1305_state state;
  const std::uint8_t* header = sealed.data() + MAGIC.size();
  const std::uint8_t* body = header + HEADER_SIZE;
  const std::size_t body_size = sealed.size() - MAGIC.size() - HEADER_SIZE;
  // A 50-byte file leaves a body of 50 - 8 - 24 = 18 and so 1 byte of contents. The OVERHEAD check
  // above keeps this subtraction from wrapping.
  auto contents = SecureBytes::allocate(body_size - TAG_SIZE);
  if (!contents) return fail(Kind::ReadFailed, contents.error());
  unsigned long long length = 0;
  unsigned char tag = 0;
  const bool opened_ok =
      crypto_secretstream_xchacha20poly1305_init_pull(&state, header, key.data()) == 0 &&
      crypto_secretstream_xchacha20poly1305_pull(&state, contents->data(), &length, &tag, body, body_size,
                                                 MAGIC.data(), MAGIC.size()) == 0;
  sodium_memzero(&state, sizeof state);
  // One message, and it must be the final one: anything else is a cut or
  // spliced file.
  if (!opened_ok || tag != crypto_secretstream_xchacha20poly1305_TAG_FINAL || length != contents->size()) {
    return fail(Kind::CannotDecrypt);
  }
  return std::optional<SecureBytes>(std::move(*contents));
}

std::expected<void, VaultSnapshotError> write_vault_snapshot(const std::filesystem::path& file,
                                                             std::span<const std::uint8_t> key,
                                                             std::span<const std::uint8_t> contents) {
  if (sodium_init() < 0) return fail(Kind::WriteFailed, "libsodium could not be initialised");
  if (!valid_key(key)) return fail(Kind::WriteFailed, "the vault key has the wrong size");
  // Subtracting from the limit avoids an overflowing sum; the largest vault is 67108864 - 49 =
  // 67108815 bytes.
  if (contents.size() > MAX_VAULT_SNAPSHOT_SIZE - OVERHEAD) return fail(Kind::WriteFailed, "the vault is too large");

  std::vector<std::uint8_t> sealed(MAGIC.size() + HEADER_SIZE + contents.size() + TAG_SIZE);
  std::copy(MAGIC.begin(), MAGIC.end(), sealed.begin());
  crypto_secretstream_xchacha20poly1305_state state;
  unsigned long long length = 0;
  const bool sealed_ok =
      crypto_secretstream_xchacha20poly1305_init_push(&state, sealed.data() + MAGIC.size(), key.data()) == 0 &&
      crypto_secretstream_xchacha20poly1305_push(&state, sealed.data() + MAGIC.size() + HEADER_SIZE, &length,
                                                 contents.data(), contents.size(), MAGIC.data(), MAGIC.size(),
                                                 crypto_secretstream_xchacha20poly1305_TAG_FINAL) == 0;
  sodium_memzero(&state, sizeof state);
  if (!sealed_ok) return fail(Kind::WriteFailed, "encryption failed");

  const std::filesystem::path dir = file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(Kind::WriteFailed, base::os_error_text(ec));
  // The file sits in the target's own folder because rename cannot cross file systems. mkostemp
  // overwrites the six X in place, so TempFile takes the string only afterwards.
  std::string pattern = (dir / ("." + file.filename().string() + ".XXXXXX")).string();
  base::UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));  // mode 0600
  if (!fd) return fail(Kind::WriteFailed, base::os_error_text(errno));
  TempFile temp(pattern);
  if (const int err = base::write_all(fd.get(), sealed.data(), sealed.size())) {
    return fail(Kind::WriteFailed, base::os_error_text(err));
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd.get()) != 0) return fail(Kind::WriteFailed, base::os_error_text(errno));
  if (const int err = fd.close()) return fail(Kind::WriteFailed, base::os_error_text(err));
  if (::rename(temp.path().c_str(), file.c_str()) != 0) return fail(Kind::WriteFailed, base::os_error_text(errno));
  // The temporary name is gone once the rename succeeds, so the destructor has nothing left to
  // remove.
  temp.keep();
  // The rename itself is durable only once the folder is synced.
  base::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd || ::fsync(dir_fd.get()) != 0) return fail(Kind::WriteFailed, base::os_error_text(errno));
  return {};
}

}  // namespace tervanholt::app
