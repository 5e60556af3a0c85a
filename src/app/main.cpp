#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "app/dispatcher.h"
#include "app/setup_queue.h"
#include "audio/initialize.h"
#include "audio/live_recording.h"
#include "audio/recovery_cleanup.h"
#include "base/log.h"
#include "shell/jsonl_front.h"

int main() {
  using namespace tervanholt;
  const char* shell_kind = std::getenv("TERVANHOLT_SHELL");
  if (!shell_kind || std::string_view(shell_kind) != "headless") {
    std::fputs("tervanholt: the desktop window is not available on this build; "
               "start with TERVANHOLT_SHELL=headless (bash scripts/run does)\n", stderr);
    return 2;
  }
  auto dispatcher = std::make_shared<const app::Dispatcher>(commands::default_handlers());
  const int code = shell::run_jsonl_front(app::ipc_handler(dispatcher), [](const std::shared_ptr<shell::ShellCore>& core) {
    base::init_logging();
    audio::initialize();
    audio::cleanup_stale_recovery_sessions(audio::STALE_RECOVERY_AGE_SECONDS);
    app::setup_upload_queue(core);
  });
  // The loop has ended: a recording still live is kept for recovery.
  audio::preserve_live_recording("app exit");
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  std::fflush(nullptr);
  // Threads of detached tasks may still run: end without static destructors.
  ::_exit(code);
}
