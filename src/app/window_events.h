#pragma once
// The window-event handler: a close of the "main" window is held while a
// recording is live, and the front end is told so it can ask the user.
#include <functional>

#include "shell/app_handle.h"
#include "shell/window_event.h"

namespace tervanholt::app {

// On the main thread. A close request of "main" is prevented, with
// "menu-action" "close-window" emitted, while the recording engine holds it
// (see audio::recording_holds_window_close, which never waits). Every other
// event and window passes untouched.
void on_main_window_event(shell::AppHandle& app, shell::Window& window, shell::WindowEvent& event);

}  // namespace tervanholt::app
