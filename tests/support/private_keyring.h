#pragma once
// A gnome-keyring daemon of the test's own, serving the Secret Service on a
// private session bus and keeping its keyrings in a private HOME. It starts
// with a login keyring that is created and unlocked with a fixed password,
// and is stopped by its PID.
#include <map>
#include <memory>
#include <string>

namespace tervanholt::test_support {

class ChildProcess;

class PrivateKeyring {
 public:
  // env: the daemon's whole environment; it must name the private HOME and
  // XDG folders and the private bus (DBUS_SESSION_BUS_ADDRESS).
  explicit PrivateKeyring(std::map<std::string, std::string> env);
  ~PrivateKeyring();
  PrivateKeyring(const PrivateKeyring&) = delete;
  PrivateKeyring& operator=(const PrivateKeyring&) = delete;

  // Starts the daemon and waits until its default collection is there;
  // false (with a test failure recorded) when it does not come up.
  bool start();
  // Stops it (SIGTERM, then waits for the process).
  void stop();
  // Locks the default collection, as a screen lock or the user would; false
  // (with a test failure recorded) when the daemon refuses.
  bool lock_default_collection();

  // True when gnome-keyring-daemon is installed.
  static bool available();

 private:
  std::map<std::string, std::string> env_;
  std::unique_ptr<ChildProcess> daemon_;
};

}  // namespace tervanholt::test_support
