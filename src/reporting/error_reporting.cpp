/*
 * Wires up error reporting at start-up and drains it at exit. The setup is turned into options and
 * contexts, these into a client, and the client goes both into a mutex-guarded slot and to base as
 * the reporter. Only then is a marker from the previous run taken and queued, and last the crash
 * handler is installed. The exit flush finds the client through the same slot.
 */
#include "reporting/error_reporting.h"

#include <mutex>

#include "reporting/sentry_client.h"
#include "reporting/sentry_contexts.h"
#include "reporting/sentry_options.h"
#include "base/error_reporter.h"
#include "base/log.h"
#include "platform/crash_marker.h"
#include "platform/kernel_info.h"
#include "shell/paths.h"

namespace tervanholt::app {

namespace {

// The process-wide client, kept for the life of the process (also by the
// reporter slot); a replaced one stays alive there too.
struct ClientSlot {
  std::mutex mutex;
  std::shared_ptr<SentryClient> client;
};

ClientSlot& slot() {
  // Deliberately never deleted, so the slot stays usable while static objects are destroyed at
  // exit.
  static auto* s = new ClientSlot;
  return *s;
}

}  // namespace

ErrorReportingSetup process_error_reporting_setup() {
  ErrorReportingSetup setup;
  setup.env = platform::process_environment();
  setup.builtin_dsn = std::string(builtin_sentry_dsn());
  setup.transport = curl_sentry_transport();
  setup.clock = base::system_clock();
  setup.os_release = platform::system_os_release();
  return setup;
}

std::filesystem::path crash_marker_path(const platform::Environment& env) {
  return shell::Paths::from_env(env).app_data_dir / "crash.marker";
}

void start_error_reporting(ErrorReportingSetup setup) {
  auto& log = base::logger("tervanholt_lib");
  SentryOptions options = sentry_options_from_env(setup.env, setup.builtin_dsn);
  const bool enabled = options.dsn.has_value();
  // Copied here because `options` is moved into the client before the crash handler needs the
  // release.
  const std::string release = options.release;
  if (enabled) {
    log.info("error reports go to {}", options.dsn->origin());
  } else {
    log.info("error reporting is off");
  }
  base::Json contexts = base::Json::object();
  if (enabled) {
    auto os_release = setup.os_release ? setup.os_release : platform::system_os_release();
    contexts = system_contexts(*os_release, platform::kernel_info());
  }
  auto client = std::make_shared<SentryClient>(std::move(options), std::move(contexts), std::move(setup.transport),
                                               std::move(setup.clock));
  {
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    s.client = client;
  }
  base::set_error_reporter(client);

  // The old marker is taken before the handler is installed on the same path. It is removed even
  // with reporting off, when capture_crash() ignores it.
  const auto marker = crash_marker_path(setup.env);
  if (auto crash = platform::take_crash_marker(marker)) {
    log.info("the previous run ended on {}", platform::signal_name(crash->signal));
    client->capture_crash(*crash);
  }
  if (enabled && setup.crash_handler) {
    if (auto installed = platform::install_crash_handler(marker, release); !installed)
      log.warn("crashes will not be reported: {}", installed.error());
  }
}

void start_error_reporting() { start_error_reporting(process_error_reporting_setup()); }

bool flush_error_reports(base::Clock::Duration limit) {
  std::shared_ptr<SentryClient> client;
  {
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    // Copies the pointer so the wait below runs without the slot's mutex, and the client stays
    // alive even if it is replaced meanwhile.
    client = s.client;
  }
  return client ? client->flush(limit) : true;
}

}  // namespace tervanholt::app
