/*
 * Turns the vault's in-memory maps into one flat run of bytes and back. Encoding walks the maps
 * twice, first to add up the exact size and check that counts and lengths fit 32 bits, then to
 * write into a guarded buffer of just that size. Decoding reads the same sequence and gives one
 * and the same error text for truncated input, repeated names and leftover bytes. The two walks
 * and the decoder must agree on the order of fields, so a change to one needs the others.
 */
#include "vault/vault_contents.h"

#include <cstring>
#include <limits>
#include <optional>

#include <sodium.h>

namespace tervanholt::app {

namespace {

constexpr std::size_t LENGTH_SIZE = 4;

// Checks no bounds itself: the span must already have room for everything that will be written.
class Writer {
 public:
  explicit Writer(std::span<std::uint8_t> out) : out_(out) {}
  void number(std::size_t n) {
    // Lowest byte first, so 258 becomes 2, 1, 0, 0. Bits above the 32nd would be lost, which is
    // why the encoder checks its limits beforehand.
    for (std::size_t i = 0; i < LENGTH_SIZE; ++i) out_[at_++] = static_cast<std::uint8_t>(n >> (8 * i));
  }
  void bytes(const void* p, std::size_t n) {
    number(n);
    if (n) std::memcpy(out_.data() + at_, p, n);
    at_ += n;
  }

 private:
  std::span<std::uint8_t> out_;
  std::size_t at_ = 0;
};

// Every read is checked against the end; a short or overlong form fails.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}
  std::optional<std::size_t> number() {
    // at_ never passes the end, so the subtraction cannot wrap.
    if (in_.size() - at_ < LENGTH_SIZE) return std::nullopt;
    std::size_t n = 0;
    for (std::size_t i = 0; i < LENGTH_SIZE; ++i) n |= static_cast<std::size_t>(in_[at_++]) << (8 * i);
    return n;
  }
  std::optional<std::span<const std::uint8_t>> bytes() {
    // The result is a view into the input, not a copy, and lives only as long as the input does.
    const auto n = number();
    if (!n || in_.size() - at_ < *n) return std::nullopt;
    auto out = in_.subspan(at_, *n);
    at_ += *n;
    return out;
  }
  bool done() const { return at_ == in_.size(); }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t at_ = 0;
};

std::string text_of(std::span<const std::uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

}  // namespace

void wipe_memory(void* p, std::size_t n) { sodium_memzero(p, n); }

std::expected<SecureBytes, std::string> encode_vault_contents(const VaultContents& contents) {
  constexpr std::size_t LIMIT = std::numeric_limits<std::uint32_t>::max();
  std::size_t size = LENGTH_SIZE;
  bool fits = contents.clients.size() <= LIMIT;
  for (const auto& [name, store] : contents.clients) {
    // Two numbers per client: the name's length and the record count. Client "ab" with one record
    // "k" of 3 bytes takes 4 + (8 + 2) + (8 + 1 + 3) = 26 bytes in all.
    size += 2 * LENGTH_SIZE + name.size();
    fits = fits && name.size() <= LIMIT && store.size() <= LIMIT;
    for (const auto& [key, value] : store) {
      size += 2 * LENGTH_SIZE + key.size() + value.size();
      fits = fits && key.size() <= LIMIT && value.size() <= LIMIT;
    }
  }
  if (!fits) return std::unexpected(std::string("the vault is too large to be saved"));
  auto out = SecureBytes::allocate(size);
  if (!out) return std::unexpected(out.error());
  Writer w(out->span());
  w.number(contents.clients.size());
  for (const auto& [name, store] : contents.clients) {
    w.bytes(name.data(), name.size());
    w.number(store.size());
    for (const auto& [key, value] : store) {
      w.bytes(key.data(), key.size());
      w.bytes(value.data(), value.size());
    }
  }
  return std::move(*out);
}

std::expected<VaultContents, std::string> decode_vault_contents(std::span<const std::uint8_t> bytes) {
  const std::string damaged = "the vault contents are damaged";
  Reader r(bytes);
  VaultContents contents;
  const auto clients = r.number();
  if (!clients) return std::unexpected(damaged);
  for (std::size_t c = 0; c < *clients; ++c) {
    const auto name = r.bytes();
    // A missing name leaves this empty too, so one test covers both reads.
    const auto records = name ? r.number() : std::nullopt;
    if (!records) return std::unexpected(damaged);
    auto [it, fresh] = contents.clients.try_emplace(text_of(*name));
    // A map cannot hold a name twice, so the encoder never writes a repeat.
    if (!fresh) return std::unexpected(damaged);
    for (std::size_t i = 0; i < *records; ++i) {
      const auto key = r.bytes();
      const auto value = key ? r.bytes() : std::nullopt;
      if (!value) return std::unexpected(damaged);
      if (!it->second.try_emplace(text_of(*key), value->begin(), value->end()).second) {
        return std::unexpected(damaged);
      }
    }
  }
  if (!r.done()) return std::unexpected(damaged);
  return contents;
}

}  // namespace tervanholt::app
