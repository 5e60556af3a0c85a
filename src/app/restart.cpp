#include "app/restart.h"

#include <unistd.h>

#include <cerrno>

#include "base/log.h"
#include "base/os_error.h"

namespace tervanholt::app {

void exec_self(char** argv) {
  // Every descriptor the program opens is close-on-exec, so the new start
  // inherits only the standard streams.
  ::execv("/proc/self/exe", argv);
  base::logger("tervanholt_lib::app").error("restart failed: {}", base::os_error_text(errno));
}

}  // namespace tervanholt::app
