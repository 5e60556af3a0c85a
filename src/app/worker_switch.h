#pragma once
// The process's arguments as text, for the entry's switches.
#include <string>
#include <vector>

namespace tervanholt::app {

// The process's arguments as text (argv[0] included).
std::vector<std::string> collect_args(int argc, char** argv);

}  // namespace tervanholt::app
