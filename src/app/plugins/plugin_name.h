#pragma once
// Names of shell and plugin commands: "plugin:{area}|{command}".
#include <optional>
#include <string>
#include <string_view>

namespace tervanholt::app {

inline constexpr std::string_view PLUGIN_PREFIX = "plugin:";

struct PluginName {
  std::string area;
  std::string command;
};

// True for every name that starts with "plugin:", well-formed or not.
bool is_plugin_command(std::string_view name);

// The area and command of "plugin:{area}|{command}"; nullopt when either
// part is empty or the separator is missing.
std::optional<PluginName> parse_plugin_name(std::string_view name);

}  // namespace tervanholt::app
