/*
 * Recognises plugin command names by their prefix and splits the remainder into two non-empty
 * parts.
 */
#include "app/plugins/plugin_name.h"

namespace tervanholt::app {

bool is_plugin_command(std::string_view name) { return name.substr(0, PLUGIN_PREFIX.size()) == PLUGIN_PREFIX; }

std::optional<PluginName> parse_plugin_name(std::string_view name) {
  if (!is_plugin_command(name)) return std::nullopt;
  name.remove_prefix(PLUGIN_PREFIX.size());
  // The first bar splits: "plugin:a|b|c" gives area "a" and command "b|c".
  const auto bar = name.find('|');
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == name.size()) return std::nullopt;
  return PluginName{std::string(name.substr(0, bar)), std::string(name.substr(bar + 1))};
}

}  // namespace tervanholt::app
