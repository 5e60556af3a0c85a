#include "shell/desktop/desktop_front.h"

#include <gtk/gtk.h>

#include <csignal>

#include "base/log.h"
#include "shell/desktop/desktop_shell.h"
#include "shell/desktop/glib_main_loop.h"
#include "shell/desktop/window_state_file.h"

namespace tervanholt::shell::desktop {

bool open_display() { return gtk_init_check(nullptr, nullptr); }

int run_desktop_front(DesktopOptions options, IpcHandler handler,
                      std::function<void(const std::shared_ptr<ShellCore>&)> setup) {
  // A reader that goes away must not end the program: writes then fail with EPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  g_set_application_name(options.application_name.c_str());
  auto loop = std::make_shared<GLibMainLoop>();
  auto paths = Paths::from_process_env();
  if (options.window_state_file.empty()) options.window_state_file = window_state_path(paths);
  auto front = std::make_shared<DesktopShell>(std::move(options));
  auto core = ShellCore::create(loop, front, std::move(paths), std::make_shared<ThreadRuntime>());
  front->attach(core);
  core->set_ipc_handler(std::move(handler));
  std::optional<ExitRequest> ended;
  core->set_exit_handler([&ended, loop](ExitRequest request) {
    ended = request;
    loop->quit();
  });

  const bool shown = front->open_main_window([&] {
    // Start-up time is measured to this line (bench/startup).
    base::logger("tervanholt::shell::desktop").info("main window painted");
    if (setup) setup(core);
    front->open_ipc();
  });
  if (!shown) return 1;
  loop->run();
  core->set_exit_handler(nullptr);
  // The program may end without taking its windows down: their state is
  // written now.
  front->save_window_states();
  return ended ? ended->code : 0;
}

}  // namespace tervanholt::shell::desktop
