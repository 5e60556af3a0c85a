#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "app/help.h"
#include "app/run.h"
#include "app/worker_switch.h"
#include "transcribe/job.h"
#include "transcribe/worker_entry.h"

int main(int argc, char** argv) {
  using namespace tervanholt;
  // Writing to a closed pipe fails with an error instead of ending the
  // process, in both modes.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args = app::collect_args(argc, argv);
  // The transcription worker runs before anything of the desktop program
  // (shell, logger, error reporting) is set up.
  if (transcribe::wants_transcribe_worker(args)) transcribe::worker_main(argc, argv);
  if (app::asks_for_help(args)) {
    std::fputs(app::help_text().c_str(), stdout);
    return 0;
  }
  app::run(args, argv);
}
