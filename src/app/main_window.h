#pragma once
#include "shell/app_handle.h"

namespace tervanholt::app {

// Shows the "main" window, un-minimises it and gives it the focus; nothing
// when there is no such window. Callable from any thread.
void show_main_window(shell::AppHandle& app);

}  // namespace tervanholt::app
