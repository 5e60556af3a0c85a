#pragma once
// The shell's own error texts.
#include <string>
#include <string_view>

namespace tervanholt::shell {

std::string unknown_command_error(std::string_view command);
std::string invalid_args_error(std::string_view command, std::string_view key, std::string_view reason);
std::string missing_key_reason(std::string_view key);
std::string state_not_managed_error(std::string_view command, std::string_view key);
std::string caller_not_allowed_error(std::string_view command, std::string_view window);
// An invocation that arrived while the program was ending; it did not run.
std::string ending_error(std::string_view command);

}  // namespace tervanholt::shell
