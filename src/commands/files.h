#pragma once
// Handlers of the file commands.
#include <cstdint>
#include <string>
#include <vector>

#include "commands/result.h"

namespace tervanholt::commands::files {

Result save_download(App app, std::string file_name, std::vector<std::uint8_t> contents);

}  // namespace tervanholt::commands::files
