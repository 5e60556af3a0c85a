#pragma once
// Where the hosted backend is and how long its requests may take. The
// program uses defaults(); tests hand in a loopback backend and short
// time-outs.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tervanholt::upload {

struct SupabaseConfig {
  // The project's origin ("https://{project}.supabase.co"); request paths are
  // appended to it, so it carries no path and no trailing slash.
  std::string base_url;
  // The project's public client key, sent as "apikey" on every request.
  std::string publishable_key;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // Whole-request limit of the lookup, validation, listing and status update.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(10)};
  // An object upload ends when nothing has been sent or received for this
  // long; it has no limit on its whole length.
  std::chrono::milliseconds upload_stall_limit{std::chrono::seconds(60)};

  // The build-time settings (CMake cache variables TERVANHOLT_SUPABASE_URL
  // and TERVANHOLT_SUPABASE_PUBLISHABLE_KEY) and the standard time-outs.
  static SupabaseConfig defaults();

  // defaults(), with the origin replaced by origin_override (the value of
  // BACKEND_ORIGIN_VARIABLE; null or empty: unset) when that names a loopback
  // origin; any other value is ignored with a warning. The publishable key
  // stays the build's.
  static SupabaseConfig with_origin_override(const char* origin_override);
};

// A development aid: points the program at a backend on this machine.
inline constexpr const char* BACKEND_ORIGIN_VARIABLE = "TERVANHOLT_BACKEND_ORIGIN";

// "http://127.0.0.1:PORT" or "http://[::1]:PORT" (PORT 1 to 65535 in
// decimal, a trailing "/" allowed) as an origin without the slash; none for
// anything else.
std::optional<std::string> loopback_origin(std::string_view text);

// The loopback origin BACKEND_ORIGIN_VARIABLE names in this process's
// environment; none when it is unset or names anything else. Logs nothing.
std::optional<std::string> origin_override_from_env();

}  // namespace tervanholt::upload
