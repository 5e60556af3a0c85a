#pragma once
// A D-Bus session bus of the test's own: a dbus-daemon listening on a socket
// in a temporary folder, with no service folders (nothing is activated on
// it), stopped by its PID.
#include <sys/types.h>

#include <string>

namespace tervanholt::test_support {

class PrivateSessionBus {
 public:
  PrivateSessionBus();
  ~PrivateSessionBus();
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  // Starts the bus and waits until its socket accepts connections; false
  // (with a test failure recorded) when it does not come up.
  bool start();
  // Stops it (SIGTERM, then waits for the process).
  void stop();

  // "unix:path=<socket>", for DBUS_SESSION_BUS_ADDRESS.
  std::string address() const { return "unix:path=" + socket_path(); }

  // True when the dbus-daemon program is installed.
  static bool available();

 private:
  std::string socket_path() const { return dir_ + "/bus"; }

  std::string dir_;
  pid_t pid_ = -1;
};

}  // namespace tervanholt::test_support
