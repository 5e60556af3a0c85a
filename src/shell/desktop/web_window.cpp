/*
 * Builds a toplevel window around a web view and turns the GTK and WebKit signals it gets into
 * cached state and calls to the owner's callbacks. Window-state events fill flags_, which state()
 * and saved_state() read; configure and decoration changes go through note_layout(), which tracks
 * the size and place to restore. The window ends in one of two ways: the destructor takes it down
 * silently, or GTK destroys it first and on_destroy sets gone_. After that, the methods that would
 * use the window check gone_ before touching its pointers.
 */
#include "shell/desktop/web_window.h"

namespace tervanholt::shell::desktop {

WebWindow::WebWindow(WebKitWebView* view, const WindowLook& look, WebWindowEvents events)
    : view_(view), events_(std::move(events)) {
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, look.title.c_str());
  gtk_window_set_default_size(window_, static_cast<gint>(look.size.width), static_cast<gint>(look.size.height));
  gtk_window_set_resizable(window_, look.resizable);
  GdkGeometry hints{};
  int mask = 0;
  if (look.min_size) {
    hints.min_width = static_cast<gint>(look.min_size->width);
    hints.min_height = static_cast<gint>(look.min_size->height);
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (look.max_size) {
    hints.max_width = static_cast<gint>(look.max_size->width);
    hints.max_height = static_cast<gint>(look.max_size->height);
    mask |= GDK_HINT_MAX_SIZE;
  }
  // GTK reads only the limits whose bit is in the mask, so a window with just a minimum size does
  // not get a maximum of zero.
  if (mask) gtk_window_set_geometry_hints(window_, nullptr, &hints, static_cast<GdkWindowHints>(mask));
  // Seeded here so that saved_state() has a size even before the first configure event.
  normal_size_ = look.size;
  if (const auto& r = look.restore) {
    normal_size_ = r->size;
    // Replaces the configured default size. It is also the size the window returns to when it is
    // restored maximised.
    gtk_window_set_default_size(window_, static_cast<gint>(r->size.width), static_cast<gint>(r->size.height));
    gtk_window_set_decorated(window_, r->decorated);
    // A saved position counts only as a pair. One that was dropped while fitting falls through to
    // centring.
    if (r->x && r->y) {
      normal_position_ = std::pair{*r->x, *r->y};
      gtk_window_move(window_, *r->x, *r->y);
    } else if (look.centered) {
      gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    }
    // Both requests may come before the window is shown; GTK applies them when it maps the window.
    if (r->maximized) gtk_window_maximize(window_);
    if (r->fullscreen) gtk_window_fullscreen(window_);
  } else if (look.centered) {
    gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  }

  box_ = GTK_BOX(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
  // Packed from the end and expanding, which leaves the start of the box to the menu bar that
  // set_menu_bar() may add later.
  gtk_box_pack_end(box_, GTK_WIDGET(view_), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(box_));

  // The handlers are connected before the window is shown, so the first show already calls
  // on_visibility. state_changed can therefore run before this constructor has returned.
  g_signal_connect(window_, "delete-event", G_CALLBACK(&WebWindow::on_delete), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(&WebWindow::on_window_state), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(&WebWindow::on_configure), this);
  g_signal_connect(window_, "notify::decorated", G_CALLBACK(&WebWindow::on_decorated), this);
  g_signal_connect(window_, "show", G_CALLBACK(&WebWindow::on_visibility), this);
  g_signal_connect(window_, "hide", G_CALLBACK(&WebWindow::on_visibility), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&WebWindow::on_destroy), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&WebWindow::on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(&WebWindow::on_create), this);
  gtk_widget_show_all(GTK_WIDGET(window_));
}

WebWindow::~WebWindow() {
  if (gone_) return;
  // Disconnecting first keeps the hide and destroy signals of the teardown from reaching the
  // owner. The view's handlers go before the window is destroyed, because that destroys the view
  // inside it too.
  destroying_ = true;
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(window_, this);
  gtk_widget_destroy(GTK_WIDGET(window_));
}

void WebWindow::set_menu_bar(GtkWidget* menu_bar) {
  if (gone_) return;
  if (menu_bar_) gtk_widget_destroy(menu_bar_);
  menu_bar_ = menu_bar;
  gtk_box_pack_start(box_, menu_bar_, FALSE, FALSE, 0);
  gtk_widget_show_all(menu_bar_);
}

void WebWindow::apply(WindowOp op) {
  if (gone_) return;
  switch (op) {
    case WindowOp::Show: gtk_widget_show(GTK_WIDGET(window_)); break;
    case WindowOp::Hide: gtk_widget_hide(GTK_WIDGET(window_)); break;
    case WindowOp::Unminimize: gtk_window_deiconify(window_); break;
    case WindowOp::Focus: gtk_window_present(window_); break;
    case WindowOp::EnterFullscreen: gtk_window_fullscreen(window_); break;
    case WindowOp::LeaveFullscreen: gtk_window_unfullscreen(window_); break;
  }
}

WindowState WebWindow::state() const {
  WindowState s;
  if (gone_) {
    s.visible = false;
    return s;
  }
  s.visible = gtk_widget_get_visible(GTK_WIDGET(window_));
  // These flags come from the last window-state event, so a change asked for through apply() shows
  // here only once that event has arrived.
  s.minimized = (flags_ & GDK_WINDOW_STATE_ICONIFIED) != 0;
  s.fullscreen = (flags_ & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  s.focused = (flags_ & GDK_WINDOW_STATE_FOCUSED) != 0;
  return s;
}

SavedWindowState WebWindow::saved_state() const {
  SavedWindowState s;
  s.size = normal_size_;
  if (normal_position_) {
    s.x = normal_position_->first;
    s.y = normal_position_->second;
  }
  s.maximized = (flags_ & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  s.fullscreen = (flags_ & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  // Size, position and flags are cached and outlive the window, but the decorations are asked of
  // GTK, so a window that is gone reads as decorated.
  s.decorated = gone_ ? true : gtk_window_get_decorated(window_);
  return s;
}

void WebWindow::note_layout() {
  if (gone_) return;
  // A maximised or full-screen window keeps the size and place it goes back to.
  if ((flags_ & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) == 0 &&
      gtk_widget_get_visible(GTK_WIDGET(window_))) {
    gint w = 0, h = 0, x = 0, y = 0;
    gtk_window_get_size(window_, &w, &h);
    gtk_window_get_position(window_, &x, &y);
    // An empty size is not recorded, so the last usable one stays.
    if (w > 0 && h > 0) normal_size_ = {static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
    normal_position_ = std::pair{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)};
  }
  // Called even when nothing was recorded above, since becoming maximised or full-screen is itself
  // a change to save.
  if (events_.layout_changed) events_.layout_changed();
}

gboolean WebWindow::on_configure(GtkWidget*, GdkEventConfigure*, gpointer self) {
  static_cast<WebWindow*>(self)->note_layout();
  // FALSE lets GTK's own handling of the event go on.
  return FALSE;
}

void WebWindow::on_decorated(GObject*, GParamSpec*, gpointer self) { static_cast<WebWindow*>(self)->note_layout(); }

void WebWindow::report() {
  if (events_.state_changed) events_.state_changed(state());
}

gboolean WebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  if (w->events_.close_requested) w->events_.close_requested();
  // The owner destroys the window when the close goes ahead.
  return TRUE;
}

gboolean WebWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  // Stored before the calls below, which both read it. When the window is maximised, note_layout()
  // then already sees the bit, leaves the normal size alone and only tells the owner.
  w->flags_ = event->new_window_state;
  w->report();
  // Focus or minimise changes alone do not count as a layout change.
  if (event->changed_mask & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) w->note_layout();
  return FALSE;
}

void WebWindow::on_visibility(GtkWidget*, gpointer self) { static_cast<WebWindow*>(self)->report(); }

void WebWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  if (w->destroying_) return;
  // Set before the callback, so an owner that asks for state() from it gets an invisible window
  // instead of a call on a dead one. The handlers go first as well, so that later signals of the
  // dying widgets do not arrive here.
  w->gone_ = true;
  g_signal_handlers_disconnect_by_data(w->view_, w);
  g_signal_handlers_disconnect_by_data(w->window_, w);
  if (w->events_.destroyed) w->events_.destroyed();
}

gboolean WebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  // Without a callback this returns FALSE, which leaves the decision to WebKit's default handling.
  return w->events_.decide_policy && w->events_.decide_policy(decision, type);
}

// No page ever opens a web view of its own; links meant for a new window are
// decided as navigation policy.
GtkWidget* WebWindow::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

}  // namespace tervanholt::shell::desktop
