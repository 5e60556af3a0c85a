#pragma once
// The tray icon through the StatusNotifier protocol (Ayatana AppIndicator).
// Its menu opens on a click; the protocol reports no other pointer events.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "shell/desktop/menu_bar.h"
#include "shell/shell_error.h"
#include "shell/tray.h"

typedef struct _AppIndicator AppIndicator;

namespace tervanholt::shell::desktop {

// Whether a tray host (a StatusNotifier watcher) runs on the session bus.
bool tray_host_running();

class TrayIcon {
 public:
  // `id` names the indicator; the icon is written as a PNG file into
  // `icon_dir` for the host to read (no icon when that fails).
  static std::expected<std::unique_ptr<TrayIcon>, ShellError> create(const Tray& tray, const std::string& id,
                                                                    const std::filesystem::path& icon_dir,
                                                                    std::shared_ptr<MenuActions> actions);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

 private:
  TrayIcon() = default;
  AppIndicator* indicator_ = nullptr;
};

}  // namespace tervanholt::shell::desktop
