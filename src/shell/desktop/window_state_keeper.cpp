/*
 * Holds the saved states in memory between one read at construction and delayed writes. remember()
 * updates the map, sets dirty_ and restarts a timer; the timer, the destructor or a direct call
 * then runs flush(), which writes all windows at once. The timer needs a running GLib main loop.
 */
#include "shell/desktop/window_state_keeper.h"

#include "base/json.h"
#include "base/log.h"

namespace tervanholt::shell::desktop {

namespace {

spdlog::logger& log() { return base::logger("tervanholt::shell::desktop"); }

// A resize by dragging sends many changes; one write follows the last.
constexpr guint kSaveDelayMs = 500;

std::vector<ScreenRect> monitors() {
  std::vector<ScreenRect> out;
  GdkDisplay* display = gdk_display_get_default();
  // Without a display the list is empty, so fit_saved_state drops any saved position.
  if (!display) return out;
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkRectangle r{};
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &r);
    out.push_back({r.x, r.y, r.width, r.height});
  }
  return out;
}

}  // namespace

WindowStateKeeper::WindowStateKeeper(std::filesystem::path file) : file_(std::move(file)) {
  // With no path the map stays empty and remember() returns early, so dirty_ is never set and
  // flush() never writes.
  if (file_.empty()) return;
  auto read = read_window_states(file_);
  for (const auto& warning : read.warnings) log().warn("{}; the windows open as configured", warning);
  windows_ = std::move(read.windows);
}

WindowStateKeeper::~WindowStateKeeper() {
  // Also removes a pending timer, which holds a plain pointer to this object.
  flush();
}

std::optional<SavedWindowState> WindowStateKeeper::restored(const std::string& label,
                                                            std::optional<LogicalSize> min_size,
                                                            std::optional<LogicalSize> max_size) const {
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return fit_saved_state(it->second, min_size, max_size, monitors());
}

void WindowStateKeeper::remember(const std::string& label, const SavedWindowState& state) {
  if (file_.empty()) return;
  auto [it, added] = windows_.try_emplace(label, state);
  if (!added) {
    // An unchanged state neither marks a write nor pushes back one that is waiting.
    if (it->second == state) return;
    it->second = state;
  }
  dirty_ = true;
  // Each change restarts the wait: changes at 0, 300 and 600 ms lead to one write at about 1100
  // ms.
  if (timer_) g_source_remove(timer_);
  timer_ = g_timeout_add(kSaveDelayMs, &WindowStateKeeper::on_timer, this);
}

void WindowStateKeeper::flush() {
  if (timer_) g_source_remove(timer_);
  timer_ = 0;
  if (!dirty_) return;
  // Cleared before the write, so a failed one is logged and tried again only after the next
  // change.
  dirty_ = false;
  if (auto written = write_window_states(file_, windows_); !written)
    log().warn("the windows' state was not saved: {}", written.error().message());
}

gboolean WindowStateKeeper::on_timer(gpointer self) {
  auto* keeper = static_cast<WindowStateKeeper*>(self);
  // Forgotten first, so that flush() does not remove the source whose callback is running; the
  // return value ends it.
  keeper->timer_ = 0;
  keeper->flush();
  return G_SOURCE_REMOVE;
}

}  // namespace tervanholt::shell::desktop
