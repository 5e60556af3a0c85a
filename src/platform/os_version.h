#pragma once
// The running operating system's name and version. On Linux both come from
// os-release; the text source is injected so tests can supply any file.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tervanholt::platform {

class OsReleaseSource {
 public:
  virtual ~OsReleaseSource() = default;
  // The content of the os-release file; nullopt when none can be read.
  virtual std::optional<std::string> read() = 0;
};

// /etc/os-release, else /usr/lib/os-release; read afresh on every call.
std::shared_ptr<OsReleaseSource> system_os_release();

struct OsVersion {
  std::string name;      // NAME, "Linux" when absent
  std::uint32_t major;   // 13.0 when the version cannot be determined
  std::uint32_t minor;
};

// Reads the source once and extracts NAME and VERSION_ID.
OsVersion read_os_version(OsReleaseSource& source);

// The value of `key` in os-release text (shell-style quoting undone), if set.
std::optional<std::string> os_release_value(std::string_view text, std::string_view key);

// A product version text "major.minor[.more...]": valid UTF-8, trimmed, split
// at "."; the first two parts must be decimal numbers (a leading "+" allowed)
// that fit 32 bits; later parts are ignored. A single part does not parse.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_product_version(std::string_view text);

}  // namespace tervanholt::platform
