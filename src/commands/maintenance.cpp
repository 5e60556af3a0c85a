/*
 * Asks the backend's settings table for one row and reduces it to a boolean.
 * check_maintenance_now() joins the shared client to the target, check_maintenance_with() sends
 * and parses, and maintenance_enabled() judges the rows. A failed request stays an error, so
 * callers can tell "unknown" from "not in maintenance".
 */
#include "commands/maintenance.h"

#include <utility>

#include "upload/supabase_config.h"
#include "upload/supabase_url.h"

namespace tervanholt::commands {

Result check_maintenance_now() {
  // Made once even when the first checks run at the same time.
  static const auto* const CLIENT = new upload::HttpClient(std::chrono::seconds(3));
  return check_maintenance_with(*CLIENT, maintenance_target());
}

MaintenanceTarget maintenance_target() {
  auto config = upload::SupabaseConfig::defaults();
  // The same backend the upload queue talks to.
  if (auto origin = upload::origin_override_from_env()) config.base_url = std::move(*origin);
  return MaintenanceTarget{config.base_url, config.publishable_key};
}

bool maintenance_enabled(const base::Json& rows) {
  // No row means no maintenance: [] gives false, [{"value":"true"}] gives true, [{"value":1}]
  // gives false.
  if (!rows.is_array() || rows.empty() || !rows[0].is_object()) return false;
  const auto it = rows[0].find("value");
  if (it == rows[0].end()) return false;
  return (it->is_boolean() && it->get<bool>()) || (it->is_string() && it->get_ref<const std::string&>() == "true");
}

Result check_maintenance_with(const upload::HttpClient& client, const MaintenanceTarget& target) {
  upload::HttpRequest request;
  request.method = "GET";
  request.url = target.base_url + "/rest/v1/system_settings" +
                upload::query_string({{"key", "eq.maintenance_mode_enabled"}, {"select", "value"}});
  request.headers = {"apikey: " + target.publishable_key, "Authorization: Bearer " + target.publishable_key};
  request.timeout = target.timeout;
  auto answer = client.send(request);
  if (!answer) return std::unexpected(answer.error().text);
  auto parsed = base::parse_json_checked(answer->body);
  if (!parsed) return std::unexpected(parsed.error());
  // An error body that is a JSON object ends here instead of passing for "not in maintenance".
  if (!parsed->value.is_array()) return std::unexpected(base::json_invalid_type(parsed->value, "a sequence"));
  return Json(maintenance_enabled(parsed->value));
}

}  // namespace tervanholt::commands
