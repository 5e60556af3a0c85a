#pragma once
// The desktop application: error reporting, the shell with its plugins, the
// embedded context, the start-up step, and the end of the process.
#include <string>
#include <vector>

namespace tervanholt::app {

// Builds and runs the application until its loop ends, then ends the process
// with the loop's exit code (or restarts it when asked to). Never returns.
[[noreturn]] void run(const std::vector<std::string>& args, char** argv);

}  // namespace tervanholt::app
