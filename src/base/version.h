#pragma once
#include <string_view>

namespace tervanholt::base {

// The program's version: the configuration's version and the release named
// in error reports.
inline constexpr std::string_view PROGRAM_VERSION = "1.1.3";

}  // namespace tervanholt::base
