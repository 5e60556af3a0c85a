/*
 * Finds the system's name and version in os-release text. read_os_version starts from the
 * defaults, Linux 13.0, and replaces name and version separately, so a usable NAME beside a broken
 * VERSION_ID gives the real name with 13.0. os_release_value picks one assignment and undoes its
 * quoting, and parse_product_version turns a version text into two numbers. No step reports an
 * error: what cannot be read or parsed leaves its default in place.
 */
#include "platform/os_version.h"

#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

namespace tervanholt::platform {

namespace {

constexpr std::uint32_t kDefaultMajor = 13;
constexpr std::uint32_t kDefaultMinor = 0;

class FileOsRelease : public OsReleaseSource {
 public:
  std::optional<std::string> read() override {
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
      std::ifstream in(path, std::ios::binary);
      if (!in) continue;
      std::ostringstream text;
      text << in.rdbuf();
      // An empty file sets only the string stream's fail bit, so it is returned as empty text and
      // the second path is not tried.
      if (in.bad()) continue;
      return text.str();
    }
    return std::nullopt;
  }
};

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: 0xC3 gives 2 and 0xE2 gives 3. A 0 marks a byte that cannot
    // start a sequence, such as a continuation byte.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: 0xC3 0xA9 gives 0x03 shifted to 0xC0, then 0xE9 with
      // the low bits 0x29.
      cp = (cp << 6) | (cc & 0x3F);
    }
    const std::uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
    // Refuses overlong forms, surrogates and values past Unicode's range: 0xC0 0x80 decodes to 0,
    // below the two-byte minimum of 0x80.
    if (cp < min[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::uint32_t> parse_u32(std::string_view part) {
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  // 4294967296 passes the digit check but does not fit 32 bits; from_chars reports that and the
  // part is refused.
  if (ec != std::errc{} || end != part.data() + part.size()) return std::nullopt;
  return value;
}

// Undoes the shell quoting os-release permits: one double- or single-quoted
// string, or a bare word with backslash escapes.
std::string unquote(std::string_view v) {
  std::string out;
  // Backslashes are literal between single quotes, so this case returns before the escape loop.
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') return std::string(v.substr(1, v.size() - 2));
  const bool dq = v.size() >= 2 && v.front() == '"' && v.back() == '"';
  if (dq) v = v.substr(1, v.size() - 2);
  for (std::size_t i = 0; i < v.size(); ++i) {
    // The backslash goes and the next character stays, whatever it is: a\$b gives a$b. A backslash
    // at the very end has nothing to escape and is kept.
    if (v[i] == '\\' && i + 1 < v.size()) {
      out += v[++i];
    } else {
      out += v[i];
    }
  }
  return out;
}

}  // namespace

std::shared_ptr<OsReleaseSource> system_os_release() { return std::make_shared<FileOsRelease>(); }

std::optional<std::string> os_release_value(std::string_view text, std::string_view key) {
  std::optional<std::string> found;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    const auto eq = line.find('=');
    // The key must match exactly up to the first equals sign, so a blank before the sign makes it
    // a different key.
    if (eq == std::string_view::npos || line.substr(0, eq) != key) continue;
    found = unquote(line.substr(eq + 1));  // a later assignment wins, as in a shell
  }
  return found;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_product_version(std::string_view text) {
  if (!valid_utf8(text)) return std::nullopt;
  text = trim(text);
  const auto dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto rest = text.substr(dot + 1);
  const auto minor_end = rest.find('.');
  auto major = parse_u32(text.substr(0, dot));
  // With a single dot minor_end is npos and the whole rest is taken; 22.04.3 gives 22 and 4.
  auto minor = parse_u32(rest.substr(0, minor_end));
  if (!major || !minor) return std::nullopt;
  return std::pair{*major, *minor};
}

OsVersion read_os_version(OsReleaseSource& source) {
  OsVersion v{"Linux", kDefaultMajor, kDefaultMinor};
  const auto text = source.read();
  if (!text) return v;
  if (auto name = os_release_value(*text, "NAME"); name && !name->empty()) v.name = *name;
  if (auto id = os_release_value(*text, "VERSION_ID")) {
    // A one-part version such as Debian's "12" stands for 12.0.
    std::string version = *id;
    if (trim(version).find('.') == std::string_view::npos) version = std::string(trim(version)) + ".0";
    if (auto parsed = parse_product_version(version)) {
      v.major = parsed->first;
      v.minor = parsed->second;
    }
  }
  return v;
}

}  // namespace tervanholt::platform
