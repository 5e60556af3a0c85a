#pragma once
// A desktop of the test's own for GIO: its own HOME and XDG folders with one
// handler application (a script that logs what it was asked to open) as the
// default for web and mail links and for folders, and its own session bus.
// GIO reads these folders once per process, so the environment is set before
// any test runs and nothing of the machine's desktop can be launched.
#include <string>
#include <vector>

namespace tervanholt::test_support {

class DesktopEnv {
 public:
  // The environment set up for this process.
  static DesktopEnv& get();

  const std::string& bus_address() const { return bus_address_; }
  // The targets the handler was started with, in order.
  std::vector<std::string> opened() const;

  std::string root;
  std::string bus_address_;
};

}  // namespace tervanholt::test_support
