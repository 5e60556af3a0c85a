#pragma once
// Where the hosted backend is and how long its requests may take. The
// program uses defaults(); tests hand in a loopback backend and short
// time-outs.
#include <chrono>
#include <string>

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
  // Whole-request limit of an object upload.
  std::chrono::milliseconds upload_timeout{std::chrono::seconds(120)};

  // The build-time settings (CMake cache variables TERVANHOLT_SUPABASE_URL
  // and TERVANHOLT_SUPABASE_PUBLISHABLE_KEY) and the standard time-outs.
  static SupabaseConfig defaults();
};

}  // namespace tervanholt::upload
