/*
 * Keeps the program's windows in a map by label and carries traffic between them and the shell
 * core. The constructor prepares what the web views share, attach supplies the core, and
 * open_main_window then hands that core to the IPC channel before it builds the window. Window
 * events reach the core through a weak pointer and are not passed on once it is gone; the core
 * acts on the windows through the Frontend methods. Only the main window has a channel into its
 * page, while the others have their navigations put to the core. A closed window leaves the map at
 * once and is deleted from an idle callback.
 */
#include "shell/desktop/desktop_shell.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>

#include "base/clock.h"
#include "base/log.h"
#include "shell/desktop/script_dialogs.h"

namespace tervanholt::shell::desktop {

namespace {

spdlog::logger& log() { return base::logger("tervanholt::shell::desktop"); }

struct UriUnref {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};

// Null or unparsable input gives an empty string, which matches none of the schemes
// open_externally accepts. GLib returns the scheme in lower case, so "HTTPS:" compares equal to
// "https".
std::string scheme_of(const char* uri) {
  std::unique_ptr<GUri, UriUnref> parsed(uri ? g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr) : nullptr);
  return parsed ? g_uri_get_scheme(parsed.get()) : std::string();
}

// Frames the page makes for itself; never a document from elsewhere.
bool local_placeholder(const char* uri) {
  return uri && (g_strcmp0(uri, "about:blank") == 0 || g_strcmp0(uri, "about:srcdoc") == 0);
}

WindowLook look_of(const MainWindowConfig& c) {
  return WindowLook{c.title, c.size, c.min_size, c.max_size, c.centered, c.resizable};
}

WindowLook look_of(const WindowSpec& spec) {
  return WindowLook{spec.title, spec.inner_size, spec.min_inner_size, std::nullopt, spec.centered, true};
}

std::string folder(const char* base, const std::string& identifier, const char* leaf) {
  std::string path = std::string(base ? base : ".") + "/" + identifier;
  if (leaf) path += std::string("/") + leaf;
  return path;
}

// The first paint of the main window, or a short while, whichever comes first.
struct FirstPaint {
  // The object owns itself: open_main_window makes it and run deletes it. The draw handler and the
  // timer each cancel the other, so run happens once.
  std::function<void()> fn;
  GtkWidget* widget = nullptr;
  gulong draw_handler = 0;
  guint timer = 0;

  // The handler is disconnected at the first draw so that later frames do not queue run again,
  // which would use a deleted object. FALSE lets the drawing go on.
  static gboolean on_draw(GtkWidget*, cairo_t*, gpointer self) {
    auto* p = static_cast<FirstPaint*>(self);
    // After this frame has been put on screen.
    g_idle_add(&FirstPaint::run, p);
    g_signal_handler_disconnect(p->widget, p->draw_handler);
    p->draw_handler = 0;
    if (p->timer) g_source_remove(p->timer);
    p->timer = 0;
    return FALSE;
  }
  static gboolean on_timer(gpointer self) {
    auto* p = static_cast<FirstPaint*>(self);
    p->timer = 0;
    if (p->draw_handler) g_signal_handler_disconnect(p->widget, p->draw_handler);
    p->draw_handler = 0;
    run(p);
    return G_SOURCE_REMOVE;
  }
  static gboolean run(gpointer self) {
    auto* p = static_cast<FirstPaint*>(self);
    // The callback is taken out and the object freed first, so nothing here is touched after it,
    // whatever it does. The unref pairs with the g_object_ref in open_main_window.
    auto fn = std::move(p->fn);
    g_object_unref(p->widget);
    delete p;
    if (fn) fn();
    return G_SOURCE_REMOVE;
  }
};

// Covers a window that gets no draw signal: start-up goes on after 300 ms anyway.
constexpr guint kFirstPaintWaitMs = 300;

}  // namespace

