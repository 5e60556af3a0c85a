#pragma once
// The answer to "tervanholt --help": how to start the program. The entry
// prints it to standard output and exits with 0.
#include <string>
#include <vector>

namespace tervanholt::app {

// True when an argument after the program path is "--help" or "-h".
bool asks_for_help(const std::vector<std::string>& args);

std::string help_text();

}  // namespace tervanholt::app
