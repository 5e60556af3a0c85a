#pragma once
// Raw answers waiting for the page to fetch them: each under a random token,
// handed out once, and dropped when nobody fetched it within `keep`.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "shell/answer.h"

namespace tervanholt::shell::desktop {

class BytesTable {
 public:
  explicit BytesTable(std::shared_ptr<base::Clock> clock, std::chrono::seconds keep = std::chrono::seconds(120));

  // The token the bytes are fetched with; nullopt when no random token could
  // be made.
  std::optional<std::string> put(Bytes bytes);
  // The bytes under a token, once; nullopt for a token unknown, taken or expired.
  std::optional<Bytes> take(std::string_view token);
  std::size_t size() const;

 private:
  struct Entry {
    Bytes bytes;
    base::Clock::MonoTime expires;
  };
  void drop_expired_locked();

  std::shared_ptr<base::Clock> clock_;
  std::chrono::seconds keep_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace tervanholt::shell::desktop
