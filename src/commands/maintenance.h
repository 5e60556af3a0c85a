#pragma once
// Whether the hosted backend says the service is in maintenance: one GET of
// the "system_settings" row "maintenance_mode_enabled", sent with the
// publishable key (no user token), 3 s at most.
#include <chrono>
#include <string>

#include "base/json.h"
#include "commands/result.h"
#include "upload/supabase_http.h"

namespace tervanholt::commands {

struct MaintenanceTarget {
  std::string base_url;  // the backend's origin
  std::string publishable_key;
  std::chrono::milliseconds timeout{std::chrono::seconds(3)};
};

// "check_maintenance": the program's target through one client shared by
// every check (made on first use, kept until exit).
Result check_maintenance_now();

// The program's target: the upload queue's backend origin (a loopback
// override included) and the publishable key.
MaintenanceTarget maintenance_target();

// True exactly when the first row is an object whose "value" is the boolean
// true or the text "true"; every other array gives false.
bool maintenance_enabled(const base::Json& rows);

// One check through `client`. The answer's status is not looked at: the body
// must be a JSON array (white space may follow it), else the command fails
// with the reader's text, as it does with the HTTP client's for a request
// that gets no answer.
Result check_maintenance_with(const upload::HttpClient& client, const MaintenanceTarget& target);

}  // namespace tervanholt::commands