DesktopShell::DesktopShell(DesktopOptions options)
    : options_(std::move(options)), bytes_(std::make_shared<BytesTable>(base::system_clock())) {
  const std::string data = folder(g_get_user_data_dir(), options_.identifier, "webview");
  const std::string cache = folder(g_get_user_cache_dir(), options_.identifier, "webview");
  GObjectPtr<WebKitWebsiteDataManager> manager(webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
  context_.reset(webkit_web_context_new_with_website_data_manager(manager.get()));
  // windows_ is still empty here, so the lambda looks the main window up at each call; it answers
  // false before that window is stored and after it is closed.
  scheme_ = std::make_unique<AppScheme>(context_.get(), options_.scheme, options_.pages, bytes_,
                                        [this](WebKitWebView* view) {
                                          auto it = windows_.find(MAIN_WINDOW);
                                          return view && it != windows_.end() && it->second->view() == view;
                                        });
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(context_.get(), TRUE);
    g_signal_connect(context_.get(), "automation-started", G_CALLBACK(&DesktopShell::on_automation_started), this);
  }
  // The buffer must match exactly, 4 bytes a pixel: a 32 by 32 icon needs 4096 bytes. The product
  // is computed in size_t so that it does not wrap in a narrower type, and a mismatch leaves the
  // default icon unset.
  if (const auto& icon = options_.window_icon;
      icon && icon->width > 0 && icon->rgba.size() == std::size_t{icon->width} * icon->height * 4) {
    GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(icon->rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                          static_cast<int>(icon->width), static_cast<int>(icon->height),
                                                          static_cast<int>(icon->width * 4), nullptr, nullptr));
    // GTK keeps its own copy of the default icon.
    if (pixbuf) gtk_window_set_default_icon(pixbuf.get());
  }
  state_keeper_ = std::make_unique<WindowStateKeeper>(options_.window_state_file);
  menu_actions_ = std::make_shared<MenuActions>();
  menu_actions_->custom = [this](const std::string& id) {
    if (auto core = core_.lock()) core->menu_event(id);
  };
  menu_actions_->predefined = [this](PredefinedItem item) { on_predefined(item); };
}

DesktopShell::~DesktopShell() {
  // States are read while the windows still exist. The keeper goes after them, because a window's
  // layout_changed handler ends in remember_state, which uses it.
  for (const auto& [label, window] : windows_) remember_state(label);
  windows_.clear();
  state_keeper_.reset();
  if (accel_group_) g_object_unref(accel_group_);
}

// Held weakly: the core is created with this front, and a strong pointer back could keep both
// alive for good.
void DesktopShell::attach(const std::shared_ptr<ShellCore>& core) { core_ = core; }

bool DesktopShell::open_main_window(std::function<void()> painted) {
  GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  // The channel is given a test of where the main view is at the moment of the call, so a page
  // outside the application's scheme fails it, as does a closed window.
  ipc_ = std::make_unique<IpcChannel>(core_, MAIN_WINDOW, bytes_, [this] {
    auto it = windows_.find(MAIN_WINDOW);
    return it != windows_.end() && scheme_->is_app_url(webkit_web_view_get_uri(it->second->view()));
  });
  if (!ipc_->install(content.get())) {
    log().error("the IPC handler could not be installed");
    return false;
  }
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(), "user-content-manager",
                                            content.get(), "is-controlled-by-automation", options_.automation ? TRUE : FALSE,
                                            nullptr));
  show_script_dialogs_natively(view, options_.application_name);
  WindowLook look = look_of(options_.main_window);
  look.restore = state_keeper_->restored(MAIN_WINDOW, look.min_size, look.max_size);
  auto window = std::make_unique<WebWindow>(view, look, events_for(MAIN_WINDOW));
  accel_group_ = gtk_accel_group_new();
  gtk_window_add_accel_group(window->window(), accel_group_);
  ipc_->set_view(view);

  auto* paint = new FirstPaint;
  paint->fn = std::move(painted);
  // The extra reference keeps the widget valid for disconnecting the handler until run gives it
  // up, even if the window is closed first.
  paint->widget = GTK_WIDGET(g_object_ref(window->window()));
  paint->draw_handler = g_signal_connect_after(window->window(), "draw", G_CALLBACK(&FirstPaint::on_draw), paint);
  paint->timer = g_timeout_add(kFirstPaintWaitMs, &FirstPaint::on_timer, paint);

  // Stored before loading, because the scheme's view test and the IPC test both find the main
  // window through this map.
  windows_[MAIN_WINDOW] = std::move(window);
  webkit_web_view_load_uri(view, scheme_->url(options_.main_window.start_path).c_str());
  return true;
}

void DesktopShell::open_ipc() {
  if (ipc_) ipc_->open();
}

void DesktopShell::save_window_states() {
  for (const auto& [label, window] : windows_) remember_state(label);
  state_keeper_->flush();
}

void DesktopShell::remember_state(const std::string& label) {
  auto it = windows_.find(label);
  // A WebWindow can be left without its GTK window; there is then nothing to read, and what was
  // remembered earlier stands.
  if (it != windows_.end() && it->second->window()) state_keeper_->remember(label, it->second->saved_state());
}

