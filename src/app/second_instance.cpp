/*
 * Claims the single instance at start and later passes further launches from the listener to the
 * main loop. claim_instance must run first, because its InstanceStart carries either the claimed
 * instance or the reason there is none into listen_for_second_launches.
 */
#include "app/second_instance.h"

#include "app/deep_links.h"
#include "app/main_window.h"
#include "base/log.h"

namespace tervanholt::app {

void on_second_instance(shell::AppHandle& app, const std::vector<std::string>& args, const std::string&) {
  for (const auto& arg : args) {
    if (arg.starts_with(SECOND_LAUNCH_PREFIX)) {
      app.emit_to(DEEP_LINK_WINDOW, DEEP_LINK_EVENT, base::lossy_utf8(arg));
      break;
    }
  }
  show_main_window(app);
}

InstanceStart claim_instance(const std::vector<std::string>& args, const std::filesystem::path& runtime_dir) {
  platform::SecondLaunch launch;
  launch.args = args;
  std::error_code ec;
  // The error_code overload reports failure without throwing; cwd is then empty and the claim
  // still goes ahead.
  launch.cwd = std::filesystem::current_path(ec).string();
  platform::SingleInstanceOptions options;
  options.runtime_dir = runtime_dir;
  auto claimed = platform::SingleInstance::claim(options, launch);
  InstanceStart start;
  if (!claimed) {
    // Only a running instance that did not take the launch refuses this start; after other
    // failures it runs unclaimed, with problem set.
    start.outcome = claimed.error().another_instance_runs() ? InstanceStart::Outcome::Refused : InstanceStart::Outcome::Run;
    start.problem = claimed.error().message();
  } else if (!*claimed) {
    start.outcome = InstanceStart::Outcome::HandedOver;
  } else {
    start.instance = std::move(*claimed);
  }
  return start;
}

void listen_for_second_launches(InstanceStart& start, std::shared_ptr<shell::AppHandle> app) {
  if (!start.instance) {
    if (!start.problem.empty()) {
      base::logger("tervanholt_lib::app").warn("Later starts will run as separate instances: {}", start.problem);
    }
    return;
  }
  start.instance->listen([app = std::move(app)](platform::SecondLaunch launch) {
    // The launch moves into the posted task, so its arguments outlive the listener's callback.
    app->main_loop().post([app, launch = std::move(launch)] { on_second_instance(*app, launch.args, launch.cwd); });
  });
}

}  // namespace tervanholt::app
