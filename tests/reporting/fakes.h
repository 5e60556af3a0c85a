#pragma once
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "reporting/sentry_transport.h"
#include "platform/os_version.h"

namespace tervanholt::test {

// Keeps every request; while closed, each send waits until open() is called.
class GatedTransport : public app::SentryTransport {
 public:
  explicit GatedTransport(bool open = true) : open_(open) {}
  std::expected<void, std::string> send(const app::SentryRequest& request) override {
    std::unique_lock lock(mutex_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    requests_.push_back(request);
    return {};
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  std::vector<app::SentryRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t entered() const {
    std::lock_guard lock(mutex_);
    return entered_;
  }
  // Waits (real time) until a send has started.
  bool wait_entered(std::size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_ >= n; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool open_;
  std::size_t entered_ = 0;
  std::vector<app::SentryRequest> requests_;
};

class TextOsRelease : public platform::OsReleaseSource {
 public:
  explicit TextOsRelease(std::optional<std::string> text) : text_(std::move(text)) {}
  std::optional<std::string> read() override { return text_; }

 private:
  std::optional<std::string> text_;
};

inline const char* const DEBIAN_OS_RELEASE =
    "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n";

}  // namespace tervanholt::test
