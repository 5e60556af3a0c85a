/*
 * Ends a transfer once its byte counts and its sockets' send queues have stood still for the
 * limit. attach() installs the callbacks, on_open and on_close keep the list of live sockets, and
 * on_progress compares the current figures with the last ones seen. Everything runs on the
 * transferring thread, so the shared fields need no lock.
 */
#include "upload/supabase_stall.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace tervanholt::upload {

StallWatch::StallWatch(std::chrono::milliseconds limit) : limit_(limit) {}

void StallWatch::attach(CURL* handle) {
  // The socket callbacks stay with a connection for its life: it must end
  // with this transfer, while the watch still exists.
  curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, 1L);
  // Closes the connection when the transfer ends, so none carrying a pointer to this watch reaches
  // the pool.
  curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, on_open);
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(handle, CURLOPT_CLOSESOCKETFUNCTION, on_close);
  curl_easy_setopt(handle, CURLOPT_CLOSESOCKETDATA, this);
  // libcurl calls this about once a second at least, also while nothing moves.
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, this);
  // Starts the clock afresh; time spent connecting counts towards the limit as well.
  last_movement_ = Clock::now();
}

int StallWatch::on_progress(void* self, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
  auto* watch = static_cast<StallWatch*>(self);
  const auto now = Clock::now();
  const long long queued = watch->queued();
  // A change in any one figure restarts the clock. With a 60 s limit, a body fully handed over
  // keeps going while the queue shrinks, say from 3,000,000 to 2,900,000 bytes, although sent no
  // longer changes.
  if (sent != watch->sent_ || received != watch->received_ || queued != watch->queued_) {
    watch->sent_ = sent;
    watch->received_ = received;
    watch->queued_ = queued;
    watch->last_movement_ = now;
    return 0;
  }
  if (now - watch->last_movement_ < watch->limit_) return 0;
  watch->stalled_ = true;
  return 1;  // ends the transfer
}

curl_socket_t StallWatch::on_open(void* self, curlsocktype, curl_sockaddr* address) {
  // Close-on-exec keeps a child process from inheriting the socket and holding the connection
  // open.
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  static_cast<StallWatch*>(self)->sockets_.push_back(fd);
  return fd;
}

int StallWatch::on_close(void* self, curl_socket_t socket) {
  auto& sockets = static_cast<StallWatch*>(self)->sockets_;
  // Forget the descriptor before closing it: the system may reuse the number, and queued() would
  // then measure a stranger.
  sockets.erase(std::remove(sockets.begin(), sockets.end(), socket), sockets.end());
  return ::close(socket);
}

long long StallWatch::queued() const {
  long long total = 0;
  for (const curl_socket_t s : sockets_) {
    int n = 0;
    // A socket whose queue can't be read counts as 0, leaving the sent and received totals to show
    // movement.
    if (::ioctl(s, SIOCOUTQ, &n) == 0) total += n;
  }
  return total;
}

}  // namespace tervanholt::upload
