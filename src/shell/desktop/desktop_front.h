#pragma once
// The desktop front of the shell: a GTK window "main" with the application's
// page in a WebKit web view, served from the program's own URL scheme, the
// menu bar, the tray icon and the windows opened at run time. This header is
// free of GTK; everything GTK stays inside this folder.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/shell_core.h"
#include "shell/tray.h"

namespace tervanholt::shell::desktop {

// One answer of the application's own scheme.
struct PageResponse {
  std::string mime_type;
  Bytes body;
  std::string csp;    // the "Content-Security-Policy" header; empty: none
  std::string nonce;  // an HTML page's nonce for the scripts the shell injects
};
// The page for a request path ("/index.html"), or why there is none.
using PageSource = std::function<std::expected<PageResponse, std::string>(std::string_view path)>;

struct MainWindowConfig {
  std::string title;
  LogicalSize size;
  LogicalSize min_size;
  std::optional<LogicalSize> max_size;
  bool centered = true;
  bool resizable = true;
  // The page the window opens, on the application's origin.
  std::string start_path = "/index.html";
};

struct DesktopOptions {
  MainWindowConfig main_window;
  // The application's own URL scheme; its origin is "{scheme}://localhost".
  std::string scheme;
  PageSource pages;
  std::optional<Icon> window_icon;
  std::string application_name;  // the About dialog
  std::string version;
  // Names the program's folders (the web views' storage under the user's
  // data and cache folders, the tray icon's file under the runtime folder)
  // and the tray icon.
  std::string identifier;
  // Where the windows' size, position and state are kept between runs;
  // empty: the window state file of the user's configuration folder.
  std::filesystem::path window_state_file;
  // Lets a WebDriver session (WebKitWebDriver) drive the main web view; for
  // tests of the window.
  bool automation = false;
};

// Connects to the display; false when there is none to show a window on.
// Call once, on the main thread, before run_desktop_front.
bool open_display();

// Runs the desktop front on the calling thread (the main thread) until the
// program is asked to end or its last window closes. The "main" window is
// shown first; `setup` runs on the main thread once the window has been
// painted, before the page's first invocation is dispatched. Returns the exit
// code; the shell core's exit_request() says whether a restart was asked for.
int run_desktop_front(DesktopOptions options, IpcHandler handler,
                      std::function<void(const std::shared_ptr<ShellCore>&)> setup);

}  // namespace tervanholt::shell::desktop
