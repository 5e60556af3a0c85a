#pragma once
// One error report as the envelope endpoint takes it: the event's JSON
// payload. Messages carry no stack trace and no personal data (no user, no
// host name); a crash of an earlier run is an unhandled exception named
// after its signal.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error_reporter.h"
#include "base/json.h"

namespace tervanholt::app {

struct SentryBreadcrumb {
  base::Clock::UtcTime timestamp;
  std::string category;
  std::string message;
  base::ReportLevel level;
};

struct SentryEvent {
  std::string event_id;  // 32 lowercase hex digits
  base::Clock::UtcTime timestamp;
  base::ReportLevel level = base::ReportLevel::Error;
  std::string message;            // empty for a crash
  std::optional<int> crash_signal;  // set for a crash of an earlier run
  std::vector<SentryBreadcrumb> breadcrumbs;
};

// What every event of this process carries beside its own fields.
struct SentryEventFrame {
  std::string release;
  std::string environment;
  base::Json contexts = base::Json::object();  // "os", "device"
};

// A random version-4 UUID as 32 lowercase hex digits.
std::string new_event_id();

// "debug", "info", "warning", "error", "fatal".
std::string_view level_name(base::ReportLevel level);

base::Json event_payload(const SentryEvent& event, const SentryEventFrame& frame);

}  // namespace tervanholt::app
