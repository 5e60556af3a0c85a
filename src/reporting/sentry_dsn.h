#pragma once
// The error-reporting endpoint in the service's DSN form:
//   {scheme}://{public_key}[:{secret_key}]@{host}[:{port}][/{path}]/{project_id}
// Its keys are credentials: only `origin()` may be logged or shown.
#include <optional>
#include <string>
#include <string_view>

namespace tervanholt::app {

struct SentryDsn {
  std::string scheme;      // "http" or "https"
  std::string public_key;  // letters and digits
  std::string secret_key;  // empty when the DSN has none
  std::string host;        // with ":port" when one is given
  std::string path;        // "" or "/prefix" before the project id
  std::string project_id;  // decimal digits

  // "{scheme}://{host}{path}/api/{project_id}/envelope/"
  std::string envelope_url() const;
  // The X-Sentry-Auth header's value, naming `client` as the sender.
  std::string auth_header(std::string_view client) const;
  // "{scheme}://{host}": what may be logged.
  std::string origin() const;
};

// The DSN that `text` spells, or nothing when it is not one.
std::optional<SentryDsn> parse_sentry_dsn(std::string_view text);

}  // namespace tervanholt::app
