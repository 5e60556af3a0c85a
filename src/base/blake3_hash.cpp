/*
 * Wraps the BLAKE3 C library: the constructor picks the mode, update() feeds bytes into the one
 * state, and finalize() reads output from it without changing it. The free functions run that
 * whole chain on a temporary hasher.
 */
#include "base/blake3_hash.h"

#include <string.h>

namespace tervanholt::base {

Blake3Hasher::Blake3Hasher() { blake3_hasher_init(&state_); }

Blake3Hasher::Blake3Hasher(DeriveKeyTag, std::string_view context) {
  // The raw form takes the context's length, so a NUL in it cannot cut it short.
  blake3_hasher_init_derive_key_raw(&state_, context.data(), context.size());
}

Blake3Hasher Blake3Hasher::derive_key(std::string_view context) { return Blake3Hasher(DeriveKeyTag{}, context); }

// explicit_bzero, because the optimiser may drop a plain memset of an object about to die. A
// copied hasher has its own state and wipes it in turn.
Blake3Hasher::~Blake3Hasher() { explicit_bzero(&state_, sizeof state_); }

Blake3Hasher& Blake3Hasher::update(std::span<const std::uint8_t> bytes) {
  blake3_hasher_update(&state_, bytes.data(), bytes.size());
  return *this;
}

Blake3Hasher& Blake3Hasher::update(std::string_view bytes) {
  blake3_hasher_update(&state_, bytes.data(), bytes.size());
  return *this;
}

Blake3Digest Blake3Hasher::finalize() const {
  Blake3Digest out;
  finalize(out);
  return out;
}

void Blake3Hasher::finalize(std::span<std::uint8_t> out) const {
  blake3_hasher_finalize(&state_, out.data(), out.size());
}

// The temporary lives to the end of the full expression, so the reference update() returns still
// holds when finalize() runs.
Blake3Digest blake3_hash(std::span<const std::uint8_t> bytes) { return Blake3Hasher().update(bytes).finalize(); }

Blake3Digest blake3_hash(std::string_view bytes) { return Blake3Hasher().update(bytes).finalize(); }

Blake3Digest blake3_derive_key(std::string_view context, std::span<const std::uint8_t> key_material) {
  return Blake3Hasher::derive_key(context).update(key_material).finalize();
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    // For 0x3f, the shift gives 3 and the mask gives 15, so "3f" is appended.
    out.push_back(DIGITS[b >> 4]);
    out.push_back(DIGITS[b & 0x0f]);
  }
  return out;
}

}  // namespace tervanholt::base
