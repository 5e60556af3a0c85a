#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "app/builtin_plugins.h"
#include "app/context.h"
#include "app/dispatcher.h"
#include "app/plugin_router.h"
#include "app/plugin_vault.h"
#include "app/restart.h"
#include "app/setup_queue.h"
#include "audio/initialize.h"
#include "audio/live_recording.h"
#include "audio/recovery_cleanup.h"
#include "base/log.h"
#include "platform/gio_opener.h"
#include "shell/jsonl_front.h"

int main(int, char** argv) {
  using namespace tervanholt;
  const char* shell_kind = std::getenv("TERVANHOLT_SHELL");
  if (!shell_kind || std::string_view(shell_kind) != "headless") {
    std::fputs("tervanholt: the desktop window is not available on this build; "
               "start with TERVANHOLT_SHELL=headless (bash scripts/run does)\n", stderr);
    return 2;
  }
  auto context = app::build_app_context(app::embedded_assets());
  if (!context) {
    std::fprintf(stderr, "tervanholt: building the application context failed: %s\n", context.error().message().c_str());
    return 101;
  }
  auto router = std::make_shared<app::PluginRouter>(std::make_shared<const app::AppContext>(std::move(*context)));
  app::register_builtin_plugins(*router);
  app::register_vault_plugin(*router);
  auto dispatcher = std::make_shared<const app::Dispatcher>(commands::default_handlers());
  std::shared_ptr<shell::ShellCore> core;
  const int code = shell::run_jsonl_front(app::ipc_handler(dispatcher, router), [&core](const std::shared_ptr<shell::ShellCore>& c) {
    core = c;
    base::init_logging();
    core->set_opener(platform::gio_opener());
    audio::initialize();
    audio::cleanup_stale_recovery_sessions(audio::STALE_RECOVERY_AGE_SECONDS);
    app::setup_upload_queue(core);
  });
  // The loop has ended: a recording still live is kept for recovery.
  audio::preserve_live_recording("app exit");
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  std::fflush(nullptr);
  if (core && core->exit_request() && core->exit_request()->restart) app::exec_self(argv);
  // Threads of detached tasks may still run: end without static destructors.
  ::_exit(code);
}
