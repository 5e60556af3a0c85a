#include "shell/termination_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>

#include "base/os_error.h"

namespace tervanholt::shell {

namespace {

constexpr int kSignals[] = {SIGTERM, SIGHUP, SIGINT};

// The pipe's write end for the handler, which can reach nothing else.
std::atomic<int> handler_fd{-1};
// Set by the first signal; lock-free, so the handler may read it.
std::atomic<bool> signal_seen{false};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

extern "C" void on_termination_signal(int signo) {
  // _exit is async-signal-safe: nothing else runs here.
  if (signal_seen.exchange(true)) ::_exit(128 + signo);
  const int saved = errno;
  const int fd = handler_fd.load();
  if (fd >= 0) {
    const auto byte = static_cast<unsigned char>(signo);
    // The pipe is non-blocking: when it is full a signal is waiting already.
    [[maybe_unused]] const auto n = ::write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

std::expected<std::unique_ptr<TerminationSignals>, std::string> TerminationSignals::install() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(base::os_error_text(errno));
  base::UniqueFd read_end(ends[0]), write_end(ends[1]);
  base::UniqueFd cancel(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!cancel) return std::unexpected(base::os_error_text(errno));
  std::unique_ptr<TerminationSignals> self(
      new TerminationSignals(std::move(read_end), std::move(write_end), std::move(cancel)));
  handler_fd.store(self->write_end_.get());
  signal_seen.store(false);
  struct sigaction action {};
  action.sa_handler = on_termination_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int signo : kSignals) {
    if (::sigaction(signo, &action, nullptr) != 0) return std::unexpected(base::os_error_text(errno));
  }
  return self;
}

TerminationSignals::TerminationSignals(base::UniqueFd read_end, base::UniqueFd write_end, base::UniqueFd cancel)
    : read_end_(std::move(read_end)), write_end_(std::move(write_end)), cancel_(std::move(cancel)) {}

TerminationSignals::~TerminationSignals() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (int signo : kSignals) ::sigaction(signo, &action, nullptr);
  handler_fd.store(-1);
  signal_seen.store(false);
}

int TerminationSignals::wait() {
  for (;;) {
    pollfd fds[2] = {{read_end_.get(), POLLIN, 0}, {cancel_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    if (fds[0].revents & POLLIN) {
      unsigned char byte = 0;
      if (::read(read_end_.get(), &byte, 1) == 1) return byte;
    }
    if (fds[1].revents & POLLIN) return 0;
  }
}

void TerminationSignals::cancel() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(cancel_.get(), &one, sizeof one);
}

}  // namespace tervanholt::shell
