#pragma once
#include <string_view>

namespace tervanholt::app {

// Whole-text match of a glob pattern in which '*' stands for any run of
// characters (slashes included) and every other character for itself.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace tervanholt::app
