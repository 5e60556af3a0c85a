/*
 * Splits the strings of the process's environ into a map, skipping those without an equals sign.
 */
#include "platform/process_env.h"

#include <string_view>

extern char** environ;

namespace tervanholt::platform {

Environment process_environment() {
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    // Only the first equals sign splits, so A=b=c gives A the value b=c.
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

}  // namespace tervanholt::platform
