#pragma once
// The application menu bar and what its custom items do. The predefined
// items (About, Quit, Close Window and the editing commands) are carried out
// by the shell and never reach on_menu_event.
#include <string>

#include "shell/app_handle.h"
#include "shell/menu.h"

namespace tervanholt::app {

// "Tervanholt" (About, Quit), "File", "Edit", "View" and "Help", in menu-bar
// order; shortcuts use Ctrl.
std::expected<shell::Menu, shell::ShellError> build_app_menu();

// The menu bar's handler, on the main thread. Failures of what it asks of
// the shell (emitting, full screen, opening a page) are ignored.
void on_menu_event(shell::AppHandle& app, const std::string& id);

// The maker's documentation and contact pages.
std::string documentation_url();
std::string contact_url();

}  // namespace tervanholt::app
