/*
 * Keeps byte answers under random tokens until they are taken once or expire. put and take drop
 * expired entries under the mutex before doing their own work; there is no timer, so expired bytes
 * stay in memory, and count in size(), until the next such call.
 */
#include "shell/desktop/bytes_table.h"

#include <sys/random.h>

#include <cerrno>

namespace tervanholt::shell::desktop {

namespace {

std::optional<std::string> random_token() {
  unsigned char raw[16];
  std::size_t got = 0;
  while (got < sizeof raw) {
    const ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char c : raw) {
    // High four bits first: 0xaf becomes "af", and 16 bytes make 32 characters.
    token += kHex[c >> 4];
    token += kHex[c & 15];
  }
  return token;
}

}  // namespace

BytesTable::BytesTable(std::shared_ptr<base::Clock> clock, std::chrono::seconds keep)
    : clock_(std::move(clock)), keep_(keep) {}

std::optional<std::string> BytesTable::put(Bytes bytes) {
  // Drawn before locking, so the system call does not hold up other threads.
  auto token = random_token();
  if (!token) return std::nullopt;
  std::lock_guard lock(mutex_);
  drop_expired_locked();
  entries_[*token] = Entry{std::move(bytes), clock_->now() + keep_};
  return token;
}

std::optional<Bytes> BytesTable::take(std::string_view token) {
  std::lock_guard lock(mutex_);
  drop_expired_locked();
  auto it = entries_.find(token);
  if (it == entries_.end()) return std::nullopt;
  Bytes bytes = std::move(it->second.bytes);
  entries_.erase(it);
  return bytes;
}

std::size_t BytesTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void BytesTable::drop_expired_locked() {
  const auto now = clock_->now();
  // An entry stored at second 10 and kept for 60 is already gone at second 70.
  std::erase_if(entries_, [&](const auto& entry) { return entry.second.expires <= now; });
}

}  // namespace tervanholt::shell::desktop
