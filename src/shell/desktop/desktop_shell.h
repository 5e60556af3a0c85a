#pragma once
// The desktop front as the shell core sees it: the windows with their web
// views, the application's scheme, the IPC of the "main" window, the menu bar
// and the tray. Everything here runs on the main thread.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "shell/desktop/app_scheme.h"
#include "shell/desktop/desktop_front.h"
#include "shell/desktop/gobject_ptr.h"
#include "shell/desktop/ipc_channel.h"
#include "shell/desktop/menu_bar.h"
#include "shell/desktop/tray_icon.h"
#include "shell/desktop/web_window.h"
#include "shell/desktop/window_state_keeper.h"
#include "shell/shell_core.h"

namespace tervanholt::shell::desktop {

inline constexpr const char* MAIN_WINDOW = "main";

class DesktopShell : public Frontend {
 public:
  explicit DesktopShell(DesktopOptions options);
  ~DesktopShell() override;
  DesktopShell(const DesktopShell&) = delete;
  DesktopShell& operator=(const DesktopShell&) = delete;

  void attach(const std::shared_ptr<ShellCore>& core);
  // Shows "main" and starts loading its page; `painted` runs once the window
  // has been drawn for the first time.
  bool open_main_window(std::function<void()> painted);
  // Lets the page's invocations through (those waiting go first).
  void open_ipc();
  // Writes the windows' state now (the program is ending).
  void save_window_states();

  // Frontend
  void deliver_event(const std::string& event, const Json& payload) override;
  void deliver_event_to(const std::string& label, const std::string& event, const Json& payload) override;
  void deliver_progress(std::uint64_t channel, const Json& message) override;
  void window_closed(const std::string& label) override;
  std::expected<void, ShellError> open_window(const WindowSpec& spec) override;
  void apply_window_op(const std::string& label, WindowOp op) override;
  std::expected<void, ShellError> show_menu(const Menu& menu) override;
  std::expected<void, ShellError> show_tray(const Tray& tray) override;

 private:
  WebWindowEvents events_for(const std::string& label);
  bool decide_main_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  bool decide_spec_policy(const std::string& label, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  void open_externally(WebKitNavigationAction* action);
  void on_predefined(PredefinedItem item);
  // Takes a window down after the current event (it may be inside one of its
  // own signals now).
  void dispose_later(const std::string& label);
  void after_close(const std::string& label);
  void remember_state(const std::string& label);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
  static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer self);

  DesktopOptions options_;
  std::weak_ptr<ShellCore> core_;
  GObjectPtr<WebKitWebContext> context_;
  std::shared_ptr<BytesTable> bytes_;
  std::unique_ptr<AppScheme> scheme_;
  std::unique_ptr<IpcChannel> ipc_;
  std::map<std::string, std::unique_ptr<WebWindow>> windows_;
  GtkAccelGroup* accel_group_ = nullptr;
  std::shared_ptr<MenuActions> menu_actions_;
  std::unique_ptr<TrayIcon> tray_;
  std::unique_ptr<WindowStateKeeper> state_keeper_;
};

}  // namespace tervanholt::shell::desktop
