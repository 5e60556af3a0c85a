/*
 * Manages blocks of libsodium guarded memory for keys and encoded contents. A block has one owner,
 * passes on by move and is wiped on release, unless release_read_only() hands it over for good.
 */
#include "vault/vault_secure_bytes.h"

#include <algorithm>
#include <utility>

#include <sodium.h>

namespace tervanholt::app {

std::expected<SecureBytes, std::string> SecureBytes::allocate(std::size_t n) {
  // Repeated calls are harmless: sodium_init returns 1 when already initialised, and only a
  // negative result is a failure.
  if (sodium_init() < 0) return std::unexpected(std::string("libsodium could not be initialised"));
  // sodium_malloc gives no memory for zero bytes; one byte keeps the rules simple.
  auto* p = static_cast<std::uint8_t*>(sodium_malloc(std::max<std::size_t>(n, 1)));
  if (!p) return std::unexpected(std::string("the system refused guarded memory"));
  sodium_memzero(p, std::max<std::size_t>(n, 1));
  return SecureBytes(p, n);
}

std::expected<SecureBytes, std::string> SecureBytes::copy_of(std::span<const std::uint8_t> bytes) {
  auto out = allocate(bytes.size());
  if (out) std::copy(bytes.begin(), bytes.end(), out->data());
  return out;
}

SecureBytes::~SecureBytes() { free(); }

// The source is left empty, so its destructor frees nothing.
SecureBytes::SecureBytes(SecureBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

SecureBytes& SecureBytes::operator=(SecureBytes&& other) noexcept {
  // Without this test a self-move would free the block it is meant to keep.
  if (this != &other) {
    free();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void SecureBytes::free() {
  // sodium_free wipes before it releases.
  if (data_) sodium_free(data_);
  data_ = nullptr;
  size_ = 0;
}

const std::uint8_t* SecureBytes::release_read_only() {
  // Clearing data_ keeps the destructor from freeing the block the caller now holds.
  std::uint8_t* p = std::exchange(data_, nullptr);
  size_ = 0;
  if (p) sodium_mprotect_readonly(p);
  return p;
}

}  // namespace tervanholt::app
