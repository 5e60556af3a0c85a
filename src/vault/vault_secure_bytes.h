#pragma once
// Bytes in memory that libsodium guards: locked against swapping, fenced by
// guard pages, and wiped when freed. Keys and decrypted vault contents live
// here.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace tervanholt::app {

class SecureBytes {
 public:
  // n bytes, zeroed; fails only when the guarded memory cannot be had.
  static std::expected<SecureBytes, std::string> allocate(std::size_t n);
  // A guarded copy of the bytes.
  static std::expected<SecureBytes, std::string> copy_of(std::span<const std::uint8_t> bytes);

  SecureBytes() = default;
  ~SecureBytes();
  SecureBytes(SecureBytes&& other) noexcept;
  SecureBytes& operator=(SecureBytes&& other) noexcept;
  SecureBytes(const SecureBytes&) = delete;
  SecureBytes& operator=(const SecureBytes&) = delete;

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::span<std::uint8_t> span() { return {data_, size_}; }
  std::span<const std::uint8_t> span() const { return {data_, size_}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }

  // Gives up ownership: the memory stays allocated for the rest of the
  // process and is made read-only. For a value that is set once and read
  // by any thread without a lock.
  const std::uint8_t* release_read_only();

 private:
  SecureBytes(std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  void free();
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace tervanholt::app
