#include "reporting/sentry_options.h"

#include "base/version.h"
#include "base/json.h"

namespace tervanholt::app {

namespace {

// The variable's value when it is set to valid UTF-8; nothing when it is
// unset or not valid text.
std::optional<std::string> text_value(const platform::Environment& env, const std::string& name) {
  const auto it = env.find(name);
  if (it == env.end() || base::lossy_utf8(it->second) != it->second) return std::nullopt;
  return it->second;
}

}  // namespace

SentryOptions sentry_options_from_env(const platform::Environment& env, std::string_view builtin_dsn) {
  SentryOptions options;
  options.release = std::string(base::PROGRAM_VERSION);
  const auto dsn = text_value(env, "SENTRY_DSN");
  if (!dsn) {
    options.dsn = parse_sentry_dsn(builtin_dsn);
  } else if (!dsn->empty()) {
    options.dsn = parse_sentry_dsn(*dsn);
  }
  const auto environment = text_value(env, "SENTRY_ENVIRONMENT");
  options.environment = environment && !environment->empty() ? *environment : "production";
  return options;
}

}  // namespace tervanholt::app
