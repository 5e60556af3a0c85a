/*
 * Computes SHA-256 digests with libsodium; the path version opens the file and hands its
 * descriptor to the descriptor version.
 */
#include "transcribe/sha256_file.h"

#include <sodium.h>

#include <array>
#include <vector>

#include "base/fd.h"
#include "base/os_error.h"

namespace tervanholt::transcribe {

namespace {

constexpr std::size_t BLOCK = 1 << 20;

bool sodium_ready() {
  // sodium_init answers 1 when the library was already initialised, so only a negative value is
  // failure. The static keeps the first outcome, failure included.
  static const bool READY = sodium_init() >= 0;
  return READY;
}

}  // namespace

std::expected<std::string, TranscribeError> sha256_file(const std::filesystem::path& path) {
  auto file = base::open_regular_file(path);
  if (!file) return std::unexpected(TranscribeError::io(file.error()));
  return sha256_fd(file->fd.get());
}

std::expected<std::string, TranscribeError> sha256_fd(int fd) {
  if (!sodium_ready()) return std::unexpected(TranscribeError::io("the digest library could not be initialised"));
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::vector<unsigned char> block(BLOCK);
  for (;;) {
    const ssize_t n = base::read_full(fd, block.data(), block.size());
    if (n < 0) return std::unexpected(TranscribeError::io(base::os_error_text(static_cast<int>(-n))));
    crypto_hash_sha256_update(&state, block.data(), static_cast<unsigned long long>(n));
    // A short block marks the end. A file of exactly 1 MiB takes a second read, which yields 0
    // bytes and adds nothing to the digest.
    if (static_cast<std::size_t>(n) < block.size()) break;
  }
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256_final(&state, digest.data());
  // sodium_bin2hex also writes a closing NUL: 65 characters for a 32-byte digest, of which the
  // string takes 64.
  std::array<char, crypto_hash_sha256_BYTES * 2 + 1> hex{};
  sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
  return std::string(hex.data(), crypto_hash_sha256_BYTES * 2);
}

}  // namespace tervanholt::transcribe
