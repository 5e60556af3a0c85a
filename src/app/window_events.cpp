/*
 * Turns a close request of "main" into a "menu-action" event while recording_holds_window_close
 * says so; otherwise it returns early and leaves the event as it came.
 */
#include "app/window_events.h"

#include "audio/live_recording.h"
#include "commands/recording_engine.h"

namespace tervanholt::app {

void on_main_window_event(shell::AppHandle& app, shell::Window& window, shell::WindowEvent& event) {
  if (event.kind() != shell::WindowEvent::Kind::CloseRequested || window.label() != "main") return;
  if (!audio::recording_holds_window_close(*commands::recording::recording_engine().cell)) return;
  event.prevent_close();
  app.emit("menu-action", base::Json("close-window"));
}

}  // namespace tervanholt::app
