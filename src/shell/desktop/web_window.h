#pragma once
// A toplevel GTK window holding a web view (and, above it, an optional menu
// bar), which reports what happens to it through callbacks. Destroying the
// object takes the window down without reporting anything.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>

#include "shell/window_spec.h"
#include "shell/desktop/window_state_file.h"

namespace tervanholt::shell::desktop {

struct WindowLook {
  std::string title;
  LogicalSize size;
  std::optional<LogicalSize> min_size;
  std::optional<LogicalSize> max_size;
  bool centered = true;
  bool resizable = true;
  // The state this window had when it last closed, already fitted to it.
  std::optional<SavedWindowState> restore;
};

struct WebWindowEvents {
  // The user (or the window manager) asked the window to close; it stays
  // open until the owner destroys it.
  std::function<void()> close_requested;
  std::function<void(const WindowState&)> state_changed;
  // A policy decision of the web view; true when it was decided here.
  std::function<bool(WebKitPolicyDecision*, WebKitPolicyDecisionType)> decide_policy;
  // Its size, position, maximised, full-screen or decorations state changed.
  std::function<void()> layout_changed;
  // The window went away on its own (not through the owner).
  std::function<void()> destroyed;
};

class WebWindow {
 public:
  // Takes the web view (a new, floating widget) into a new window, shown at once.
  WebWindow(WebKitWebView* view, const WindowLook& look, WebWindowEvents events);
  ~WebWindow();
  WebWindow(const WebWindow&) = delete;
  WebWindow& operator=(const WebWindow&) = delete;

  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  // Puts a menu bar above the web view, replacing an earlier one.
  void set_menu_bar(GtkWidget* menu_bar);
  void apply(WindowOp op);
  WindowState state() const;
  // What is kept of the window between runs.
  SavedWindowState saved_state() const;

 private:
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static void on_decorated(GObject*, GParamSpec*, gpointer self);
  void note_layout();
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static void on_visibility(GtkWidget*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
  void report();

  GtkWindow* window_ = nullptr;
  GtkBox* box_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* menu_bar_ = nullptr;
  WebWindowEvents events_;
  GdkWindowState flags_ = GdkWindowState(0);
  // The size and position while neither maximised nor full-screen.
  LogicalSize normal_size_;
  std::optional<std::pair<std::int32_t, std::int32_t>> normal_position_;
  bool destroying_ = false;
  bool gone_ = false;  // GTK destroyed the window; its pointers are dead
};

}  // namespace tervanholt::shell::desktop
