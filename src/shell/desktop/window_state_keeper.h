#pragma once
// Keeps the windows' state between runs: reads the saved states once, fits
// the "main" window's to the display when the window is made, and writes the
// file a short while after a window's state changes and again at the end.
// Main thread only.
#include <gtk/gtk.h>

#include <filesystem>
#include <optional>
#include <string>

#include "shell/desktop/window_state_file.h"

namespace tervanholt::shell::desktop {

class WindowStateKeeper {
 public:
  // An empty path keeps nothing.
  explicit WindowStateKeeper(std::filesystem::path file);
  ~WindowStateKeeper();
  WindowStateKeeper(const WindowStateKeeper&) = delete;
  WindowStateKeeper& operator=(const WindowStateKeeper&) = delete;

  // The state saved for `label`, fitted to the window's limits and to the
  // monitors of the default display.
  std::optional<SavedWindowState> restored(const std::string& label, std::optional<LogicalSize> min_size,
                                           std::optional<LogicalSize> max_size) const;
  // Notes a window's state; written after a short quiet spell.
  void remember(const std::string& label, const SavedWindowState& state);
  // Writes now when something is not written yet.
  void flush();

 private:
  static gboolean on_timer(gpointer self);

  std::filesystem::path file_;
  SavedWindowStates windows_;
  bool dirty_ = false;
  guint timer_ = 0;
};

}  // namespace tervanholt::shell::desktop
