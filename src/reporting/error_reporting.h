#pragma once
// The process's error reporting: the one client, made at start-up from the
// environment, and the bounded wait for its queue at exit. Every other part
// of the program reports through base::error_reporter().
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "reporting/sentry_transport.h"
#include "base/clock.h"
#include "platform/os_version.h"
#include "platform/process_env.h"

namespace tervanholt::app {

// The longest the exit waits for reports still queued.
inline constexpr std::chrono::seconds EXIT_FLUSH_LIMIT{2};

// What the start-up reads and talks to; tests hand in their own.
struct ErrorReportingSetup {
  platform::Environment env;   // SENTRY_DSN, SENTRY_ENVIRONMENT, HOME, XDG_DATA_HOME
  std::string builtin_dsn;
  std::shared_ptr<SentryTransport> transport;
  std::shared_ptr<base::Clock> clock;
  std::shared_ptr<platform::OsReleaseSource> os_release;
  bool crash_handler = true;   // install the process-wide crash handler
};

// The process's environment, the built-in endpoint, libcurl, the real clock
// and /etc/os-release.
ErrorReportingSetup process_error_reporting_setup();

// Where a crash leaves its marker: "crash.marker" in the application data
// directory ($XDG_DATA_HOME/com.dunmere.tervanholt).
std::filesystem::path crash_marker_path(const platform::Environment& env);

// Makes the client and installs it as the process's error reporter; with an
// endpoint, also installs the crash handler. A crash marker left by the
// previous run is removed and, with an endpoint, queued as a crash report.
// Calling it again replaces the client (tests).
void start_error_reporting(ErrorReportingSetup setup);
void start_error_reporting();

// Waits until the queued reports are sent, at most `limit`; true when none is
// left. Returns at once when no client was started.
bool flush_error_reports(base::Clock::Duration limit = EXIT_FLUSH_LIMIT);

}  // namespace tervanholt::app
