/*
 * Splits an absolute URL into the fields of Url and writes them back as text. parse_url takes off
 * the scheme, then the fragment and the query, and handles what is left by kind: file, another
 * special scheme, "//" with a host, or a bare path. parse_authority hands the host to the special
 * or the opaque host parser, and parse_path resolves dot segments. Parts are encoded as they are
 * stored, so serialize just joins them with their separators. A failure passes up unchanged as its
 * text.
 */
#include "app/url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

namespace tervanholt::app {

namespace {

using Fail = std::unexpected<std::string>;

constexpr std::string_view RELATIVE = "relative URL without a base";
constexpr std::string_view EMPTY_HOST = "empty host";
constexpr std::string_view BAD_PORT = "invalid port number";
constexpr std::string_view BAD_IPV4 = "invalid IPv4 address";
constexpr std::string_view BAD_IPV6 = "invalid IPv6 address";
constexpr std::string_view BAD_DOMAIN_CHAR = "invalid domain character";
constexpr std::string_view BAD_IDN = "invalid international domain name";

bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex(unsigned char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Which bytes of a part are written as %XX (non-ASCII and controls always).
enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// '%' is in none of the sets, so an escape already in the input is not encoded twice: "%20" stays
// "%20", and a blank in a path becomes "%20".
bool must_encode(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c >= 0x7F) return true;
  if (set == EncodeSet::C0) return false;
  const bool fragment = c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
  if (set == EncodeSet::Fragment) return fragment;
  const bool query = c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
  if (set == EncodeSet::Query) return query;
  if (set == EncodeSet::SpecialQuery) return query || c == '\'';
  const bool path = fragment || c == '#' || c == '?' || c == '{' || c == '}';
  if (set == EncodeSet::Path) return path;
  return path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') || c == '|';
}

std::string encode(std::string_view text, EncodeSet set) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // A negative char would give a negative index into HEX; as unsigned, byte 0xE9 becomes "%E9".
    const auto c = static_cast<unsigned char>(ch);
    if (must_encode(c, set)) {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 0x0F];
    } else {
      out += ch;
    }
  }
  return out;
}

int hex_value(unsigned char c) {
  if (is_digit(c)) return c - '0';
  return lower(static_cast<char>(c)) - 'a' + 10;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The length test comes first so that text[i + 2] stays in range. A '%' without two
    // hexadecimal digits is copied as it stands: "%41" becomes "A", "%4" stays "%4".
    if (c == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Expects the scheme in lower case, as parse_url builds it. file matches but has no default port,
// so the return value, not the port, tells whether a scheme is special.
bool special_scheme(std::string_view scheme, std::optional<std::uint16_t>& default_port) {
  struct Special {
    std::string_view name;
    std::optional<std::uint16_t> port;
  };
  static constexpr std::array<Special, 6> SPECIAL{{
      {"ftp", 21}, {"file", std::nullopt}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}}};
  for (const auto& s : SPECIAL) {
    if (s.name == scheme) {
      default_port = s.port;
      return true;
    }
  }
  return false;
}

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }

// Encoded dots count as dots, so "%2E%2e" climbs a level just as ".." does.
bool double_dot(std::string_view s) {
  std::string low;
  for (const char c : s) low += lower(c);
  return low == ".." || low == ".%2e" || low == "%2e." || low == "%2e%2e";
}

std::expected<std::string, std::string> parse_ipv6(std::string_view bracketed) {
  const std::string inside(bracketed.substr(1, bracketed.size() - 2));
  in6_addr addr{};
  if (bracketed.back() != ']' || inside.empty() || ::inet_pton(AF_INET6, inside.c_str(), &addr) != 1) {
    return Fail(std::string(BAD_IPV6));
  }
  char text[INET6_ADDRSTRLEN] = {};
  // Writing the address back from its binary form gives equal addresses one spelling:
  // "[0:0:0:0:0:0:0:1]" becomes "[::1]".
  if (!::inet_ntop(AF_INET6, &addr, text, sizeof text)) return Fail(std::string(BAD_IPV6));
  return fmt::format("[{}]", text);
}

// One part of a dotted address: decimal, 0x-hexadecimal or 0-octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  // The prefix picks the base: "0x10" is 16, "010" is 8, "10" is 10. A lone "0" stays decimal,
  // "0x" without digits gives 0, and "08" fails because 8 is no octal digit.
  unsigned base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (const char ch : part) {
    const auto c = static_cast<unsigned char>(ch);
    const bool ok = base == 16 ? is_hex(c) : base == 8 ? (c >= '0' && c <= '7') : is_digit(c);
    if (!ok) return std::nullopt;
    // value is at most 0x100000000 before this step, so times 16 plus 15 fits in 64 bits however
    // many digits follow.
    value = value * base + static_cast<unsigned>(hex_value(c));
    if (value > 0xFFFFFFFFull) value = 0x100000000ull;  // saturates: too large either way
  }
  return value;
}

