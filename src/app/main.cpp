#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/dispatcher.h"
#include "base/log.h"
#include "shell/jsonl_front.h"

int main() {
  using namespace tervanholt;
  auto dispatcher = std::make_shared<const app::Dispatcher>(commands::default_handlers());
  // Only the headless JSON-lines front exists so far; TERVANHOLT_SHELL=headless selects it.
  const int code = shell::run_jsonl_front(app::ipc_handler(dispatcher),
                                          [](const std::shared_ptr<shell::ShellCore>&) { base::init_logging(); });
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  std::fflush(nullptr);
  // Threads of detached tasks may still run: end without static destructors.
  ::_exit(code);
}
