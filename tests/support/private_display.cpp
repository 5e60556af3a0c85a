/*
 * Runs one Xvfb process and learns its display name through a pipe. start() spawns the server with
 * the pipe's write end as fd 3, reads the number reported there and turns it into name_. stop()
 * ends and reaps the process; the destructor and a timed-out start() both go through it, and pid_
 * tells whether there is a process to stop.
 */
#include "support/private_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace tervanholt::test_support {

namespace {

constexpr const char* XVFB = "/usr/bin/Xvfb";
constexpr int kStartTimeoutMs = 20'000;

}  // namespace

bool PrivateDisplay::available() { return ::access(XVFB, X_OK) == 0; }

PrivateDisplay::~PrivateDisplay() { stop(); }

bool PrivateDisplay::start() {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return false;
  }
  // Xvfb picks a free display number and writes it to fd 3 once it accepts clients.
  std::vector<std::string> args = {XVFB, "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The copy on fd 3 survives the exec, while the original pipe ends are close-on-exec.
  posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
  const int rc = ::posix_spawn(&pid_, XVFB, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ready[1]);
  if (rc != 0) {
    ::close(ready[0]);
    // stop() takes a pid_ above zero for a running server, so a failed spawn must leave it at -1.
    pid_ = -1;
    ADD_FAILURE() << "Xvfb could not be started: " << std::strerror(rc);
    return false;
  }
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
  // Collects bytes up to the newline, since the number may arrive in pieces. This process has
  // closed its own write end, so an Xvfb that dies early shows up as end of file and ends the loop
  // before the 20 seconds are over.
  while (number.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{ready[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[16];
    const ssize_t n = ::read(ready[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<std::size_t>(n));
  }
  ::close(ready[0]);
  if (number.find('\n') == std::string::npos) {
    ADD_FAILURE() << "Xvfb did not come up";
    stop();
    return false;
  }
  // "99\n" becomes ":99".
  name_ = ":" + number.substr(0, number.find('\n'));
  return true;
}

void PrivateDisplay::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace tervanholt::test_support
