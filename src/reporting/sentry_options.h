#pragma once
// The error-reporting client's settings, read from the environment:
// - SENTRY_DSN set to valid UTF-8 that is not empty is the endpoint; set but
//   empty turns reporting off; unset or not valid UTF-8 selects the built-in
//   endpoint. Text that is not a DSN leaves the client without an endpoint.
// - SENTRY_ENVIRONMENT set to valid UTF-8 that is not empty, else "production".
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "reporting/sentry_dsn.h"
#include "platform/process_env.h"

namespace tervanholt::app {

struct SentryOptions {
  std::optional<SentryDsn> dsn;  // none: nothing is reported
  std::string release;
  std::string environment;
  std::size_t max_breadcrumbs = 100;
};

// The endpoint built into this program (a build setting; may be empty).
std::string_view builtin_sentry_dsn();

SentryOptions sentry_options_from_env(const platform::Environment& env, std::string_view builtin_dsn);

}  // namespace tervanholt::app