// A host's dot-separated labels; one trailing empty label (a final dot) is
// left out.
std::vector<std::string_view> host_labels(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // One final dot is forgiven: "1.2.3.4." gives four labels, while "a.." keeps an empty one. At
  // least one label is left, so callers may use back().
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  return parts;
}

// The last label alone decides whether the host must be an address, so "a.9" goes to parse_ipv4
// and fails there instead of passing as a domain. "0x" counts too, since all_of holds for an empty
// range.
bool ends_in_number(std::string_view host) {
  const auto parts = host_labels(host);
  const auto last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_digit(c); })) return true;
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
         std::all_of(last.begin() + 2, last.end(), [](char c) { return is_hex(c); });
}

std::expected<std::string, std::string> parse_ipv4(std::string_view host) {
  const auto parts = host_labels(host);
  if (parts.size() > 4) return Fail(std::string(BAD_IPV4));
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto n = ipv4_number(part);
    if (!n) return Fail(std::string(BAD_IPV4));
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return Fail(std::string(BAD_IPV4));
  }
  // The last number fills the bytes the earlier ones leave. "127.1" has two numbers, so the limit
  // is 1 << 24, and 127 << 24 plus 1 gives 127.0.0.1. A single number may go up to 0xFFFFFFFF.
  const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return Fail(std::string(BAD_IPV4));
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 0xFF, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                     address & 0xFF);
}

// The host of http, https, ws, wss, ftp and file: a domain in lower case or an
// address.
std::expected<std::string, std::string> parse_special_host(std::string_view text) {
  if (text.starts_with('[')) return parse_ipv6(text);
  // Decoding comes before the checks so that an escape cannot bring in a separator: "a%2Fb" fails
  // on its '/', while "%41.com" becomes "a.com".
  std::string domain = percent_decode(text);
  for (char& ch : domain) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) return Fail(std::string(BAD_IDN));
    if (c <= 0x20 || c == 0x7F || c == '#' || c == '%' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' ||
        c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|') {
      return Fail(std::string(BAD_DOMAIN_CHAR));
    }
    ch = lower(ch);
  }
  if (domain.empty()) return Fail(std::string(EMPTY_HOST));
  if (ends_in_number(domain)) return parse_ipv4(domain);
  return domain;
}

// The host of any other scheme: kept as written, controls and non-ASCII
// percent-encoded.
std::expected<std::string, std::string> parse_opaque_host(std::string_view text) {
  if (text.starts_with('[')) return parse_ipv6(text);
  // '%' is allowed here, unlike in a special host, because nothing is decoded. A separator kept in
  // the host would move its end when the serialised text is parsed again.
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' || c == '<' ||
        c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|') {
      return Fail(std::string(BAD_DOMAIN_CHAR));
    }
  }
  return encode(text, EncodeSet::C0);
}

// "user:pass@host:port" into the URL.
std::expected<void, std::string> parse_authority(std::string_view authority, bool special,
                                                 std::optional<std::uint16_t> default_port, Url& url) {
  std::string_view hostport = authority;
  const bool has_userinfo = authority.rfind('@') != std::string_view::npos;
  if (has_userinfo) {
    // The last '@' ends the credentials and the first ':' in them starts the password:
    // "a@b:c:d@host" gives the username "a%40b" and the password "c%3Ad".
    const auto at = authority.rfind('@');
    const auto userinfo = authority.substr(0, at);
    hostport = authority.substr(at + 1);
    const auto colon = userinfo.find(':');
    url.username = encode(userinfo.substr(0, colon), EncodeSet::Userinfo);
    if (colon != std::string_view::npos) url.password = encode(userinfo.substr(colon + 1), EncodeSet::Userinfo);
  }
  std::string_view host_text = hostport;
  std::optional<std::string_view> port_text;
  std::size_t colon = std::string_view::npos;
  if (hostport.starts_with('[')) {
    const auto close = hostport.find(']');
    if (close == std::string_view::npos) return Fail(std::string(BAD_IPV6));
    if (close + 1 < hostport.size()) {
      if (hostport[close + 1] != ':') return Fail(std::string(BAD_IPV6));
      // The address has colons of its own, so the port's colon is accepted directly after the ']'
      // and nowhere else.
      colon = close + 1;
    }
  } else {
    colon = hostport.find(':');
  }
  if (colon != std::string_view::npos) {
    host_text = hostport.substr(0, colon);
    port_text = hostport.substr(colon + 1);
  }
  if (host_text.empty()) {
    // Credentials or a port need a host; a scheme like ours may go without.
    if (special || has_userinfo || port_text) return Fail(std::string(EMPTY_HOST));
    url.host = std::string();
    return {};
  }
  auto host = special ? parse_special_host(host_text) : parse_opaque_host(host_text);
  if (!host) return Fail(host.error());
  url.host = std::move(*host);
  if (port_text && !port_text->empty()) {
    std::uint32_t port = 0;
    for (const char c : *port_text) {
      if (!is_digit(static_cast<unsigned char>(c))) return Fail(std::string(BAD_PORT));
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      // Checked after each digit, so a long row of digits is refused before port can overflow.
      if (port > 65535) return Fail(std::string(BAD_PORT));
    }
    if (port != default_port) url.port = static_cast<std::uint16_t>(port);
  }
  return {};
}

