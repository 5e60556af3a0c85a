#pragma once
// BLAKE3: the plain hash of bytes, an incremental hasher, and the
// key-derivation mode (a context string plus key material).
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <blake3.h>

namespace tervanholt::base {

inline constexpr std::size_t BLAKE3_DIGEST_SIZE = 32;
using Blake3Digest = std::array<std::uint8_t, BLAKE3_DIGEST_SIZE>;

class Blake3Hasher {
 public:
  // The plain hash.
  Blake3Hasher();
  // Key-derivation mode: `context` should be fixed, unique to one purpose of
  // one program, and never derived from input; the key material goes in
  // through update().
  static Blake3Hasher derive_key(std::string_view context);
  // The internal state is wiped: in key-derivation mode it carries the key
  // material.
  ~Blake3Hasher();
  Blake3Hasher(const Blake3Hasher&) = default;
  Blake3Hasher& operator=(const Blake3Hasher&) = default;

  Blake3Hasher& update(std::span<const std::uint8_t> bytes);
  Blake3Hasher& update(std::string_view bytes);
  // The first 32 bytes of the output; the hasher can take more input after.
  Blake3Digest finalize() const;
  // The first out.size() bytes of the output (any length).
  void finalize(std::span<std::uint8_t> out) const;

 private:
  struct DeriveKeyTag {};
  Blake3Hasher(DeriveKeyTag, std::string_view context);
  blake3_hasher state_;
};

Blake3Digest blake3_hash(std::span<const std::uint8_t> bytes);
Blake3Digest blake3_hash(std::string_view bytes);

// The 32-byte key that key-derivation mode gives for this context and material.
Blake3Digest blake3_derive_key(std::string_view context, std::span<const std::uint8_t> key_material);

// Bytes as lower-case hexadecimal, two digits per byte, high digit first.
std::string hex_lower(std::span<const std::uint8_t> bytes);

}  // namespace tervanholt::base
