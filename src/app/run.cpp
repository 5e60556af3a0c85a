#include "app/run.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

#include "app/asset_server.h"
#include "app/plugins/builtin_plugins.h"
#include "app/context_thread.h"
#include "app/deep_links.h"
#include "app/dispatcher.h"
#include "reporting/error_reporting.h"
#include "app/logging.h"
#include "app/menu.h"
#include "app/plugins/plugin_router.h"
#include "app/plugins/plugin_vault.h"
#include "app/program_exit.h"
#include "app/second_instance.h"
#include "app/setup_queue.h"
#include "app/shell_origins.h"
#include "app/tray.h"
#include "app/window_events.h"
#include "audio/initialize.h"
#include "audio/recovery_cleanup.h"
#include "audio/storage_dir.h"
#include "base/log.h"
#include "platform/gio_opener.h"
#include "platform/process_env.h"
#include "shell/desktop_module.h"
#include "shell/jsonl_front.h"
#include "shell/paths.h"

namespace tervanholt::app {

namespace {

spdlog::logger& log() { return base::logger("tervanholt_lib"); }

// The desktop front's module when the window is to be shown, nothing for the
// JSON-lines front. TERVANHOLT_SHELL=headless never opens the module; with
// "desktop" the window is required, and a program that cannot show it ends
// with an error; otherwise the window comes when the module loads and a
// display opens, and the JSON-lines front when not.
std::optional<shell::DesktopModule> desktop_front() {
  const char* kind = std::getenv("TERVANHOLT_SHELL");
  if (kind && std::string_view(kind) == "headless") return std::nullopt;
  const bool required = kind && std::string_view(kind) == "desktop";
  auto module = shell::DesktopModule::open(shell::desktop_module_file());
  std::string problem;
  if (!module) {
    problem = module.error().message();
  } else if (module->open_display()) {
    return std::move(*module);
  } else if (required) {
    problem = "there is no display to show the window on (DISPLAY, WAYLAND_DISPLAY)";
  } else {
    return std::nullopt;
  }
  std::fprintf(stderr, "tervanholt: %s\n", problem.c_str());
  if (required) {
    flush_logs();
    ::_exit(1);
  }
  std::fprintf(stderr, "tervanholt: going on without a window, on the JSON-lines front\n");
  return std::nullopt;
}

shell::desktop::DesktopOptions desktop_options(const std::shared_ptr<const AppContext>& context) {
  const auto& w = context->main_window;
  shell::desktop::DesktopOptions o;
  o.main_window.title = w.title;
  o.main_window.size = {w.size.width, w.size.height};
  o.main_window.min_size = {w.min_size.width, w.min_size.height};
  if (w.max_size) o.main_window.max_size = shell::LogicalSize{w.max_size->width, w.max_size->height};
  o.main_window.centered = w.centered;
  o.main_window.resizable = w.resizable;
  o.main_window.start_path = "/" + w.url;
  o.scheme = std::string(APP_SCHEME);
  o.pages = [context](std::string_view path) -> std::expected<shell::desktop::PageResponse, std::string> {
    auto page = serve_asset(*context, path);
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
  log().error("Failed to setup app: {}", why);
  std::fprintf(stderr, "Failed to setup app: %s\n", why.c_str());
  flush_error_reports();
  flush_logs();
  ::_exit(1);
}

}  // namespace

void run(const std::vector<std::string>& args, char** argv) {
  // The logger comes first so that what the error-reporting client says at
  // its start (a crash marker found, an endpoint refused) reaches the log;
  // "Tervanholt starting up" stays the first line of a start.
  start_logging();
  start_error_reporting();
  // From here on a log-out, a service stop or Ctrl-C ends the program through
  // its exit handling.
  const auto program_exit = ProgramExit::start(argv);

  auto context = build_context_on_thread();
  if (!context) {
    std::fprintf(stderr, "tervanholt: %s\n", context.error().message().c_str());
    flush_error_reports();
    flush_logs();
    ::_exit(context.error().kind == ContextThreadError::Kind::ThreadStart ? 1 : 101);
  }

  // One running instance per user: a later start hands its arguments over.
  auto instance = claim_instance(args, shell::Paths::from_process_env().runtime_dir);
  if (instance.outcome == InstanceStart::Outcome::HandedOver) {
    flush_logs();
    ::_exit(0);
  }
  if (instance.outcome == InstanceStart::Outcome::Refused) {
    std::fprintf(stderr, "tervanholt: %s\n", instance.problem.c_str());
    flush_logs();
    ::_exit(1);
  }
  const auto launch_urls = launch_deep_links(args, (*context)->deep_link_scheme);

  auto router = std::make_shared<PluginRouter>(*context);
  register_builtin_plugins(*router, {launch_urls});
  register_vault_plugin(*router);
  auto dispatcher = std::make_shared<const Dispatcher>(commands::default_handlers());
  auto handler = ipc_handler(dispatcher, router);

  const auto shared_context = *context;
  // The start-up step, once, on the main thread before the first invocation.
  auto setup = [&](const std::shared_ptr<shell::ShellCore>& c) {
    program_exit->attach(c);
    c->set_menu_event_handler(on_menu_event);
    c->set_window_event_handler(on_main_window_event);
    c->set_opener(platform::gio_opener());
    auto menu = build_app_menu();
    if (!menu) setup_failed(menu.error().message());
    if (auto shown = c->set_menu(std::move(*menu)); !shown) setup_failed(shown.error().message());
    // Many Linux desktops have no tray host: the program goes on without one.
    if (auto tray = build_tray(*c, shared_context->default_window_icon); !tray) {
      log().warn("No tray icon: {}", tray.error().message());
    }
    audio::migrate_legacy_storage(platform::process_environment());
    audio::initialize();
    audio::cleanup_stale_recovery_sessions(audio::STALE_RECOVERY_AGE_SECONDS);
    setup_upload_queue(c);
    listen_for_second_launches(instance, c);
    if (!launch_urls.empty()) on_deep_link_urls(*c, deep_link_payload(launch_urls));
  };
  const auto desktop = desktop_front();
  const int code =
      desktop ? desktop->run_desktop_front(desktop_options(shared_context), handler, setup)
              : shell::run_jsonl_front(handler, setup, [&](const auto& c) { program_exit->input_ended(c); });
  program_exit->end(code);
}

}  // namespace tervanholt::app