WebWindowEvents DesktopShell::events_for(const std::string& label) {
  WebWindowEvents e;
  e.close_requested = [this, label] {
    if (auto core = core_.lock()) core->request_close(label);
  };
  e.state_changed = [this, label](const WindowState& state) {
    if (auto core = core_.lock()) core->update_window_state(label, state);
  };
  e.layout_changed = [this, label] { remember_state(label); };
  if (label == MAIN_WINDOW) {
    e.decide_policy = [this](WebKitPolicyDecision* d, WebKitPolicyDecisionType t) { return decide_main_policy(d, t); };
  } else {
    e.decide_policy = [this, label](WebKitPolicyDecision* d, WebKitPolicyDecisionType t) {
      return decide_spec_policy(label, d, t);
    };
  }
  e.destroyed = [this, label] {
    // The core is told first, because after_close asks it which windows remain. dispose_later
    // finds no entry if the window was already taken down by window_closed.
    if (auto core = core_.lock()) core->window_destroyed(label);
    dispose_later(label);
    after_close(label);
  };
  return e;
}

// True means the decision was made here, false leaves it to WebKit. Response decisions return
// before the cast, as they are not navigation decisions.
bool DesktopShell::decide_main_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return false;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // A request for a new window is refused even for an application page, since only the plain
  // navigation type passes.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (scheme_->is_app_url(uri) || local_placeholder(uri)))
    return false;
  // The main window shows the application's pages and nothing else; links
  // the user follows out of it open in the desktop's own handler.
  webkit_policy_decision_ignore(decision);
  open_externally(action);
  return true;
}

void DesktopShell::open_externally(WebKitNavigationAction* action) {
  // Only a user's click may start another program, never a page's script.
  if (!webkit_navigation_action_is_user_gesture(action)) return;
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string scheme = scheme_of(uri);
  if (scheme != "http" && scheme != "https" && scheme != "mailto" && scheme != "tel") return;
  auto core = core_.lock();
  if (!core) return;
  if (auto opened = core->opener()->open_url(uri); !opened)
    log().warn("a link could not be opened: {}", opened.error().message());
}

bool DesktopShell::decide_spec_policy(const std::string& label, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return false;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  auto core = core_.lock();
  // Refused when the core is gone or the address is null, so a navigation needs an explicit yes.
  const bool allowed = core && uri && core->allow_navigation(label, uri);
  if (!allowed) {
    webkit_policy_decision_ignore(decision);
    return true;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // Such a window opens no second one: what it meant to open loads in place.
    GObjectPtr<WebKitURIRequest> copy(webkit_uri_request_new(uri));
    webkit_policy_decision_ignore(decision);
    // The load started here is a navigation of its own and comes back through this method as one.
    if (auto it = windows_.find(label); it != windows_.end()) webkit_web_view_load_request(it->second->view(), copy.get());
    return true;
  }
  return false;
}

void DesktopShell::deliver_event(const std::string& event, const Json& payload) {
  // Only the main window has a channel into its page.
  deliver_event_to(MAIN_WINDOW, event, payload);
}

void DesktopShell::deliver_event_to(const std::string& label, const std::string& event, const Json& payload) {
  // Events for other labels are dropped silently, as are those that come before the channel
  // exists.
  if (label != MAIN_WINDOW || !ipc_) return;
  Json m = Json::object();
  m["event"] = event;
  m["payload"] = payload;
  ipc_->deliver(m);
}

// Told apart from an event by its keys: channel 7 gives "channel": 7 and "message", where an event
// has "event" and "payload".
void DesktopShell::deliver_progress(std::uint64_t channel, const Json& message) {
  if (!ipc_) return;
  Json m = Json::object();
  m["channel"] = channel;
  m["message"] = message;
  ipc_->deliver(m);
}

void DesktopShell::window_closed(const std::string& label) {
  log().info("window {} closed", base::lossy_utf8(label));
  dispose_later(label);
  after_close(label);
}