// A hierarchical path: dot segments resolved, each segment encoded.
std::string parse_path(std::string_view text, bool special) {
  auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };
  if (text.empty()) return special ? "/" : "";
  // The join at the end puts a slash before each segment, this first one included.
  if (is_slash(text.front())) text.remove_prefix(1);
  std::vector<std::string> segments;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = start;
    while (end < text.size() && !is_slash(text[end])) ++end;
    const auto piece = text.substr(start, end - start);
    const bool last = end == text.size();
    if (double_dot(piece)) {
      if (!segments.empty()) segments.pop_back();
      // A dot segment at the end leaves an empty segment, which keeps the closing slash: "/a/b/.."
      // becomes "/a/".
      if (last) segments.emplace_back();
    } else if (single_dot(piece)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(encode(piece, EncodeSet::Path));
    }
    if (last) break;
    start = end + 1;
  }
  std::string path;
  for (const auto& s : segments) path += '/' + s;
  return path;
}

}  // namespace

std::expected<Url, std::string> parse_url(std::string_view input) {
  // Surrounding controls and blanks are dropped, tabs and line breaks anywhere.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string text;
  for (const char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }

  Url url;
  std::size_t i = 0;
  if (text.empty() || !is_alpha(static_cast<unsigned char>(text[0]))) return Fail(std::string(RELATIVE));
  while (i < text.size() && (is_alpha(static_cast<unsigned char>(text[i])) ||
                             is_digit(static_cast<unsigned char>(text[i])) || text[i] == '+' || text[i] == '-' ||
                             text[i] == '.')) {
    url.scheme += lower(text[i]);
    ++i;
  }
  if (i == text.size() || text[i] != ':') return Fail(std::string(RELATIVE));
  // rest is a view into text, which must stay alive and unchanged until the parts are copied into
  // url.
  std::string_view rest = std::string_view(text).substr(i + 1);

  // The fragment and then the query are split off first: neither '?' nor '#'
  // can belong to an earlier part.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = encode(rest.substr(hash + 1), EncodeSet::Fragment);
    rest = rest.substr(0, hash);
  }
  std::optional<std::uint16_t> default_port;
  // Must be known before the query is encoded, as special schemes also encode the apostrophe
  // there, and before slashes are looked for, as '\' counts as one for them.
  const bool special = special_scheme(url.scheme, default_port);
  if (const auto question = rest.find('?'); question != std::string_view::npos) {
    url.query = encode(rest.substr(question + 1), special ? EncodeSet::SpecialQuery : EncodeSet::Query);
    rest = rest.substr(0, question);
  }

  auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };
  auto authority_end = [&](std::string_view s) {
    std::size_t n = 0;
    while (n < s.size() && !is_slash(s[n])) ++n;
    return n;
  };

  // The host is optional here and goes to parse_special_host whole, so credentials or a port fail
  // on their '@' or ':'.
  if (url.scheme == "file") {
    url.host = std::string();
    if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
      rest.remove_prefix(2);
      const auto n = authority_end(rest);
      const auto host_text = rest.substr(0, n);
      rest.remove_prefix(n);
      if (!host_text.empty()) {
        auto host = parse_special_host(host_text);
        if (!host) return Fail(host.error());
        if (*host != "localhost") url.host = std::move(*host);
      }
    }
    // A path without a leading slash gets one: "file:a" gives "/a". The formatted string lives
    // until parse_path has returned its own copy.
    url.path = parse_path(rest.empty() || is_slash(rest.front()) ? rest : fmt::format("/{}", rest), true);
    return url;
  }
  if (special) {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    const auto n = authority_end(rest);
    if (auto done = parse_authority(rest.substr(0, n), true, default_port, url); !done) return Fail(done.error());
    url.path = parse_path(rest.substr(n), true);
    return url;
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto n = authority_end(rest);
    if (auto done = parse_authority(rest.substr(0, n), false, std::nullopt, url); !done) return Fail(done.error());
    url.path = parse_path(rest.substr(n), false);
  } else if (rest.starts_with('/')) {
    url.path = parse_path(rest, false);
  } else {
    // Nothing is split or resolved, so "mailto:a/../b" keeps its dots.
    url.path = encode(rest, EncodeSet::C0);  // an opaque path ("mailto:x@y")
  }
  return url;
}

std::string Url::serialize() const {
  std::string out = scheme + ':';
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ':' + password;
      out += '@';
    }
    out += *host;
    if (port) out += fmt::format(":{}", *port);
  } else if (path.starts_with("//")) {
    out += "/.";  // keeps the path from reading as an authority
  }
  out += path;
  // A query that is present but empty still gets its '?', so "app:x?" comes back whole.
  if (query) out += '?' + *query;
  if (fragment) out += '#' + *fragment;
  return out;
}

}  // namespace tervanholt::app
