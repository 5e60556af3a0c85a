/*
 * Takes a DSN apart from left to right and puts the parts back together as the endpoint URL, the
 * authentication header and the loggable origin. The parser checks each part against a fixed ASCII
 * character set before storing it, so the formatting methods insert the parts without escaping.
 * They check nothing themselves and rely on fields that came from the parser.
 */
#include "reporting/sentry_dsn.h"

#include <fmt/format.h>

namespace tervanholt::app {

namespace {

// True for empty text, so callers test for emptiness themselves where a part is required.
bool all_of(std::string_view s, bool (*ok)(char)) {
  for (char c : s)
    if (!ok(c)) return false;
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_host_char(char c) { return is_alnum(c) || c == '.' || c == '-' || c == '_'; }
bool is_path_char(char c) { return is_alnum(c) || c == '/' || c == '.' || c == '-' || c == '_' || c == '~'; }

// "name", "name:port", "[v6]" or "[v6]:port".
bool valid_host(std::string_view host) {
  if (host.empty()) return false;
  std::string_view port;
  if (host.front() == '[') {
    const auto close = host.find(']');
    // A close at index 1 means "[]", an address with nothing in it.
    if (close == std::string_view::npos || close == 1) return false;
    const auto inside = host.substr(1, close - 1);
    for (char c : inside)
      if (!(is_alnum(c) || c == ':' || c == '.')) return false;
    const auto rest = host.substr(close + 1);
    if (rest.empty()) return true;
    if (rest.front() != ':') return false;
    port = rest.substr(1);
  } else {
    const auto colon = host.find(':');
    // Without a colon, substr(0, npos) yields the whole text as the name.
    const auto name = host.substr(0, colon);
    if (name.empty() || !all_of(name, is_host_char)) return false;
    if (colon == std::string_view::npos) return true;
    port = host.substr(colon + 1);
  }
  return !port.empty() && port.size() <= 5 && all_of(port, is_digit);
}

}  // namespace

std::string SentryDsn::envelope_url() const {
  // The path is either empty or starts with a slash, so it follows the host without a separator.
  return fmt::format("{}://{}{}/api/{}/envelope/", scheme, host, path, project_id);
}

std::string SentryDsn::auth_header(std::string_view client) const {
  std::string value = fmt::format("Sentry sentry_version=7, sentry_client={}, sentry_key={}", client, public_key);
  if (!secret_key.empty()) value += fmt::format(", sentry_secret={}", secret_key);
  return value;
}

std::string SentryDsn::origin() const { return fmt::format("{}://{}", scheme, host); }

std::optional<SentryDsn> parse_sentry_dsn(std::string_view text) {
  SentryDsn dsn;
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  dsn.scheme = std::string(text.substr(0, sep));
  if (dsn.scheme != "http" && dsn.scheme != "https") return std::nullopt;
  std::string_view rest = text.substr(sep + 3);

  const auto at = rest.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  const auto user = rest.substr(0, at);
  rest = rest.substr(at + 1);
  const auto colon = user.find(':');
  const auto public_key = user.substr(0, colon);
  const auto secret_key = colon == std::string_view::npos ? std::string_view{} : user.substr(colon + 1);
  if (public_key.empty() || !all_of(public_key, is_alnum)) return std::nullopt;
  // "key:" is refused, which lets an empty secret_key mean that the DSN had none.
  if (colon != std::string_view::npos && (secret_key.empty() || !all_of(secret_key, is_alnum))) return std::nullopt;
  dsn.public_key = std::string(public_key);
  dsn.secret_key = std::string(secret_key);

  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto host = rest.substr(0, slash);
  if (!valid_host(host)) return std::nullopt;
  dsn.host = std::string(host);

  // "/prefix/42": everything before the last segment is the path.
  const auto tail = rest.substr(slash);
  // For "/prefix/42" the last slash is at 7, giving project "42" and path "/prefix"; for "/42" it
  // is at 0 and the path is empty.
  const auto last = tail.rfind('/');
  const auto project = tail.substr(last + 1);
  const auto path = tail.substr(0, last);
  if (project.empty() || !all_of(project, is_digit)) return std::nullopt;
  // An empty path passes. "/a//42" fails because its path "/a/" ends in a slash, and "/a//b/42"
  // because of the double slash inside.
  if (!all_of(path, is_path_char) || path.find("//") != std::string_view::npos || (!path.empty() && path.back() == '/'))
    return std::nullopt;
  dsn.project_id = std::string(project);
  dsn.path = std::string(path);
  return dsn;
}

}  // namespace tervanholt::app
