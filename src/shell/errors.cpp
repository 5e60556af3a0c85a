/*
 * Formats the messages for command calls that cannot be carried out and keeps no state; some of
 * the functions pass the command or window name through lossy_utf8 before placing it in the text.
 */
#include "shell/errors.h"

#include <fmt/format.h>

#include "base/json.h"

namespace tervanholt::shell {

using base::lossy_utf8;

std::string unknown_command_error(std::string_view command) {
  return fmt::format("command {} not found", lossy_utf8(command));
}

std::string invalid_args_error(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// Fits as the reason of invalid_args_error: key `id` and command `open` then give "invalid args
// `id` for command `open`: command is missing required key id".
std::string missing_key_reason(std::string_view key) {
  return fmt::format("command is missing required key {}", key);
}

std::string state_not_managed_error(std::string_view command, std::string_view key) {
  return fmt::format("state not managed for field `{}` on command `{}`", key, command);
}

std::string caller_not_allowed_error(std::string_view command, std::string_view window) {
  return fmt::format("command {} not allowed for window {}", command, lossy_utf8(window));
}

std::string ending_error(std::string_view command) {
  return fmt::format("command {} not run: the program is ending", lossy_utf8(command));
}

}  // namespace tervanholt::shell
