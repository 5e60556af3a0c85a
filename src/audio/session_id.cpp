/*
 * Draws 16 bytes from the kernel, overwrites the six bits that a UUID fixes, and prints them as
 * hex in groups of 4, 2, 2, 2 and 6 bytes.
 */
#include "audio/session_id.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "base/os_error.h"

namespace tervanholt::audio {

std::expected<std::string, std::string> new_session_id() {
  std::uint8_t b[16];
  std::size_t got = 0;
  while (got < sizeof b) {
    // Can return fewer bytes than asked, so each round continues at `got`.
    const ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::os_error_text(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                     b[15]);
}

}  // namespace tervanholt::audio
