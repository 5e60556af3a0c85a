#pragma once
// A loopback https server for the sign-in window: fixed answers by path,
// served with a self-signed certificate made for the test, and a log of
// every request target. Each connection is served on a thread of its own.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace desktop_test {

struct PageAnswer {
  int status = 200;
  std::string body;      // text/html
  std::string location;  // for a redirect
};

class TlsPageServer {
 public:
  explicit TlsPageServer(std::map<std::string, PageAnswer> pages);
  ~TlsPageServer();
  TlsPageServer(const TlsPageServer&) = delete;
  TlsPageServer& operator=(const TlsPageServer&) = delete;

  // Listens on 127.0.0.1 at a free port; false on failure.
  bool start();
  int port() const { return port_; }
  // The first request target starting with `prefix`, waiting at most `limit`.
  std::optional<std::string> wait_for(const std::string& prefix, std::chrono::milliseconds limit);
  std::vector<std::string> requests() const;

 private:
  struct Tls;
  void accept_loop();
  void serve(int fd);

  std::map<std::string, PageAnswer> pages_;
  std::unique_ptr<Tls> tls_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> requests_;
  std::vector<std::thread> connections_;
};

}  // namespace desktop_test
