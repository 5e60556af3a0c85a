#pragma once
// Absolute URLs as browsers parse them: the scheme and a special scheme's
// host in lower case, a default port dropped, dot segments resolved and
// every character outside a part's allowed set percent-encoded. The host of
// another scheme ("tervanholt://Host") keeps its case. A serialised URL is
// plain ASCII text.
//
// Not covered: international domain names (a special scheme's host that is
// not ASCII fails to parse) and relative references.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tervanholt::app {

struct Url {
  std::string scheme;    // lower case, without the ':'
  std::string username;  // percent-encoded
  std::string password;  // percent-encoded
  std::optional<std::string> host;  // serialised; none for "mailto:x" or "tervanholt:/path"
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default
  std::string path;                   // serialised ("/a/b", or an opaque path such as "x@y")
  std::optional<std::string> query;     // without the '?'
  std::optional<std::string> fragment;  // without the '#'

  // The whole URL as text, query and fragment included.
  std::string serialize() const;
  // The host, or "" when there is none.
  std::string host_text() const { return host.value_or(std::string()); }
};

// Parses an absolute URL. Fails with the reason: "relative URL without a
// base", "empty host", "invalid port number", "invalid IPv4 address",
// "invalid IPv6 address", "invalid domain character" or "invalid
// international domain name".
std::expected<Url, std::string> parse_url(std::string_view text);

}  // namespace tervanholt::app
