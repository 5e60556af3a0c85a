/*
 * Builds the menu bar as data and turns the id of a chosen custom item into an action. The ids tie
 * the two together: each custom id set in build_app_menu has a branch in on_menu_event, which
 * forwards it to the page, toggles full screen or opens a web page. An id without a branch is
 * ignored.
 */
#include "app/menu.h"

namespace tervanholt::app {

namespace {

using shell::MenuItem;
using shell::PredefinedItem;

// The maker's web site (a build setting): an https origin without a path.
constexpr const char* kSiteUrl = TERVANHOLT_SITE_URL;

}  // namespace

// The path brings its own slash, so kSiteUrl must not end in one.
std::string documentation_url() { return std::string(kSiteUrl) + "/help"; }
std::string contact_url() { return std::string(kSiteUrl) + "/contact"; }

std::expected<shell::Menu, shell::ShellError> build_app_menu() {
  shell::Menu menu;
  menu.submenus = {
      {"Tervanholt",
       {MenuItem::standard(PredefinedItem::About), MenuItem::separator(), MenuItem::standard(PredefinedItem::Quit)}},
      {"File",
       {MenuItem::custom("new-project", "New Project", "Ctrl+N"), MenuItem::custom("import-audio", "Import Audio"),
        MenuItem::separator(), MenuItem::standard(PredefinedItem::CloseWindow)}},
      {"Edit",
       {MenuItem::standard(PredefinedItem::Undo), MenuItem::standard(PredefinedItem::Redo), MenuItem::separator(),
        MenuItem::standard(PredefinedItem::Cut), MenuItem::standard(PredefinedItem::Copy),
        MenuItem::standard(PredefinedItem::Paste), MenuItem::standard(PredefinedItem::SelectAll)}},
      {"View",
       {MenuItem::custom("zoom-in", "Zoom In", "Ctrl+="), MenuItem::custom("zoom-out", "Zoom Out", "Ctrl+-"),
        MenuItem::custom("zoom-actual", "Actual Size", "Ctrl+0"), MenuItem::separator(),
        MenuItem::custom("toggle-fullscreen", "Toggle Fullscreen", "F11")}},
      {"Help",
       {MenuItem::custom("documentation", "Documentation"), MenuItem::custom("send-feedback", "Send Feedback")}},
  };
  // The caller gets either a menu that passed this check or the error explaining why it did not.
  auto valid = shell::validate_menu(menu);
  if (!valid) return std::unexpected(valid.error());
  return menu;
}

void on_menu_event(shell::AppHandle& app, const std::string& id) {
  if (id == "new-project" || id == "import-audio" || id == "zoom-in" || id == "zoom-out" || id == "zoom-actual") {
    // The id itself is the payload, so one event name serves all these items and the listener
    // tells them apart by it.
    app.emit("menu-action", base::Json(id));
  } else if (id == "toggle-fullscreen") {
    auto window = app.get_window("main");
    if (!window) return;
    // A window that cannot say counts as not in full-screen mode.
    const auto state = window->state();
    // A missing state gives true and turns full screen on; a state already in full screen gives
    // false and leaves it.
    window->set_fullscreen(!(state && state->fullscreen));
  } else if (id == "documentation" || id == "send-feedback") {
    // Without a browser the user would see nothing happen: the page says so.
    if (!app.opener()->open_url(id == "documentation" ? documentation_url() : contact_url())) {
      app.emit("menu-action", base::Json(id == "documentation" ? "documentation-unavailable" : "feedback-unavailable"));
    }
  }
}

}  // namespace tervanholt::app
