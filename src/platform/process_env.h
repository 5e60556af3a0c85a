#pragma once
// The process's environment as a map, taken once by the caller, so that code
// reading settings from it can be handed any environment in a test.
#include <map>
#include <string>

namespace tervanholt::platform {

using Environment = std::map<std::string, std::string>;

// Every NAME=value entry of the process's environment (the first of a repeated name).
Environment process_environment();

}  // namespace tervanholt::platform
