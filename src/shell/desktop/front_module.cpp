// The module's one exported function (front_module.h).
#include "shell/desktop/front_module.h"

#include <exception>
#include <utility>

#include "base/log.h"

namespace tervanholt::shell::desktop {

namespace {

// An exception is logged and turned into false here, so it does not leave the module; the caller
// sees the same answer as for no display.
bool open_display_entry() {
  try {
    return open_display();
  } catch (const std::exception& e) {
    base::logger("tervanholt::shell::desktop").error("The display could not be opened: {}", e.what());
  } catch (...) {
    base::logger("tervanholt::shell::desktop").error("The display could not be opened");
  }
  return false;
}

// The three objects are moved from, so the pointers must not be null and the caller's objects are
// used up. A failure gives 1, as when the main window cannot be shown.
int run_entry(DesktopOptions* options, IpcHandler* handler, SetupStep* setup) {
  try {
    return run_desktop_front(std::move(*options), std::move(*handler), std::move(*setup));
  } catch (const std::exception& e) {
    base::logger("tervanholt::shell::desktop").error("The desktop front failed: {}", e.what());
  } catch (...) {
    base::logger("tervanholt::shell::desktop").error("The desktop front failed");
  }
  return 1;
}

}  // namespace

}  // namespace tervanholt::shell::desktop

extern "C" __attribute__((visibility("default"))) const tervanholt::shell::desktop::FrontModule*
tervanholt_desktop_front() {
  using namespace tervanholt::shell::desktop;
  // Static, so the pointer handed out outlives the call.
  static const FrontModule table{FRONT_MODULE_ABI, front_module_build(), &open_display_entry, &run_entry};
  return &table;
}