void DesktopShell::dispose_later(const std::string& label) {
  // Must come before the erase, since remember_state finds the window through the map.
  remember_state(label);
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  // Ownership passes to the idle callback, and the label is free at once. A repeated call finds no
  // entry, so the window is not deleted twice.
  auto* window = it->second.release();
  windows_.erase(it);
  // The view goes with the window, so the channel must let go of it before the delete.
  if (label == MAIN_WINDOW && ipc_) ipc_->set_view(nullptr);
  if (window->window()) window->apply(WindowOp::Hide);
  g_idle_add(
      [](gpointer p) -> gboolean {
        delete static_cast<WebWindow*>(p);
        return G_SOURCE_REMOVE;
      },
      window);
}

void DesktopShell::after_close(const std::string&) {
  // The program ends with its last window, as a desktop application does.
  auto core = core_.lock();
  if (core && core->window_labels().empty()) core->exit(0);
}

std::expected<void, ShellError> DesktopShell::open_window(const WindowSpec& spec) {
  // A content manager of its own with no message handler: its pages cannot
  // reach the program in any way.
  GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  GObjectPtr<WebKitSettings> settings(webkit_settings_new());
  if (!spec.user_agent.empty()) webkit_settings_set_user_agent(settings.get(), spec.user_agent.c_str());
  // The shared context gives this view the same web storage and application scheme as the main
  // window.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(), "user-content-manager",
                                            content.get(), "settings", settings.get(), nullptr));
  if (!view) return std::unexpected(ShellError{ShellError::Kind::WindowCreation, "the web view could not be made"});
  auto window = std::make_unique<WebWindow>(view, look_of(spec), events_for(spec.label));
  windows_[spec.label] = std::move(window);
  webkit_web_view_load_uri(view, spec.url.c_str());
  return {};
}

void DesktopShell::apply_window_op(const std::string& label, WindowOp op) {
  if (auto it = windows_.find(label); it != windows_.end()) it->second->apply(op);
}

std::expected<void, ShellError> DesktopShell::show_menu(const Menu& menu) {
  auto it = windows_.find(MAIN_WINDOW);
  // With the main window gone there is no place for a menu, which counts as success. While it is
  // stored, accel_group_ is set, since open_main_window makes the group first.
  if (it == windows_.end()) return {};
  it->second->set_menu_bar(build_menu_bar(menu, accel_group_, menu_actions_));
  return {};
}

std::expected<void, ShellError> DesktopShell::show_tray(const Tray& tray) {
  if (!tray_host_running()) {
    log().warn("no tray host is running on this desktop; going on without a tray icon");
    return {};
  }
  // A set of its own, so that a tray choice reaches tray_menu_event and not the menu bar's
  // menu_event.
  auto actions = std::make_shared<MenuActions>();
  actions->custom = [this](const std::string& id) {
    if (auto core = core_.lock()) core->tray_menu_event(id);
  };
  auto icon = TrayIcon::create(tray, options_.identifier, folder(g_get_user_runtime_dir(), options_.identifier, nullptr),
                               std::move(actions));
  if (!icon) return std::unexpected(icon.error());
  // Replaced only once the new icon exists: after a failure the old one stays.
  tray_ = std::move(*icon);
  return {};
}

void DesktopShell::on_predefined(PredefinedItem item) {
  auto core = core_.lock();
  auto main = windows_.find(MAIN_WINDOW);
  switch (item) {
    case PredefinedItem::About:
      gtk_show_about_dialog(main == windows_.end() ? nullptr : main->second->window(), "program-name",
                            options_.application_name.c_str(), "version", options_.version.c_str(), nullptr);
      return;
    case PredefinedItem::Quit:
      if (core) core->exit(0);
      return;
    case PredefinedItem::CloseWindow:
      // Asks the core in the same way as a close_requested event does, while Quit exits directly.
      if (core) core->request_close(MAIN_WINDOW);
      return;
    default:
      if (auto command = editing_command(item); command && main != windows_.end())
        webkit_web_view_execute_editing_command(main->second->view(), std::string(*command).c_str());
      return;
  }
}

void DesktopShell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  auto* shell = static_cast<DesktopShell*>(self);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, shell->options_.application_name.c_str());
  // The zeros remain for parts sscanf does not reach: "2.5" gives 2, 5, 0.
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(shell->options_.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(&DesktopShell::on_automation_view), self);
}

// The session drives the main window's web view; the program makes no other.
WebKitWebView* DesktopShell::on_automation_view(WebKitAutomationSession*, gpointer self) {
  auto* shell = static_cast<DesktopShell*>(self);
  auto it = shell->windows_.find(MAIN_WINDOW);
  return it == shell->windows_.end() ? nullptr : it->second->view();
}

}  // namespace tervanholt::shell::desktop
