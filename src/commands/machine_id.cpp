/*
 * Hashes the machine id under a key and answers the digest as text. this_machine_id() supplies the
 * platform's files and the build's key to machine_id_from(), which reads the id and hands it to
 * machine_identifier().
 */
#include "commands/machine_id.h"

#include <sodium.h>

#include <array>

#include <fmt/format.h>

#include "platform/machine_id.h"

#ifndef TERVANHOLT_MACHINE_ID_KEY
#error "TERVANHOLT_MACHINE_ID_KEY must be defined by the build"
#endif

namespace tervanholt::commands {

// Another key gives this computer another identifier, so it must stay the same between builds.
std::string_view machine_id_key() { return TERVANHOLT_MACHINE_ID_KEY; }

std::string machine_identifier(std::string_view component, std::string_view key) {
  (void)sodium_init();  // idempotent; the HMAC itself needs nothing it sets up
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(component.data()), component.size());
  std::array<unsigned char, crypto_auth_hmacsha256_BYTES> mac{};
  crypto_auth_hmacsha256_final(&state, mac.data());
  // The state derives from the key; sodium_memzero clears it even where a plain memset could be
  // optimised away.
  sodium_memzero(&state, sizeof state);
  // 32 bytes make 64 digits, plus the terminating zero that sodium_bin2hex writes: 65.
  std::array<char, crypto_auth_hmacsha256_BYTES * 2 + 1> hex{};
  sodium_bin2hex(hex.data(), hex.size(), mac.data(), mac.size());
  return std::string(hex.data(), crypto_auth_hmacsha256_BYTES * 2);
}

Result this_machine_id() { return machine_id_from(platform::machine_id_files(), machine_id_key()); }

Result machine_id_from(const std::vector<std::filesystem::path>& files, std::string_view key) {
  auto id = platform::read_machine_id(files);
  if (!id) return std::unexpected(fmt::format("Failed to get machine ID: {}", id.error().message()));
  return Json(machine_identifier(*id, key));
}

}  // namespace tervanholt::commands
