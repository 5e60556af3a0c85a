/*
 * Supplies the backend's origin and key from values fixed at build time, and lets an override
 * replace the origin alone. An override passes through loopback_origin, which accepts only a
 * loopback host with a port, so requests and their tokens cannot be redirected to another machine
 * this way.
 */
#include "upload/supabase_config.h"

#include <cstdlib>
#include <utility>

#include "base/log.h"

#ifndef TERVANHOLT_SUPABASE_URL
#error "TERVANHOLT_SUPABASE_URL must be defined by the build"
#endif
#ifndef TERVANHOLT_SUPABASE_PUBLISHABLE_KEY
#error "TERVANHOLT_SUPABASE_PUBLISHABLE_KEY must be defined by the build"
#endif

namespace tervanholt::upload {

namespace {
constexpr const char* LOG_TARGET = "tervanholt_lib::upload::supabase";
}  // namespace

SupabaseConfig SupabaseConfig::defaults() {
  SupabaseConfig config;
  config.base_url = TERVANHOLT_SUPABASE_URL;
  config.publishable_key = TERVANHOLT_SUPABASE_PUBLISHABLE_KEY;
  return config;
}

std::optional<std::string> loopback_origin(std::string_view text) {
  // Removes one slash only; a second one would fail the digit check below.
  if (text.ends_with('/')) text.remove_suffix(1);
  std::string_view rest;
  for (const std::string_view host : {"http://127.0.0.1:", "http://[::1]:"}) {
    if (text.starts_with(host)) {
      rest = text.substr(host.size());
      break;
    }
  }
  // rest is also empty when neither host matched. Five digits at most keep the sum at 99999 or
  // less, so it cannot overflow, and refusing a leading zero rules out port 0.
  if (rest.empty() || rest.size() > 5 || rest.front() == '0') return std::nullopt;
  unsigned port = 0;
  for (const char c : rest) {
    // Also turns away a path, a query or user information after the port.
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  // 65535 is accepted and 65536 is not.
  if (port > 65535) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> origin_override_from_env() {
  const char* value = std::getenv(BACKEND_ORIGIN_VARIABLE);
  // An unset variable and a refused value both give nullopt, without a log line.
  if (value == nullptr) return std::nullopt;
  return loopback_origin(value);
}

SupabaseConfig SupabaseConfig::with_origin_override(const char* origin_override) {
  SupabaseConfig config = defaults();
  // An empty override counts as unset and causes no warning.
  if (origin_override == nullptr || *origin_override == '\0') return config;
  auto& log = base::logger(LOG_TARGET);
  // The value itself is not logged: it could be any URL.
  if (auto origin = loopback_origin(origin_override)) {
    log.warn("using the backend origin from {} (a loopback origin)", BACKEND_ORIGIN_VARIABLE);
    config.base_url = std::move(*origin);
  } else {
    log.warn("{} ignored: only http://127.0.0.1:PORT or http://[::1]:PORT is accepted", BACKEND_ORIGIN_VARIABLE);
  }
  return config;
}

}  // namespace tervanholt::upload
