/*
 * Builds the tray icon and answers its events. build_tray fills in a shell::Tray, hooks up both
 * handlers and gives it to the shell; later the menu handler toggles "main" or exits, and the
 * click handler passes released left clicks to show_main_window.
 */
#include "app/tray.h"

#include "app/main_window.h"

namespace tervanholt::app {

std::expected<void, shell::ShellError> build_tray(shell::AppHandle& app, const RgbaIcon& icon) {
  shell::Tray tray;
  // Widening the width first keeps the product from wrapping in 32 bits.
  if (icon.width > 0 && icon.height > 0 && icon.rgba.size() == std::size_t{icon.width} * icon.height * 4)
    tray.icon = shell::Icon{icon.width, icon.height, icon.rgba};
  tray.tooltip = "Tervanholt";
  // on_tray_menu_event compares these ids, so change both together.
  tray.menu = {shell::MenuItem::custom("show-hide", "Show / Hide Window"), shell::MenuItem::separator(),
               shell::MenuItem::custom("tray-quit", "Quit Tervanholt")};
  tray.menu_on_left_click = true;
  tray.on_menu_event = on_tray_menu_event;
  tray.on_icon_event = on_tray_icon_click;
  return app.set_tray(std::move(tray));
}

void on_tray_menu_event(shell::AppHandle& app, const std::string& id) {
  if (id == "show-hide") {
    auto window = app.get_window("main");
    if (!window) return;
    // A state that cannot be read counts as hidden, so the window is shown.
    const auto state = window->state();
    if (state && state->visible) {
      window->hide();
    } else {
      window->show();
      window->set_focus();
    }
  } else if (id == "tray-quit") {
    app.exit(0);
  }
}

void on_tray_icon_click(shell::AppHandle& app, const shell::TrayIconEvent& event) {
  using E = shell::TrayIconEvent;
  if (event.kind == E::Kind::Click && event.button == E::Button::Left && event.state == E::ButtonState::Up)
    show_main_window(app);
}

}  // namespace tervanholt::app
