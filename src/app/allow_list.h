#pragma once
// Which commands of the shell and its plugins the front end may call. Each
// area of the shell has a default set of commands; the allow-list grants the
// default sets of the areas the program uses (and two further vault
// commands), each to the window "main" only. The program's own commands are
// not in it.
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tervanholt::app {

// Area names as they appear in "plugin:{area}|{command}".
inline constexpr std::string_view AREA_APP = "app";
inline constexpr std::string_view AREA_EVENT = "event";
inline constexpr std::string_view AREA_IMAGE = "image";
inline constexpr std::string_view AREA_MENU = "menu";
inline constexpr std::string_view AREA_PATH = "path";
inline constexpr std::string_view AREA_RESOURCES = "resources";
inline constexpr std::string_view AREA_TRAY = "tray";
inline constexpr std::string_view AREA_WEBVIEW = "webview";
inline constexpr std::string_view AREA_WINDOW = "window";
inline constexpr std::string_view AREA_DEEP_LINK = "deep-link";
inline constexpr std::string_view AREA_OPENER = "opener";
inline constexpr std::string_view AREA_PROCESS = "process";
inline constexpr std::string_view AREA_SHELL = "shell";
inline constexpr std::string_view AREA_VAULT = "vault";
inline constexpr std::string_view AREA_UPDATER = "updater";
inline constexpr std::string_view AREA_WINDOW_STATE = "window-state";

// The area's commands that its default set grants (core areas, plugins and
// window-state alike).
struct AreaDefaults {
  std::string area;
  std::vector<std::string> commands;
};

// Every area's default set, core areas first.
std::vector<AreaDefaults> area_default_sets();

struct AllowEntry {
  std::string area;
  std::string command;
  // Glob patterns of the window labels that may call it.
  std::vector<std::string> windows;
};

class AllowList {
 public:
  explicit AllowList(std::vector<AllowEntry> entries);

  const std::vector<AllowEntry>& entries() const { return entries_; }
  // The entry of one command, or null.
  const AllowEntry* find(std::string_view area, std::string_view command) const;

 private:
  std::vector<AllowEntry> entries_;
  std::map<std::pair<std::string, std::string>, std::size_t, std::less<>> index_;
};

// The program's allow-list: 112 entries, each for the window pattern "main".
AllowList resolve_allow_list();

// The URL patterns the opener's open_url accepts.
std::vector<std::string> opener_url_scope();

}  // namespace tervanholt::app
