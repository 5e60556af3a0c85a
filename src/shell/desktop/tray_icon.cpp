/*
 * Shows the program in the desktop's tray through an app indicator and can ask the session bus
 * whether a tray host is there. TrayIcon::create() writes the icon as a PNG file, points the
 * indicator at its folder and attaches a menu made by build_menu(). An icon that cannot be written
 * does not stop the tray from being made.
 */
#include "shell/desktop/tray_icon.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>

#include <system_error>

#include "base/log.h"
#include "shell/desktop/gobject_ptr.h"

namespace tervanholt::shell::desktop {

namespace {

spdlog::logger& log() { return base::logger("tervanholt::shell::desktop"); }

// Serves both as the file name without ".png" and as the name the indicator looks up, so the two
// must agree.
constexpr const char* kIconName = "tervanholt-tray";

// Writes the icon where the tray host can read it; false when it cannot.
bool write_icon(const Icon& icon, const std::filesystem::path& dir) {
  // The pixels must be exactly four bytes each without row padding: 32 by 32 needs 4096 bytes.
  // This keeps the pixbuf below from reading past the buffer.
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != std::size_t{icon.width} * icon.height * 4) return false;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return false;
  ::chmod(dir.c_str(), 0700);
  // The pixbuf borrows the icon's pixels without copying them, so it must not outlive `icon`.
  GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                        static_cast<int>(icon.width), static_cast<int>(icon.height),
                                                        static_cast<int>(icon.width * 4), nullptr, nullptr));
  if (!pixbuf) return false;
  const auto path = dir / (std::string(kIconName) + ".png");
  GError* raw = nullptr;
  const bool saved = gdk_pixbuf_save(pixbuf.get(), path.c_str(), "png", &raw, nullptr);
  GErrorPtr error(raw);
  if (!saved) log().warn("the tray icon could not be written: {}", error_text(error.get(), "unknown error"));
  return saved;
}

}  // namespace

bool tray_host_running() {
  GError* raw = nullptr;
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  GErrorPtr error(raw);
  if (!bus) return false;
  // Blocks the caller for up to 2000 ms. `raw` is still null here because the connection
  // succeeded, as GLib requires of an error argument.
  GVariant* reply = g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &raw);
  error.reset(raw);
  // No bus, an error and a timeout all count as no tray host.
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

std::expected<std::unique_ptr<TrayIcon>, ShellError> TrayIcon::create(const Tray& tray, const std::string& id,
                                                                      const std::filesystem::path& icon_dir,
                                                                      std::shared_ptr<MenuActions> actions) {
  const bool has_icon = tray.icon && !icon_dir.empty() && write_icon(*tray.icon, icon_dir);
  std::unique_ptr<TrayIcon> icon(new TrayIcon);
  icon->indicator_ = app_indicator_new(id.c_str(), has_icon ? kIconName : "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!icon->indicator_) return std::unexpected(ShellError{ShellError::Kind::Tray, "the indicator could not be made"});
  // Without this folder the icon's name could not be resolved, as the file lies outside the
  // installed themes.
  if (has_icon) app_indicator_set_icon_theme_path(icon->indicator_, icon_dir.c_str());
  app_indicator_set_title(icon->indicator_, tray.tooltip.c_str());
  // No accel group is passed, so accelerators in the tray menu are ignored.
  GtkWidget* menu = build_menu(tray.menu, nullptr, std::move(actions));
  // GTK 3 widgets start hidden, and the items would be missing from the menu.
  gtk_widget_show_all(menu);
  app_indicator_set_menu(icon->indicator_, GTK_MENU(menu));
  // A new indicator is passive and stays out of sight until it is made active.
  app_indicator_set_status(icon->indicator_, APP_INDICATOR_STATUS_ACTIVE);
  return icon;
}

TrayIcon::~TrayIcon() {
  if (indicator_) g_object_unref(indicator_);
}

}  // namespace tervanholt::shell::desktop
