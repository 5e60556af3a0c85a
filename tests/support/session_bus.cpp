/*
 * Runs a dbus-daemon on a socket in a temporary folder made by the constructor. Starting writes a
 * configuration, spawns the daemon and polls the socket until a connection succeeds, the process
 * exits or ten seconds pass. The process id is the shared state: a positive value means a child
 * still to be stopped and reaped, which the destructor does before it removes the folder.
 */
#include "support/session_bus.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"


namespace tervanholt::test_support {

namespace {

constexpr const char* DBUS_DAEMON = "/usr/bin/dbus-daemon";

bool accepts_connections(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave room for its terminating zero, so its length has to stay below the size of
  // sun_path.
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A socket file can exist before the daemon listens on it, so only a completed connect counts as
  // ready.
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

PrivateSessionBus::PrivateSessionBus() {
  char tmpl[] = "/tmp/tervanholt-private-bus.XXXXXX";
  if (mkdtemp(tmpl)) dir_ = tmpl;
}

PrivateSessionBus::~PrivateSessionBus() {
  stop();
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

bool PrivateSessionBus::available() { return access(DBUS_DAEMON, X_OK) == 0; }

bool PrivateSessionBus::start() {
  if (dir_.empty()) {
    ADD_FAILURE() << "no temporary folder for the session bus";
    return false;
  }
  std::error_code ec;
  std::filesystem::remove(socket_path(), ec);  // left by an earlier start of this bus
  const std::string config = dir_ + "/session.conf";
  {
    // The system's session.conf would activate the machine's services on
    // this bus; this one listens only and lets everything through.
    std::ofstream conf(config);
    conf << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig>\n"
            "  <type>session</type>\n"
            "  <listen>unix:path="
         << socket_path()
         << "</listen>\n"
            "  <auth>EXTERNAL</auth>\n"
            "  <policy context=\"default\">\n"
            "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
            "    <allow eavesdrop=\"true\"/>\n"
            "    <allow own=\"*\"/>\n"
            "  </policy>\n"
            "</busconfig>\n";
  }
  // With --nofork the spawned process is the daemon itself, so its pid serves for waitpid and
  // SIGTERM.
  std::vector<std::string> args{DBUS_DAEMON, "--config-file=" + config, "--nofork", "--nopidfile", "--nosyslog"};
  pid_ = spawn_quiet(args, {"DBUS_"}, {});
  if (pid_ <= 0) {
    pid_ = -1;
    ADD_FAILURE() << "cannot start dbus-daemon";
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (accepts_connections(socket_path())) return true;
    int status = 0;
    // WNOHANG gives 0 while the daemon runs. Once it has exited, this call reaps it, and clearing
    // pid_ keeps stop() from signalling a number that may be reused.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      ADD_FAILURE() << "dbus-daemon exited at start (status " << status << ")";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "the private session bus did not come up";
  stop();
  return false;
}

void PrivateSessionBus::stop() {
  // The destructor also comes here after an earlier stop or a failed start, when there is no
  // child.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace tervanholt::test_support
