/*
 * Builds the table of callable commands and looks commands up in it. Two fixed tables, core and
 * plugin, are joined by area_default_sets. resolve_allow_list flattens them into one entry per
 * command, leaves out one area and adds two commands. AllowList then indexes the entries by area
 * and command for find.
 */
#include "app/allow_list.h"

namespace tervanholt::app {

namespace {

using Names = std::vector<std::string>;

// The nine core areas in the order the core's own default set lists them.
std::vector<AreaDefaults> core_defaults() {
  return {
      {std::string(AREA_PATH),
       Names{"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"}},
      {std::string(AREA_EVENT), Names{"listen", "unlisten", "emit", "emit_to"}},
      {std::string(AREA_WINDOW),
       Names{"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
             "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
             "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "is_always_on_top",
             "title", "theme", "current_monitor", "primary_monitor", "monitor_from_point", "available_monitors",
             "cursor_position", "is_skip_taskbar", "is_content_protected", "internal_toggle_maximize"}},
      {std::string(AREA_WEBVIEW),
       Names{"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
      {std::string(AREA_APP),
       Names{"version", "name", "shell_version", "identifier", "bundle_type", "register_listener", "remove_listener",
             "supports_multiple_windows"}},
      {std::string(AREA_IMAGE), Names{"new", "from_bytes", "from_path", "rgba", "size"}},
      {std::string(AREA_RESOURCES), Names{"close"}},
      {std::string(AREA_MENU),
       Names{"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup", "create_default",
             "set_as_app_menu", "set_as_window_menu", "set_as_windows_menu", "set_as_help_menu", "text", "set_text",
             "is_enabled", "set_enabled", "set_accelerator", "is_checked", "set_checked", "set_icon"}},
      {std::string(AREA_TRAY),
       Names{"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
             "set_temp_dir_path", "set_icon_as_template", "set_show_menu_on_left_click", "set_icon_with_as_template"}},
  };
}

// A command added to one of these sets is granted to the front end by resolve_allow_list, except
// in the window-state area, which is skipped there.
std::vector<AreaDefaults> plugin_defaults() {
  return {
      {std::string(AREA_DEEP_LINK), Names{"get_current"}},
      // The opener's default set also holds its URL scope (opener_url_scope), which names no command.
      {std::string(AREA_OPENER), Names{"open_url", "reveal_item_in_dir"}},
      {std::string(AREA_PROCESS), Names{"exit", "restart"}},
      {std::string(AREA_SHELL), Names{"open"}},
      {std::string(AREA_VAULT),
       Names{"create_client", "get_store_record", "initialize", "execute", "load_client", "save_secret",
             "save_store_record", "save"}},
      {std::string(AREA_UPDATER), Names{"check", "download", "download_and_install", "install"}},
      {std::string(AREA_WINDOW_STATE), Names{"save_window_state", "restore_state", "filename"}},
  };
}

}  // namespace

std::vector<AreaDefaults> area_default_sets() {
  auto all = core_defaults();
  // The temporary vector lives until the loop ends and is then discarded, so its elements can be
  // moved out.
  for (auto& d : plugin_defaults()) all.push_back(std::move(d));
  return all;
}

// The index holds positions rather than pointers, so it stays right when the list is copied or
// moved. The key needs the area because names repeat: "new" exists for image, menu and tray. For a
// duplicate pair emplace keeps the first position, so find returns the earlier entry.
AllowList::AllowList(std::vector<AllowEntry> entries) : entries_(std::move(entries)) {
  for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(std::pair{entries_[i].area, entries_[i].command}, i);
}

// The views are copied into strings to form the key. The result points into entries_ and is valid
// only while this list lives.
const AllowEntry* AllowList::find(std::string_view area, std::string_view command) const {
  auto it = index_.find(std::pair{std::string(area), std::string(command)});
  return it == index_.end() ? nullptr : &entries_[it->second];
}

// The core sets give 92 entries, the plugin sets without window-state 18, and the two vault
// commands below make 112. The header states that total, so a change to a set changes it too.
AllowList resolve_allow_list() {
  std::vector<AllowEntry> entries;
  auto grant = [&](const std::string& area, const std::string& command) {
    entries.push_back({area, command, {"main"}});
  };
  for (const auto& d : area_default_sets()) {
    // Window state is saved and restored natively; the front end gets none of it.
    if (d.area == AREA_WINDOW_STATE) continue;
    for (const auto& c : d.commands) grant(d.area, c);
  }
  // These two are not in the vault's default set and are granted one by one.
  grant(std::string(AREA_VAULT), "destroy");
  grant(std::string(AREA_VAULT), "remove_store_record");
  return AllowList(std::move(entries));
}

// A URL needs to match just one of these, so each added pattern widens what open_url takes. The
// shell's open is checked against its own regular expression and is not affected.
std::vector<std::string> opener_url_scope() { return {"mailto:*", "tel:*", "http://*", "https://*"}; }

}  // namespace tervanholt::app
