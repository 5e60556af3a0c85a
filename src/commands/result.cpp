/*
 * Builds the two error shapes for a command that cannot run yet: a plain text, or an object with
 * code "unavailable" and that same text as its message.
 */
#include "commands/result.h"

#include <fmt/format.h>

namespace tervanholt::commands {

Result not_available(std::string_view command) {
  return std::unexpected(fmt::format("{} is not available yet", command));
}

CodeResult not_available_code(std::string_view command) {
  Json j = Json::object();
  j["code"] = "unavailable";
  j["message"] = fmt::format("{} is not available yet", command);
  return std::unexpected(std::move(j));
}

}  // namespace tervanholt::commands
