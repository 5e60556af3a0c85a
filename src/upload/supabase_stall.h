#pragma once
// The stall limit of a long transfer: it ends when nothing has moved for the
// limit. Moving means bytes handed to the connection, bytes received, or
// bytes the peer acknowledged: on a slow link the last few megabytes of a
// body wait in the system's send buffer long after the program has handed
// them over, and they still count while the peer takes them.
//
// The transfer gets a connection of its own (no reuse either way), whose
// sockets the watch opens and closes itself, so it can read their send
// queues. One watch serves one transfer on one thread.
#include <chrono>
#include <vector>

#include <curl/curl.h>

namespace tervanholt::upload {

class StallWatch {
 public:
  explicit StallWatch(std::chrono::milliseconds limit);
  StallWatch(const StallWatch&) = delete;
  StallWatch& operator=(const StallWatch&) = delete;

  // Sets the handle's options for this watch; it must outlive the transfer.
  void attach(CURL* handle);
  // Whether the watch ended the transfer.
  bool stalled() const { return stalled_; }

 private:
  using Clock = std::chrono::steady_clock;

  static int on_progress(void* self, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent);
  static curl_socket_t on_open(void* self, curlsocktype purpose, curl_sockaddr* address);
  static int on_close(void* self, curl_socket_t socket);
  // Bytes waiting in the send queues of the open sockets, not yet taken by the peer.
  long long queued() const;

  std::chrono::milliseconds limit_;
  curl_off_t sent_ = 0;
  curl_off_t received_ = 0;
  long long queued_ = 0;
  Clock::time_point last_movement_ = Clock::now();
  bool stalled_ = false;
  std::vector<curl_socket_t> sockets_;
};

}  // namespace tervanholt::upload
