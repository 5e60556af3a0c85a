#pragma once
// The anonymous identifier of this computer: HMAC-SHA256 of the machine id
// under a fixed key, so the machine id itself never leaves the program.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "commands/result.h"

namespace tervanholt::commands {

// The build's key (CMake cache variable TERVANHOLT_MACHINE_ID_KEY).
std::string_view machine_id_key();

// HMAC-SHA256 of `component` under `key`, as 64 lower-case hexadecimal digits.
std::string machine_identifier(std::string_view component, std::string_view key);

// "get_machine_id": this computer's identifier from its machine id files.
Result this_machine_id();

// "get_machine_id" over the given machine id files and key: the identifier,
// or "Failed to get machine ID: {}".
Result machine_id_from(const std::vector<std::filesystem::path>& files, std::string_view key);

}  // namespace tervanholt::commands
