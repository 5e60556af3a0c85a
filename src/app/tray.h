#pragma once
// The tray icon with its small menu: show or hide the main window, quit.
#include <string>

#include "app/window_icon.h"
#include "shell/app_handle.h"

namespace tervanholt::app {

// Builds the tray (tooltip "Tervanholt", the icon from `icon` when it is a
// whole RGBA image, otherwise none) and hands it to the shell for the life
// of the process.
std::expected<void, shell::ShellError> build_tray(shell::AppHandle& app, const RgbaIcon& icon);

// The tray menu's handler, on the main thread.
void on_tray_menu_event(shell::AppHandle& app, const std::string& id);
// The tray icon's handler: a released left click shows the main window.
void on_tray_icon_click(shell::AppHandle& app, const shell::TrayIconEvent& event);

}  // namespace tervanholt::app
