#pragma once
// An X display of the test's own: Xvfb on the first free display number,
// stopped by its PID. Windows the program shows there reach no real screen.
#include <sys/types.h>

#include <string>

namespace tervanholt::test_support {

class PrivateDisplay {
 public:
  PrivateDisplay() = default;
  ~PrivateDisplay();
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;

  // Starts the server and waits until it accepts clients; false (with a test
  // failure recorded) when it does not come up.
  bool start();
  // Stops it (SIGTERM, then waits for the process).
  void stop();

  // ":N", for DISPLAY.
  const std::string& name() const { return name_; }

  // True when Xvfb is installed.
  static bool available();

 private:
  std::string name_;
  pid_t pid_ = -1;
};

}  // namespace tervanholt::test_support
