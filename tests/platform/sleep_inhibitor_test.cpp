/*
 * Checks that the inhibitor takes a logind lock and gives it back, using a private bus daemon and
 * a fake logind in the same process. The fake answers Inhibit with the write end of a pipe and
 * keeps the read end, so end-of-file there shows that the last holder let go. The bus must be
 * created before the fake and outlive it, which the declaration order in the tests ensures. The
 * fake serves calls on its own thread, and a mutex guards what the tests read from it.
 */
#include "platform/sleep_inhibitor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <systemd/sd-bus.h>

#include <gtest/gtest.h>

extern char** environ;

using namespace tervanholt::platform;
namespace fs = std::filesystem;

namespace {

// A private bus daemon, stopped by its PID.
class PrivateBus {
 public:
  // Returns once the daemon has printed its address or has closed the pipe without doing so. Tests
  // check for an empty address before they go on.
  PrivateBus() {
    dir_ = fs::temp_directory_path() / ("th-bus-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    const auto config = dir_ / "bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                             "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>unix:path="
                          << (dir_ / "bus").string()
                          << "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    int pipefd[2];
    EXPECT_EQ(::pipe2(pipefd, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicate at descriptor 3 loses the close-on-exec flag, so the daemon inherits it and
    // can print its address there, while the original pipe ends close on exec.
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 3);
    const std::string config_arg = "--config-file=" + config.string();
    // With --nofork the daemon stays the direct child, so pid_ is the process the destructor must
    // stop and reap.
    const char* argv[] = {"dbus-daemon", config_arg.c_str(), "--nofork", "--print-address=3", nullptr};
    EXPECT_EQ(::posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipefd[1]);
    // The daemon prints its address once it listens.
    char buf[512];
    // The address may arrive in pieces, so reading goes on until a newline. The parent's write end
    // is closed by now; otherwise a daemon that died early would leave this loop waiting for good.
    std::string line;
    ssize_t n;
    while (line.find('\n') == std::string::npos && (n = ::read(pipefd[0], buf, sizeof buf)) > 0) line.append(buf, n);
    ::close(pipefd[0]);
    address_ = line.substr(0, line.find('\n'));
  }
  ~PrivateBus() {
    // The check matters because kill with -1 would signal every process this user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const std::string& address() const { return address_; }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  std::string address_;
};

// Answers org.freedesktop.login1.Manager.Inhibit with the write end of a pipe
// and keeps the read end, so the test sees when the caller lets go.
class FakeLogind {
 public:
  // The object and the name are in place before the thread starts, so a client can call Inhibit as
  // soon as the constructor returns, and the connection is never used by two threads at once.
  explicit FakeLogind(const std::string& address) {
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    EXPECT_GE(sd_bus_new(&bus_), 0);
    sd_bus_set_address(bus_, address.c_str());
    sd_bus_set_bus_client(bus_, 1);
    EXPECT_GE(sd_bus_start(bus_), 0);
    EXPECT_GE(sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                       kVtable, this),
              0);
    EXPECT_GE(sd_bus_request_name(bus_, "org.freedesktop.login1", 0), 0);
    thread_ = std::thread([this] { run(); });
  }
  // The write makes stop_fd_ readable, which wakes the thread from a poll without a timeout. The
  // connection and the descriptors are released only after the join, as the thread still uses them
  // until then.
  ~FakeLogind() {
    const std::uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    thread_.join();
    sd_bus_flush_close_unref(bus_);
    ::close(stop_fd_);
    for (int fd : kept_) ::close(fd);
  }

  struct Call {
    std::string what, who, why, mode;
  };
  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // The read end of the n-th handed-out lock.
  int kept(std::size_t n) {
    // The descriptor stays owned by this object, so callers must not close it; an index with no
    // lock behind it throws.
    std::lock_guard lock(mutex_);
    return kept_.at(n);
  }

 private:
  // Runs on the fake's thread. The four strings point into the message and are copied into calls_
  // before it goes away; a negative return is sent to the caller as an error.
  static int on_inhibit(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<FakeLogind*>(userdata);
    const char *what, *who, *why, *mode;
    if (sd_bus_message_read(m, "ssss", &what, &who, &why, &mode) < 0) return -EINVAL;
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return -errno;
    {
      std::lock_guard lock(self->mutex_);
      self->calls_.push_back({what, who, why, mode});
      self->kept_.push_back(p[0]);
    }
    // The reply carries its own duplicate of the write end. The local one is closed right after,
    // or the pipe would never reach end-of-file when the caller lets go.
    const int r = sd_bus_reply_method_return(m, "h", p[1]);
    ::close(p[1]);
    return r;
  }

  void run() {
    for (;;) {
      // Messages may already sit in sd-bus's own buffer, where poll on the socket would not see
      // them, so they are handled before sleeping.
      while (sd_bus_process(bus_, nullptr) > 0) {
      }
      pollfd fds[2] = {{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0},
                       {stop_fd_, POLLIN, 0}};
      ::poll(fds, 2, -1);
      if (fds[1].revents & POLLIN) return;
    }
  }

  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("Inhibit", "ssss", "h", on_inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END,
  };

  sd_bus* bus_ = nullptr;
  int stop_fd_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Call> calls_;
  std::vector<int> kept_;
};

// True when the writer side of the pipe is closed everywhere (EOF is readable).
bool released(int read_end) {
  // Nothing is ever written to these pipes, so readiness can only mean that the write ends are
  // gone. Up to 5 seconds are allowed for that.
  pollfd p{read_end, POLLIN, 0};
  return ::poll(&p, 1, 5000) == 1 && (p.revents & (POLLIN | POLLHUP));
}

bool still_held(int read_end) {
  // The zero timeout makes this a snapshot: no event now means a write end is still open.
  pollfd p{read_end, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

}  // namespace

TEST(LogindSleepInhibitor, HoldsTheLockUntilDestroyed) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  FakeLogind logind(bus.address());
  auto inhibitor = logind_sleep_inhibitor(bus.address());

  auto held = inhibitor->acquire("Tervanholt", "Tervanholt is recording audio");
  ASSERT_TRUE(held.has_value()) << held.error();
  const auto calls = logind.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].what, "sleep:idle");
  EXPECT_EQ(calls[0].who, "Tervanholt");
  EXPECT_EQ(calls[0].why, "Tervanholt is recording audio");
  EXPECT_EQ(calls[0].mode, "block");

  const int end = logind.kept(0);
  EXPECT_TRUE(still_held(end));
  // Destroying the held lock has to close the last write end. The check before it shows that the
  // pipe was still open until this point.
  held->reset();
  EXPECT_TRUE(released(end));
}

TEST(LogindSleepInhibitor, FailsWithATextWhenThereIsNoBusOrNoLogind) {
  auto no_bus = logind_sleep_inhibitor("unix:path=/nonexistent/th-no-bus");
  auto r = no_bus->acquire("Tervanholt", "why");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("no system bus"), std::string::npos) << r.error();

  // The daemon's configuration names no service folders, so it cannot start a logind by itself and
  // the call has to fail on a working connection.
  PrivateBus bus;  // a bus with nobody owning org.freedesktop.login1
  auto r2 = logind_sleep_inhibitor(bus.address())->acquire("Tervanholt", "why");
  ASSERT_FALSE(r2.has_value());
  EXPECT_NE(r2.error().find("logind Inhibit failed"), std::string::npos) << r2.error();
}
