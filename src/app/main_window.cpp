/*
 * Brings the main window to the front, if there is one.
 */
#include "app/main_window.h"

namespace tervanholt::app {

void show_main_window(shell::AppHandle& app) {
  auto window = app.get_window("main");
  if (!window) return;
  window->show();
  window->unminimize();
  window->set_focus();
}

}  // namespace tervanholt::app
