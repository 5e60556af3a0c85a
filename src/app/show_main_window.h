#pragma once
#include "shell/app_handle.h"

namespace tervanholt::app {

// Shows the window "main", un-minimises it and gives it the focus, in that
// order; nothing when there is no such window. A step the window cannot do
// does not stop the next.
void show_main_window(shell::AppHandle& app);

}  // namespace tervanholt::app
