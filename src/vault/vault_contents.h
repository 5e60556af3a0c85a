#pragma once
// What the vault holds: clients by name, each with a store of records (a
// key and its bytes), and its binary form inside the encrypted snapshot.
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vault/vault_secure_bytes.h"

namespace tervanholt::app {

// Memory for secret bytes that is wiped before it is given back.
template <class T>
struct WipingAllocator : std::allocator<T> {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) {}
  template <class U>
  struct rebind {
    using other = WipingAllocator<U>;
  };
  void deallocate(T* p, std::size_t n);
};

using RecordBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;
using ClientStore = std::map<std::string, RecordBytes, std::less<>>;

struct VaultContents {
  std::map<std::string, ClientStore, std::less<>> clients;
};

// The contents as bytes: counts and lengths as 32-bit little-endian numbers,
// then for each client its name and records, each record its key and value.
std::expected<SecureBytes, std::string> encode_vault_contents(const VaultContents& contents);
// The inverse; a text that says what is wrong for bytes that are not such a form.
std::expected<VaultContents, std::string> decode_vault_contents(std::span<const std::uint8_t> bytes);

void wipe_memory(void* p, std::size_t n);

template <class T>
void WipingAllocator<T>::deallocate(T* p, std::size_t n) {
  wipe_memory(p, n * sizeof(T));
  std::allocator<T>::deallocate(p, n);
}

}  // namespace tervanholt::app
