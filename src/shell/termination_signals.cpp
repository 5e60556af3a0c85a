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
// Lock-free, so the handler may use them: set by the first signal; set once a
// further signal may end the process at once; a further signal held until then.
std::atomic<bool> signal_seen{false};
std::atomic<bool> immediate_end{false};
std::atomic<int> held_signal{0};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

extern "C" void on_termination_signal(int signo) {
  if (signal_seen.exchange(true)) {
    // Stored before immediate_end is read, as allow_immediate_end does the
    // other way round: whichever comes second sees the other and ends the
    // process (_exit is async-signal-safe).
    held_signal.store(signo);
    if (immediate_end.load()) ::_exit(128 + signo);
    return;
  }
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
  immediate_end.store(false);
  held_signal.store(0);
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
  immediate_end.store(false);
  held_signal.store(0);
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
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
  }
  changed_.notify_all();
}

void TerminationSignals::allow_immediate_end() {
  immediate_end.store(true);
  if (const int held = held_signal.load(); held != 0) ::_exit(128 + held);
  {
    std::lock_guard lock(mutex_);
    allowed_ = true;
  }
  changed_.notify_all();
}

void TerminationSignals::allow_immediate_end_at(base::Clock& clock, base::Clock::MonoTime deadline) {
  {
    std::unique_lock lock(mutex_);
    if (clock.wait_until(lock, changed_, deadline, {}, [&] { return allowed_ || cancelled_; })) return;
  }
  allow_immediate_end();
}

}  // namespace tervanholt::shell
