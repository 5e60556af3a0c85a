/*
 * Carries Unix socket connections through one background thread that polls the listener, a wake
 * pipe and both ends of each connection. The constructor prepares the folder, pipe and listener
 * and starts the thread last; the relay's address is filled in only when all that worked. A mutex
 * guards the list of pairs, which the thread grows and shrinks while a caller may mark them held.
 * A byte in the pipe makes a blocked poll notice holding or stopping.
 */
#include "support/socket_relay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <optional>

namespace tervanholt::test_support {

namespace {

std::optional<sockaddr_un> address_of(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

base::UniqueFd connect_to(const std::string& path) {
  auto address = address_of(path);
  if (!address) return {};
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) return {};
  return fd;
}

// Lets credentials the peer sends come through, to be passed on.
void pass_credentials(int fd) {
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
}

// Moves one read's worth from `from` to `to`, ancillary data included; false
// once either side closed or failed.
bool forward(int from, int to) {
  std::array<char, 64 * 1024> data;
  // Room for 64 descriptors and one set of credentials, aligned because the CMSG macros read the
  // headers in place.
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int) * 64) + CMSG_SPACE(sizeof(ucred))> control;
  iovec io{data.data(), data.size()};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  const ssize_t got = ::recvmsg(from, &message, MSG_CMSG_CLOEXEC);
  // Zero is the end of the stream. An interrupted read returns true, so the pair stays open and is
  // polled again.
  if (got <= 0) return got < 0 && errno == EINTR;
  // Descriptors received are this process's copies: closed once passed on.
  std::vector<base::UniqueFd> received;
  for (auto* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // The header's share is taken off first: with 64-bit Linux sizes, two descriptors give (24 -
    // 16) / 4 = 2.
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      received.emplace_back(fd);
    }
  }
  std::size_t sent = 0;
  while (sent < static_cast<std::size_t>(got)) {
    iovec out{data.data() + sent, static_cast<std::size_t>(got) - sent};
    msghdr reply{};
    reply.msg_iov = &out;
    reply.msg_iovlen = 1;
    // A stream socket may take only part of the data. The ancillary part goes once, with the first
    // bytes; repeating it would hand the peer duplicate descriptors.
    if (sent == 0 && message.msg_controllen > 0) {
      reply.msg_control = control.data();
      reply.msg_controllen = message.msg_controllen;
    }
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the test
    // process.
    const ssize_t n = ::sendmsg(to, &reply, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

SocketRelay::SocketRelay(const std::string& server) {
  const std::string prefix = "unix:";
  if (server.rfind(prefix, 0) != 0) return;
  target_ = server.substr(prefix.size());
  char tmpl[] = "/tmp/tervanholt-relay.XXXXXX";
  if (!mkdtemp(tmpl)) return;
  dir_ = tmpl;
  const std::string path = dir_ + "/native";
  auto address = address_of(path);
  int wake[2];
  if (!address || ::pipe2(wake, O_CLOEXEC) != 0) return;
  wake_read_ = base::UniqueFd(wake[0]);
  wake_write_ = base::UniqueFd(wake[1]);
  listener_ = base::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener_ || ::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
      ::listen(listener_.get(), 16) != 0) {
    return;
  }
  server_ = "unix:" + path;
  thread_ = std::thread([this] { run(); });
}

SocketRelay::~SocketRelay() {
  // Set before the wake byte, so the thread sees it when poll returns; without the byte it could
  // sleep on, as poll has no time-out.
  stopping_ = true;
  if (wake_write_) {
    const char byte = 0;
    (void)!::write(wake_write_.get(), &byte, 1);
  }
  if (thread_.joinable()) thread_.join();
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

void SocketRelay::hold_replies() {
  {
    std::lock_guard lock(mutex_);
    for (auto& pair : pairs_) pair.held = true;
  }
  // A poll already waiting still asks for server data; waking it makes the loop rebuild its list
  // with the held flags.
  const char byte = 0;
  (void)!::write(wake_write_.get(), &byte, 1);
}

void SocketRelay::run() {
  while (!stopping_) {
    // The listener, the wake pipe, then each pair's client and server side.
    std::vector<pollfd> fds{{listener_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    {
      std::lock_guard lock(mutex_);
      for (const auto& pair : pairs_) {
        fds.push_back({pair.client.get(), POLLIN, 0});
        // With no events requested, poll still reports hang-ups and errors, so a held pair whose
        // server goes away is noticed.
        fds.push_back({pair.server.get(), static_cast<short>(pair.held ? 0 : POLLIN), 0});
      }
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) {
      char drain[64];
      (void)!::read(wake_read_.get(), drain, sizeof drain);
    }
    std::lock_guard lock(mutex_);
    // Pairs only change on this thread, so the indexes still match.
    std::vector<bool> closed(pairs_.size(), false);
    // Pair i sits at entries 2 + 2i and 3 + 2i, so pair 1 is at 4 and 5.
    for (std::size_t i = 0; i < pairs_.size() && 2 + 2 * i + 1 < fds.size(); ++i) {
      const auto& client = fds[2 + 2 * i];
      const auto& server = fds[2 + 2 * i + 1];
      if (client.revents && !forward(pairs_[i].client.get(), pairs_[i].server.get())) closed[i] = true;
      if (closed[i] || !server.revents) continue;
      // A held side is only looked at for its end.
      if (server.events & POLLIN) {
        closed[i] = !forward(pairs_[i].server.get(), pairs_[i].client.get());
      } else {
        closed[i] = (server.revents & (POLLHUP | POLLERR)) != 0;
      }
    }
    // From the back, so that erasing one pair does not shift the indexes still to be checked.
    for (std::size_t i = pairs_.size(); i-- > 0;) {
      if (closed[i]) pairs_.erase(pairs_.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (fds[0].revents & POLLIN) {
      base::UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client) continue;
      auto server = connect_to(target_);
      // Without a server connection the accepted one is dropped and not counted.
      if (!server) continue;
      pass_credentials(client.get());
      pass_credentials(server.get());
      pairs_.push_back(Pair{std::move(client), std::move(server), false});
      ++accepted_;
    }
  }
}

}  // namespace tervanholt::test_support
