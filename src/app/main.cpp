#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "app/builtin_plugins.h"
#include "app/context.h"
#include "app/dispatcher.h"
#include "app/menu.h"
#include "app/plugin_router.h"
#include "app/plugin_vault.h"
#include "app/restart.h"
#include "app/asset_server.h"
#include "app/shell_origins.h"
#include "app/tray.h"
#include "app/window_events.h"
#include "audio/initialize.h"
#include "audio/live_recording.h"
#include "audio/recovery_cleanup.h"
#include "base/log.h"
#include "platform/gio_opener.h"
#include "shell/desktop/desktop_front.h"
#include "shell/jsonl_front.h"

namespace {

using namespace tervanholt;

// The desktop window when there is a display to show it on, unless the
// JSON-lines front is asked for with TERVANHOLT_SHELL=headless.
bool wants_desktop() {
  const char* kind = std::getenv("TERVANHOLT_SHELL");
  if (kind && std::string_view(kind) == "headless") return false;
  return shell::desktop::open_display();
}

shell::desktop::DesktopOptions desktop_options(const std::shared_ptr<const app::AppContext>& context) {
  const auto& w = context->main_window;
  shell::desktop::DesktopOptions o;
  o.main_window.title = w.title;
  o.main_window.size = {w.size.width, w.size.height};
  o.main_window.min_size = {w.min_size.width, w.min_size.height};
  if (w.max_size) o.main_window.max_size = shell::LogicalSize{w.max_size->width, w.max_size->height};
  o.main_window.centered = w.centered;
  o.main_window.resizable = w.resizable;
  o.main_window.start_path = "/" + w.url;
  o.scheme = std::string(app::APP_SCHEME);
  o.pages = [context](std::string_view path) -> std::expected<shell::desktop::PageResponse, std::string> {
    auto page = app::serve_asset(*context, path);
    if (!page) return std::unexpected(page.error().message());
    return shell::desktop::PageResponse{page->mime_type, std::move(page->body), page->csp, page->nonce};
  };
  const auto& icon = context->default_window_icon;
  o.window_icon = shell::Icon{icon.width, icon.height, icon.rgba};
  o.application_name = context->identity.product_name;
  o.version = context->identity.version.text();
  o.identifier = context->identity.identifier;
  // A WebDriver session (tests of the window) may drive the main web view.
  const char* webdriver = std::getenv("TERVANHOLT_WEBDRIVER");
  o.automation = webdriver && std::string_view(webdriver) == "1";
  return o;
}

// A set-up step that cannot go on ends the program, as a failed start does.
[[noreturn]] void setup_failed(const std::string& why) {
  base::logger("tervanholt_lib").error("Failed to setup app: {}", why);
  std::fprintf(stderr, "Failed to setup app: %s\n", why.c_str());
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  ::_exit(1);
}

}  // namespace

int main(int, char** argv) {
  auto built = app::build_app_context(app::embedded_assets());
  if (!built) {
    std::fprintf(stderr, "tervanholt: building the application context failed: %s\n", built.error().message().c_str());
    return 101;
  }
  auto context = std::make_shared<const app::AppContext>(std::move(*built));
  auto router = std::make_shared<app::PluginRouter>(context);
  app::register_builtin_plugins(*router);
  app::register_vault_plugin(*router);
  auto dispatcher = std::make_shared<const app::Dispatcher>(commands::default_handlers());
  auto handler = app::ipc_handler(dispatcher, router);

  std::shared_ptr<shell::ShellCore> core;
  // The same set-up for both fronts, on the main thread before the first invocation.
  auto setup = [&core, context](const std::shared_ptr<shell::ShellCore>& c) {
    core = c;
    c->set_menu_event_handler(app::on_menu_event);
    c->set_window_event_handler(app::on_main_window_event);
    base::init_logging();
    base::logger("tervanholt_lib").info("Tervanholt starting up");
    c->set_opener(platform::gio_opener());
    auto menu = app::build_app_menu();
    if (!menu) setup_failed(menu.error().message());
    if (auto shown = c->set_menu(std::move(*menu)); !shown) setup_failed(shown.error().message());
    if (auto tray = app::build_tray(*c, context->default_window_icon); !tray) setup_failed(tray.error().message());
    audio::initialize();
    audio::cleanup_stale_recovery_sessions(audio::STALE_RECOVERY_AGE_SECONDS);
  };
  const int code = wants_desktop() ? shell::desktop::run_desktop_front(desktop_options(context), handler, setup)
                                   : shell::run_jsonl_front(handler, setup);
  // The loop has ended: a recording still live is kept for recovery.
  audio::preserve_live_recording("app exit");
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  std::fflush(nullptr);
  if (core && core->exit_request() && core->exit_request()->restart) app::exec_self(argv);
  // Threads of detached tasks may still run: end without static destructors.
  ::_exit(code);
}
